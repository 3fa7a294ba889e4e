// Feeds arbitrary text to the IPv6 text helpers and checks what their results promise:
// a canonical text is eight upper-case hexadecimal groups, canonicalizing it again changes
// nothing (beyond dropping the leading zeros of a dotted tail's two groups), and the words
// conversion fails exactly for the texts that have no canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "system/NetException.h"
#include "system/NetGlobal.h"

namespace {

using namespace quenstral;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Checks the shape of a canonical text and answers its words. With a dotted tail the last two
// groups have exactly four digits; every other group has no leading zeros.
IPv6Words CheckShape(const std::string& canonical, bool dottedTail) {
  IPv6Words words{};
  std::size_t from = 0;
  for (int group = 0; group < 8; ++group) {
    std::size_t to = canonical.find(':', from);
    if (group == 7) {
      Check(to == std::string::npos);
      to = canonical.size();
    }
    Check(to != std::string::npos);
    const std::string_view digits = std::string_view(canonical).substr(from, to - from);
    Check(!digits.empty() && digits.size() <= 4);
    unsigned value = 0;
    for (char c : digits) {
      Check(IsUpperHex(c));
      value = value * 16 + unsigned(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    if (dottedTail && group >= 6) {
      Check(digits.size() == 4);
    } else {
      Check(digits.size() == 1 || digits[0] != '0');
    }
    words[static_cast<std::size_t>(group)] = static_cast<std::uint16_t>(value);
    from = to + 1;
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string canonical = CanonicalIPv6Text(text);

  bool raised = false;
  IPv6Words words{};
  try {
    words = IPv6TextToWords(text);
  } catch (const ENetInvalidIPv6Address& e) {
    raised = true;
    Check(e.Message() == text + " is not a valid IPv6 address");
  }
  Check(raised == canonical.empty());
  if (canonical.empty()) return 0;

  const bool dottedTail = text.find('.') != std::string::npos;
  Check(CheckShape(canonical, dottedTail) == words);

  // Canonicalizing again is stable: the same text, or for a dotted tail the same groups
  // without the tail's leading zeros, which then stays as it is.
  const std::string again = CanonicalIPv6Text(canonical);
  if (dottedTail) {
    Check(CheckShape(again, false) == words);
    Check(CanonicalIPv6Text(again) == again);
  } else {
    Check(again == canonical);
  }
  Check(IPv6TextToWords(canonical) == words);
  return 0;
}
