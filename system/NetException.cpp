/*
 * Builds a socket library error whose message is the title alone, or the title with the system's
 * text when the code is not 0.
 */
#include "system/NetException.h"

#include "system/NetSocketLibrary.h"

namespace quenstral {

ENetWinsockStubError::ENetWinsockStubError(const std::string& title, std::uint32_t systemErrorCode)
    : ENetException(title), system_error_code_(systemErrorCode), failure_title_(title) {
  if (systemErrorCode != 0) {
    system_error_text_ = socketlib::SystemErrorText(static_cast<int>(systemErrorCode));
    SetMessage(title + ": " + system_error_text_);
  }
}

}  // namespace quenstral
