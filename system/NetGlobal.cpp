#include "system/NetGlobal.h"

#include <locale.h>

#include <cstdarg>
#include <cstdio>
#include <limits>

#include "runtime/Exception.h"

namespace quenstral {

namespace {

// Parses the accepted number form (already trimmed as the caller wants) into a value of at
// most `bits` bits; false when the text is not such a number.
bool ParseInteger(std::string_view s, int bits, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= s.size()) return false;
  // Decimal values must fit the signed range; hexadecimal ones the unsigned bit pattern.
  const std::uint64_t limit = hex ? (bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                                : (std::uint64_t{1} << bits) - 1)
                                  : (std::uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  const unsigned base = hex ? 16 : 10;
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      return false;
    }
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  std::uint64_t bitsValue = negative ? (~value + 1) : value;
  if (bits == 32) {
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(bitsValue));
  } else {
    out = static_cast<std::int64_t>(bitsValue);
  }
  return true;
}

locale_t EnglishLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

int FindText(std::string_view sub, std::string_view text) {
  if (sub.empty() || text.empty()) return 0;
  const std::size_t at = text.find(sub);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

int FindTextFrom(std::string_view sub, std::string_view text, int start) {
  if (start < 1) start = 1;
  if (sub.empty() || text.empty()) return 0;
  const std::size_t from = static_cast<std::size_t>(start) - 1;
  if (from > text.size() || text.size() - from < sub.size()) return 0;
  const std::size_t at = text.find(sub, from);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

std::string TakeToken(std::string& input, std::string_view delimiter, bool remove,
                      bool caseSensitive) {
  if (!caseSensitive) return TakeTokenIgnoreCase(input, delimiter, remove);
  const int p = FindText(delimiter, input);
  if (p == 0) {
    std::string token = input;
    if (remove) input.clear();
    return token;
  }
  std::string token = input.substr(0, static_cast<std::size_t>(p) - 1);
  if (remove) input.erase(0, static_cast<std::size_t>(p) - 1 + delimiter.size());
  return token;
}

std::string TakeTokenIgnoreCase(std::string& input, std::string_view delimiter, bool remove) {
  const int p = FindText(UpperCase(delimiter), UpperCase(input));
  if (p == 0) {
    std::string token = input;
    if (remove) input.clear();
    return token;
  }
  std::string token = input.substr(0, static_cast<std::size_t>(p) - 1);
  if (remove) input.erase(0, static_cast<std::size_t>(p) - 1 + delimiter.size());
  return token;
}

std::int32_t IntOrRaise(std::string_view text) {
  std::int64_t value = 0;
  const std::string trimmed = Trim(text);
  if (!ParseInteger(trimmed, 32, value)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t IntOrDefault(std::string_view text, std::int32_t fallback) {
  std::int64_t value = 0;
  return ParseInteger(Trim(text), 32, value) ? static_cast<std::int32_t>(value) : fallback;
}

std::int64_t Int64OrDefault(std::string_view text, std::int64_t fallback) {
  std::int64_t value = 0;
  return ParseInteger(Trim(text), 64, value) ? value : fallback;
}

bool IsIntegerText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::int64_t value = 0;
  return ParseInteger(text.substr(i), 64, value);
}

std::string FormatText(const char* format, ...) {
  const locale_t previous = uselocale(EnglishLocale());
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<std::size_t>(length));
    std::vsnprintf(out.data(), out.size() + 1, format, again);
  }
  va_end(again);
  uselocale(previous);
  return out;
}

bool SameTextNoCase(std::string_view a, std::string_view b) { return CompareTextNoCase(a, b) == 0; }

}  // namespace quenstral
