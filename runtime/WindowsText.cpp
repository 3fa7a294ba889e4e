/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into UTF-8 messages. Each
 * conversion calls the system twice: once without a buffer to learn the length, then again to fill
 * a string of that length.
 */
#include "runtime/WindowsText.h"

// Windows only; the unit is empty elsewhere.
#ifdef _WIN32

#include <algorithm>

#include "runtime/WindowsApi.h"

namespace quenstral {

std::wstring ToUtf16(std::string_view text) {
  if (text.empty()) return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // The text's size is passed explicitly, so the length counts no terminating null; a failed
  // measuring call returns 0 and gives an empty result.
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  return wide;
}

std::string ToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(std::max(length, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                        length, nullptr, nullptr);
  return narrow;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer here, hence the cast.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view wide;
  if (length != 0 && buffer) wide = std::wstring_view(buffer, length);
  // The system's texts end in a line break.
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) {
    wide.remove_suffix(1);
  }
  std::string text = ToUtf8(wide);
  // wide views this buffer, so it is released only after ToUtf8 has copied the text.
  if (buffer) ::LocalFree(buffer);
  if (text.empty()) text = "System error " + std::to_string(code);
  return text;
}

}  // namespace quenstral

#endif
