/*
 * Implements the helpers that the networking code shares: number parsing, token cutting,
 * splitting, byte arrays, ticks, IPv6 texts and stream transfer. Text positions handed from one
 * function to another are 1-based, with 0 for not found, while byte array indexes start at 0.
 * ParseInteger is the single number reader behind the integer functions, and the IPv6 functions
 * reach it through IntOrDefault. Values go into and out of byte arrays in the machine's own byte
 * order. FormatText works under "C" numeric settings, so its decimal point does not depend on the
 * user's locale.
 */
#include "system/NetGlobal.h"

#include <locale.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "runtime/Exception.h"
#include "system/NetException.h"

namespace quenstral {

namespace {

// Parses the accepted number form (already trimmed as the caller wants) into a value of at
// most `bits` bits; false when the text is not such a number.
bool ParseInteger(std::string_view s, int bits, std::int64_t& out) {
  // An optional sign comes first, then an optional hexadecimal prefix: "-$1F" gives -31, but
  // "$-1F" is refused because the sign is no digit.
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
  // A sign or prefix with nothing after it is no number, and neither is an empty text.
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
    // Tested before multiplying, so value never passes limit and cannot wrap. With 32 bits
    // "2147483648" fails at its last digit, since 214748364 is more than (2147483647 - 8) / 10 =
    // 214748363; after a minus sign the limit is one higher and it is accepted.
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  // Negating in unsigned arithmetic also covers the lowest value, which has no positive
  // counterpart in the signed type.
  std::uint64_t bitsValue = negative ? (~value + 1) : value;
  if (bits == 32) {
    // Cutting to 32 bits first gives a hexadecimal pattern its sign: "$FFFFFFFF" becomes -1, not
    // 4294967295.
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(bitsValue));
  } else {
    out = static_cast<std::int64_t>(bitsValue);
  }
  return true;
}

// Whether [index, index + size) lies inside an array of the given length.
bool RangeInside(std::size_t length, std::int64_t index, std::int64_t size) {
  // Callers pass an int index with an int count or the size of a type, so the 64-bit sum cannot
  // overflow. An empty range at the very end counts as inside.
  return index >= 0 && size >= 0 && static_cast<std::uint64_t>(index + size) <= length;
}

// Copies with memcpy because index need not be aligned for T; T must therefore be a plain value
// type.
template <class T>
T ReadValueAt(const TBytes& bytes, int index) {
  QUENSTRAL_ASSERT(RangeInside(bytes.size(), index, sizeof(T)));
  T value;
  std::memcpy(&value, bytes.data() + index, sizeof(T));
  return value;
}

// Overwrites bytes in place and never grows the array, so the whole value must fit behind index.
template <class T>
void StoreValueAt(T value, TBytes& destination, int index) {
  QUENSTRAL_ASSERT(RangeInside(destination.size(), index, sizeof(T)));
  std::memcpy(destination.data() + index, &value, sizeof(T));
}

// On a little-endian machine the lowest byte comes first: the 16-bit value 258 gives the bytes 2,
// 1.
template <class T>
TBytes BytesOf(T value) {
  TBytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// A group of hexadecimal digits as a 16-bit value, or -1 when it is none.
int HexGroup(std::string_view group) {
  // The "$" makes the parser read hexadecimal. An empty group becomes a bare "$" and fails;
  // "12345" is read as 74565, which is above 0xFFFF, and fails too.
  const std::int32_t value = IntOrDefault("$" + std::string(group), -1);
  return value >= 0 && value <= 0xFFFF ? value : -1;
}

// A decimal part of a dotted IPv4 tail as a byte value, or -1 when it is none.
int DecimalByte(std::string_view part) {
  // The fallback lies outside the byte range, so one check refuses both bad texts and values such
  // as 256.
  const std::int32_t value = IntOrDefault(part, -1);
  return value >= 0 && value <= 255 ? value : -1;
}

#if defined(_WIN32)
// Whether the format has a floating-point conversion, the only kind whose output depends on
// the numeric settings (the decimal point): integers, characters and strings never do.
bool FormatsFloatingPoint(const char* format) {
  // Flags, width and length letters are skipped up to the conversion letter: "%5.2f" passes over
  // "5.2" and stops at "f". "%%" is stepped over as a pair, so that its second sign does not start
  // a conversion.
  for (const char* at = std::strchr(format, '%'); at; at = std::strchr(at, '%')) {
    ++at;
    if (*at == '%') {
      ++at;
      continue;
    }
    while (*at && !std::strchr("diouxXcspneEfFgGaA", *at)) ++at;
    if (*at && std::strchr("eEfFgGaA", *at)) return true;
    if (*at) ++at;
  }
  return false;
}

// Switches the numeric settings to "C" for its lifetime. The static C runtime cannot make
// the switch for one thread only (its per-thread switch answers -1 and the settings stay the
// process's), so this switches the whole process: it is used only for formats with a
// floating-point conversion, which the program itself never formats.
class EnglishNumbers {
 public:
  EnglishNumbers() : mode_(_configthreadlocale(_ENABLE_PER_THREAD_LOCALE)) {
    // The name is copied before the switch because a later setlocale call may overwrite the string
    // returned here.
    if (const char* current = setlocale(LC_NUMERIC, nullptr)) previous_ = current;
    setlocale(LC_NUMERIC, "C");
  }
  ~EnglishNumbers() {
    // The numeric setting goes back before the thread mode, so it is restored in the same mode in
    // which it was changed.
    if (!previous_.empty()) setlocale(LC_NUMERIC, previous_.c_str());
    _configthreadlocale(mode_);
  }
  EnglishNumbers(const EnglishNumbers&) = delete;
  EnglishNumbers& operator=(const EnglishNumbers&) = delete;

 private:
  int mode_;
  std::string previous_;
};
#else
// Created on first use and kept for the life of the process, so formatting does not build a locale
// object each time.
locale_t EnglishLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Switches the calling thread, and only it, to the "C" settings for its lifetime.
class EnglishNumbers {
 public:
  // uselocale returns the thread's former locale, which the destructor puts back; nested objects
  // must therefore end in reverse order, as local variables do.
  EnglishNumbers() : previous_(uselocale(EnglishLocale())) {}
  ~EnglishNumbers() { uselocale(previous_); }
  EnglishNumbers(const EnglishNumbers&) = delete;
  EnglishNumbers& operator=(const EnglishNumbers&) = delete;

 private:
  locale_t previous_;
};
#endif

}  // namespace

// An empty sub counts as not found. SplitOnDelimiter relies on this: an empty delimiter found at
// every position would never move its loop forward.
int FindText(std::string_view sub, std::string_view text) {
  if (sub.empty() || text.empty()) return 0;
  const std::size_t at = text.find(sub);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

// The result counts from the beginning of text, not from start: looking for "a" in "banana" from 3
// gives 4.
int FindTextFrom(std::string_view sub, std::string_view text, int start) {
  if (start < 1) start = 1;
  if (sub.empty() || text.empty()) return 0;
  const std::size_t from = static_cast<std::size_t>(start) - 1;
  // The first test must come first, because the unsigned subtraction would wrap for a start beyond
  // the end.
  if (from > text.size() || text.size() - from < sub.size()) return 0;
  const std::size_t at = text.find(sub, from);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

namespace {
// Cuts the token before the delimiter found at 1-based position p (0: not found).
std::string CutToken(std::string& input, int p, std::size_t delimiterLength, bool remove) {
  // Without a delimiter the whole input is the last token, so a loop that removes tokens ends with
  // an empty input.
  if (p == 0) {
    std::string token = input;
    if (remove) input.clear();
    return token;
  }
  std::string token = input.substr(0, static_cast<std::size_t>(p) - 1);
  // The delimiter goes together with the token: for "a::b" with "::" at position 2, 1 + 2 bytes
  // are erased and "b" stays.
  if (remove) input.erase(0, static_cast<std::size_t>(p) - 1 + delimiterLength);
  return token;
}
}  // namespace

std::string TakeToken(std::string& input, std::string_view delimiter, bool remove,
                      bool caseSensitive) {
  if (!caseSensitive) return TakeTokenIgnoreCase(input, delimiter, remove);
  return CutToken(input, FindText(delimiter, input), delimiter.size(), remove);
}

// The search runs on upper-cased copies but the cut is made in the original, so the token keeps
// its case. This needs UpperCase to leave the length unchanged.
std::string TakeTokenIgnoreCase(std::string& input, std::string_view delimiter, bool remove) {
  return CutToken(input, FindText(UpperCase(delimiter), UpperCase(input)), delimiter.size(),
                  remove);
}

// Brackets are looked at first because an IPv6 address has colons of its own: "[::1]:80" gives
// host "::1" and port "80". Without brackets, atLastColon decides: "::1:80" gives host "::1" with
// it and an empty host without it.
TNetHostAndPort SplitHostAndPort(std::string_view text, bool atLastColon) {
  TNetHostAndPort result;
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']');
  std::size_t colon;
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    result.Host = text.substr(open + 1, close - open - 1);
    result.Bracketed = true;
    colon = text.find(':', close);
  } else {
    colon = atLastColon ? text.rfind(':') : text.find(':');
    result.Host = text.substr(0, colon);
  }
  // HasColon tells "host:", with an empty port, from "host", with none.
  if (colon != std::string_view::npos) {
    result.Port = text.substr(colon + 1);
    result.HasColon = true;
  }
  return result;
}

std::int32_t IntOrRaise(std::string_view text) {
  std::int64_t value = 0;
  const std::string trimmed = Trim(text);
  if (!ParseInteger(trimmed, 32, value)) {
    // The message quotes the text as it was given, blanks included, although the parser saw it
    // trimmed.
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  return static_cast<std::int32_t>(value);
}

// The fallback also stands for empty texts and values beyond 32 bits. A caller that must notice a
// failure needs a fallback outside its valid range, as DecimalByte does with -1.
std::int32_t IntOrDefault(std::string_view text, std::int32_t fallback) {
  std::int64_t value = 0;
  return ParseInteger(Trim(text), 32, value) ? static_cast<std::int32_t>(value) : fallback;
}

std::int64_t Int64OrDefault(std::string_view text, std::int64_t fallback) {
  std::int64_t value = 0;
  return ParseInteger(Trim(text), 64, value) ? value : fallback;
}

// Only spaces at the front are skipped: " 12" is accepted, but "12 " and a leading tab are not.
bool IsIntegerText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::int64_t value = 0;
  return ParseInteger(text.substr(i), 64, value);
}

std::string FormatText(const char* format, ...) {
#if defined(_WIN32)
  // Declared at function level so that the settings stay switched for both passes below; otherwise
  // the measured length and the written text could differ.
  std::optional<EnglishNumbers> english;
  if (FormatsFloatingPoint(format)) english.emplace();
#else
  const EnglishNumbers english;
#endif
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs a copy taken beforehand.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  // A format error gives a negative length and, like an empty result, returns an empty text.
  if (length > 0) {
    out.resize(static_cast<std::size_t>(length));
    // The extra byte is for the terminating null, which lands on the string's own terminator.
    std::vsnprintf(out.data(), out.size() + 1, format, again);
  }
  va_end(again);
  return out;
}

bool SameTextNoCase(std::string_view a, std::string_view b) { return CompareTextNoCase(a, b) == 0; }

// ---- Splitting

void SplitOnDelimiter(std::string_view text, TStringList* list, std::string_view delimiter) {
  // Each piece is stored with its 1-based position in text, and empty pieces are skipped: "a,,b"
  // gives "a" at 1 and "b" at 4.
  QUENSTRAL_ASSERT(list != nullptr);
  list->Clear();
  int start = 1;
  int found = FindText(delimiter, text);
  while (found > 0) {
    if (found > start) {
      list->AddObject(std::string(text.substr(static_cast<std::size_t>(start) - 1,
                                              static_cast<std::size_t>(found - start))),
                      start);
    }
    start = found + static_cast<int>(delimiter.size());
    found = FindTextFrom(delimiter, text, start);
  }
  // After a delimiter at the very end, start is one past the text, so no empty last piece is
  // added.
  if (static_cast<std::size_t>(start) <= text.size()) {
    list->AddObject(std::string(text.substr(static_cast<std::size_t>(start) - 1)), start);
  }
}

void SplitAndTrim(std::string_view text, TStringList* list, std::string_view delimiter) {
  QUENSTRAL_ASSERT(list != nullptr);
  list->Clear();
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return;
  // Trim removes the same characters at the front as the check below counts.
  int leading = 0;
  while (static_cast<std::size_t>(leading) < text.size() &&
         static_cast<unsigned char>(text[static_cast<std::size_t>(leading)]) < 33) {
    ++leading;
  }
  TStringList pieces;
  SplitOnDelimiter(trimmed, &pieces, delimiter);
  for (int i = 0; i < pieces.Count(); ++i) {
    // Positions refer to the untrimmed text and to the piece before its own trimming: " a, b"
    // gives "a" at 2 and "b" at 4, where its leading space stands. A piece of blanks only is kept
    // as an empty entry.
    list->AddObject(Trim(pieces[i]), pieces.Objects(i) + leading);
  }
}

// ---- Byte arrays

TBytes TextToBytes(std::string_view text, TextEncoding encoding) {
  // The encoding only has to be set; the bytes are copied unchanged whichever it is.
  if (encoding == EncodingUnset) RaiseNew<ENetException>("No encoding specified.");
  return TBytes(text.begin(), text.end());
}

TBytes ValueToBytes(std::uint8_t value) { return TBytes{value}; }
TBytes ValueToBytes(char value) { return TBytes{static_cast<std::uint8_t>(value)}; }
TBytes ValueToBytes(std::uint16_t value) { return BytesOf(value); }
TBytes ValueToBytes(std::int32_t value) { return BytesOf(value); }
TBytes ValueToBytes(std::uint32_t value) { return BytesOf(value); }
TBytes ValueToBytes(std::int64_t value) { return BytesOf(value); }

// Takes the first count bytes; source must hold that many, as nothing is padded.
TBytes ValueToBytes(const TBytes& source, int count) {
  QUENSTRAL_ASSERT(count >= 0);
  TBytes bytes(static_cast<std::size_t>(count));
  CopyBytes(source, 0, bytes, 0, count);
  return bytes;
}

char ReadCharAt(const TBytes& bytes, int index) { return ReadValueAt<char>(bytes, index); }
std::uint16_t ReadWordAt(const TBytes& bytes, int index) {
  return ReadValueAt<std::uint16_t>(bytes, index);
}
std::int32_t ReadIntegerAt(const TBytes& bytes, int index) {
  return ReadValueAt<std::int32_t>(bytes, index);
}
std::int64_t ReadInt64At(const TBytes& bytes, int index) {
  return ReadValueAt<std::int64_t>(bytes, index);
}

// The sixteen bytes are copied without swapping, so on a little-endian machine the bytes 20 01
// (hexadecimal) become the word 0x0120.
void ReadIPv6At(const TBytes& bytes, int index, IPv6Words& words) {
  QUENSTRAL_ASSERT(RangeInside(bytes.size(), index, sizeof(words)));
  std::memcpy(words.data(), bytes.data() + index, sizeof(words));
}

void CopyBytes(const TBytes& source, int sourceIndex, TBytes& destination, int destinationIndex,
               int count) {
  // Both ranges must lie inside their arrays: the destination is never grown, and nothing
  // outside either array is read or written.
  QUENSTRAL_ASSERT(RangeInside(source.size(), sourceIndex, count));
  QUENSTRAL_ASSERT(RangeInside(destination.size(), destinationIndex, count));
  if (count > 0) {
    // memmove allows source and destination to be the same array with overlapping ranges.
    std::memmove(destination.data() + destinationIndex, source.data() + sourceIndex,
                 static_cast<std::size_t>(count));
  }
}

void StoreWord(std::uint16_t value, TBytes& destination, int index) {
  StoreValueAt(value, destination, index);
}

void StoreCardinal(std::uint32_t value, TBytes& destination, int index) {
  StoreValueAt(value, destination, index);
}

std::string BytesToText(const TBytes& bytes, int startIndex, int maxCount) {
  // This case must come before the range check, which would refuse index 0 in an empty array.
  if (bytes.empty() && startIndex == 0) return {};
  if (startIndex < 0 || static_cast<std::size_t>(startIndex) >= bytes.size()) {
    RaiseNew<ENetRangeException>();
  }
  const std::size_t available = bytes.size() - static_cast<std::size_t>(startIndex);
  // A maxCount beyond the end is cut: 5 bytes read from index 3 with a maxCount of 10 give 2
  // bytes.
  const std::size_t count =
      maxCount <= 0 ? 0 : std::min(available, static_cast<std::size_t>(maxCount));
  const auto* first = reinterpret_cast<const char*>(bytes.data()) + startIndex;
  return std::string(first, count);
}

// ---- Time

std::uint32_t MillisecondTicks() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // The count wraps to 0 after 2^32 milliseconds, about 49.7 days, so only differences between two
  // readings mean anything.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::uint32_t TicksElapsed(std::uint32_t oldTicks, std::uint32_t newTicks) {
  // Across a wrap-around the result is one less than the modular difference.
  if (newTicks >= oldTicks) return newTicks - oldTicks;
  return (std::numeric_limits<std::uint32_t>::max() - oldTicks) + newTicks;
}

