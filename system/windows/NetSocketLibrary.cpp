// The socket-library wrappers that shared code calls on every platform, over the Windows
// library: its clean-up call, the system's error texts, and whole-file sending. The rest of the
// binding is NetWinSock2 and NetWship6, which the Windows stack calls directly.
#include "system/NetSocketLibrary.h"

#include <climits>
#include <cstdint>
#include <string>

#include "system/windows/NetWinSock2.h"

namespace quenstral {

using namespace winsock2;

namespace {

// The text the library gives for a call before start-up when the system has none.
constexpr const char* NotInitialisedText =
    "Either the application has not called WSAStartup, or WSAStartup failed.";

// The UTF-16 form of a UTF-8 text; empty for an empty text or one that is not UTF-8.
std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(text.size());
  const int size =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size);
  return wide;
}

}  // namespace

namespace socketlib {

void Cleanup() {
  if (winsock2::LibraryLoaded()) winsock2::WSACleanupFn();
}

std::string SystemErrorText(int code) {
  // The wide text, made UTF-8: the narrow call answers in the system's code page (Shift-JIS
  // on a Japanese Windows), which the error box would show garbled.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                           nullptr, nullptr);
    if (size > 0) {
      text.resize(static_cast<std::size_t>(size));
      ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size,
                            nullptr, nullptr);
    }
  }
  if (buffer) ::LocalFree(buffer);
  // The system's texts end in a line break.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty() && code == WSANOTINITIALISED) text = NotInitialisedText;
  return text;
}

std::int64_t SendWholeFile(RawSocket socket, const std::string& fileName) {
  // The library exports no transmit-file function by name; it hands it out as an extension
  // function of the socket.
  LPFN_TRANSMITFILE transmit = nullptr;
  GUID id = WSAID_TRANSMITFILE;
  DWORD returned = 0;
  if (WSAIoctlFn(ToSocket(socket), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &transmit,
                 sizeof transmit, &returned, nullptr, nullptr) != 0 ||
      !transmit) {
    return 0;
  }
  // The name is UTF-8: the narrow call would read it in the system's code page.
  const std::wstring wideName = WideFromUtf8(fileName);
  if (wideName.empty()) return 0;
  HANDLE file = ::CreateFileW(wideName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  std::int64_t size = 0;
  LARGE_INTEGER length{};
  if (::GetFileSizeEx(file, &length)) {
    size = length.QuadPart;
    if (!transmit(ToSocket(socket), file, 0, 0, nullptr, nullptr, 0)) size = 0;
  }
  ::CloseHandle(file);
  return size;
}

}  // namespace socketlib
}  // namespace quenstral
