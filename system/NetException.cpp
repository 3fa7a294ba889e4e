#include "system/NetException.h"

#include <cstring>

namespace quenstral {

namespace {
std::string SystemMessage(std::uint32_t code) {
  char buffer[256] = {};
  // The GNU strerror_r answers a pointer that may or may not be the buffer.
  const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}
}  // namespace

ENetWinsockStubError::ENetWinsockStubError(const std::string& title, std::uint32_t systemErrorCode)
    : ENetException(title), system_error_code_(systemErrorCode), failure_title_(title) {
  if (systemErrorCode != 0) {
    system_error_text_ = SystemMessage(systemErrorCode);
    SetMessage(title + ": " + system_error_text_);
  }
}

}  // namespace quenstral