std::int64_t MinInt64(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
std::int64_t MaxInt64(std::int64_t a, std::int64_t b) { return a > b ? a : b; }

void SleepFor(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---- Characters

bool CharAtIsOneOf(std::string_view text, int position, std::string_view set) {
  if (position < 1) RaiseNew<ENetException>("Invalid ACharPos in CharIsInSet.");
  // A position past the end is an ordinary "no", while one below 1 is treated as a wrong call and
  // raises.
  if (static_cast<std::size_t>(position) > text.size()) return false;
  return FindText(text.substr(static_cast<std::size_t>(position) - 1, 1), set) > 0;
}

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// An empty text passes, here and in IsHexText; callers that need a digit must check for that
// themselves.
bool IsOctalText(std::string_view text) {
  for (char c : text) {
    if (!IsOctalDigit(c)) return false;
  }
  return true;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsHexText(std::string_view text) {
  for (char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// ---- IPv6 texts

std::string CanonicalIPv6Text(std::string_view text) {
  if (text.empty()) return {};
  std::string w(text);
  // A zero is added at an open end so that each outer group has digits: "::1" becomes "0::1" and
  // "1::" becomes "1::0".
  if (w.front() == ':') w.insert(0, "0");
  if (w.back() == ':') w.push_back('0');

  // Positions (0-based) of the colons and dots; at most 7 colons and 3 dots.
  std::size_t colons[7];
  std::size_t dots[3];
  int colonCount = 0;
  int dotCount = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (c == '.') {
      // Stops before a fourth dot could be written past the array; the colons are limited in the
      // same way.
      if (dotCount == 3) return {};
      dots[dotCount++] = i;
    } else if (c == ':') {
      if (colonCount == 7) return {};
      colons[colonCount++] = i;
    } else if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
      // After the first dot only decimal digits may follow; a letter before it in the first part
      // is refused later by DecimalByte.
      if (dotCount > 0) return {};
    } else if (c < '0' || c > '9') {
      return {};
    }
  }
  if (dotCount == 3) {
    // A dotted tail takes the place of two groups, so at most six colons fit, and all of them must
    // stand before the first dot.
    if (colonCount < 2 || colonCount > 6 || colons[colonCount - 1] > dots[0]) return {};
  } else if (dotCount == 0) {
    if (colonCount < 2 || colonCount > 7) return {};
  } else {
    return {};
  }

  const std::string_view view(w);
  auto between = [&](std::size_t after, std::size_t before) {
    return view.substr(after + 1, before - after - 1);
  };

  std::string out;
  int groups = 0;
  // Each group is written with a colon behind it; the last colon is removed at the end.
  auto put = [&](int value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X:", static_cast<unsigned>(value));
    out += buffer;
    ++groups;
  };

  int value = HexGroup(view.substr(0, colons[0]));
  if (value < 0) return {};
  put(value);

  bool sawDoubleColon = false;
  for (int k = 1; k < colonCount; ++k) {
    if (colons[k] == colons[k - 1] + 1) {
      if (sawDoubleColon) return {};
      sawDoubleColon = true;
      const int zeros = 8 - colonCount - (dotCount == 3 ? 1 : 0);
      for (int z = 0; z < zeros; ++z) put(0);
    } else {
      value = HexGroup(between(colons[k - 1], colons[k]));
      if (value < 0) return {};
      put(value);
    }
  }

  const std::size_t lastColon = colons[colonCount - 1];
  if (dotCount == 0) {
    value = HexGroup(view.substr(lastColon + 1));
    if (value < 0) return {};
    put(value);
  } else {
    // The last number must be the whole rest of the text: a longer tail such as "1234" is
    // not a byte value and must not be cut to its first three digits.
    const std::string_view last = view.substr(dots[2] + 1);
    if (last.size() > 3) return {};
    const int parts[4] = {DecimalByte(between(lastColon, dots[0])),
                          DecimalByte(between(dots[0], dots[1])),
                          DecimalByte(between(dots[1], dots[2])), DecimalByte(last)};
    for (int part : parts) {
      if (part < 0) return {};
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02X%02X:%02X%02X:", static_cast<unsigned>(parts[0]),
                  static_cast<unsigned>(parts[1]), static_cast<unsigned>(parts[2]),
                  static_cast<unsigned>(parts[3]));
    out += buffer;
    groups += 2;
  }

  // Without "::" the groups given must already be eight; fewer is not an address.
  if (groups != 8) return {};
  out.pop_back();
  return out;
}

IPv6Words IPv6TextToWords(std::string_view text) {
  std::string canonical = CanonicalIPv6Text(text);
  if (canonical.empty()) {
    RaiseNew<ENetInvalidIPv6Address>(std::string(text) + " is not a valid IPv6 address");
  }
  IPv6Words words{};
  // The canonical text has eight valid groups. TakeToken removes one with its colon on each turn,
  // and the last, without a colon, is the whole rest.
  for (auto& word : words) {
    word = static_cast<std::uint16_t>(IntOrDefault("$" + TakeToken(canonical, ":"), 0));
  }
  return words;
}

std::string ShortIPv6Text(const IPv6Words& words) {
  // A start equal to the size means no run. Beginning with length 1 leaves a single zero written
  // out, and the first of equally long runs wins: 2001:db8:0:0:1:0:0:1 becomes
  // "2001:db8::1:0:0:1".
  std::size_t runStart = words.size();
  std::size_t runLength = 1;
  for (std::size_t i = 0; i < words.size();) {
    std::size_t j = i;
    while (j < words.size() && words[j] == 0) ++j;
    if (j - i > runLength) {
      runStart = i;
      runLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i == runStart) {
      text += "::";
      // One less than the run, because the loop's own step adds the last one.
      i += runLength - 1;
      continue;
    }
    // After "::" no further colon is needed, so the last character is checked.
    if (!text.empty() && text.back() != ':') text += ':';
    text += FormatText("%x", static_cast<unsigned>(words[i]));
  }
  return text;
}

// ---- Streams

void WriteStreamBytes(TStream* stream, const TBytes& bytes, std::int64_t count) {
  QUENSTRAL_ASSERT(stream != nullptr);
  if (bytes.empty()) return;
  const auto length = static_cast<std::int64_t>(bytes.size());
  // -1 means the whole array; a larger count is cut to it, and other negative counts write
  // nothing.
  const std::int64_t n = count == -1 ? length : MinInt64(count, length);
  if (n <= 0) return;
  // A stream that takes fewer bytes than given raises rather than dropping the rest silently.
  stream->WriteBuffer(bytes.data(), n);
}

std::int64_t ReadStreamBytes(TStream* stream, TBytes& bytes, std::int64_t count, int offset) {
  QUENSTRAL_ASSERT(stream != nullptr);
  QUENSTRAL_ASSERT(offset >= 0);
  if (count == -1) count = stream->Size() - stream->Position();
  if (count <= 0) return 0;
  // Byte arrays are indexed by int: a wanted end beyond that is a wrong call.
  QUENSTRAL_ASSERT(count <= std::numeric_limits<int>::max() - offset);
  const auto end = static_cast<std::size_t>(offset + count);
  // The array grows when needed but is not cut after a short read; only the returned number of
  // bytes from offset on is new data.
  if (bytes.size() < end) bytes.resize(end);
  return stream->Read(bytes.data() + offset, count);
}

void WriteTextToStream(TStream* stream, std::string_view text) {
  if (text.empty()) return;
  // The encoding named here only meets TextToBytes' demand that one be set; the text's bytes go
  // out unchanged.
  WriteStreamBytes(stream, TextToBytes(text, EncodingAnsi), -1);
}

}  // namespace quenstral
