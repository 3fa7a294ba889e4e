#pragma once

// Texts between the program and the Windows API. The program's texts are UTF-8; the system's
// wide-character calls take and give UTF-16, and its narrow calls use the ANSI code page
// (CP932 on a Japanese Windows), which cannot hold every name or message: every text that
// crosses to the system goes through the wide calls and these conversions. Only for Windows
// builds.

#include <string>
#include <string_view>

namespace quenstral {

// An invalid sequence becomes U+FFFD, as the system's own conversion does.
std::wstring ToUtf16(std::string_view text);
std::string ToUtf8(std::wstring_view text);

// The system's message for an error code (GetLastError), in the user's language, without its
// closing line break; "System error N" when the system has none.
std::string SystemErrorText(unsigned long code);

}  // namespace quenstral
