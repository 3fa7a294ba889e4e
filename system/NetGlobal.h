#pragma once

// The small helpers every networking layer shares: tokens, host and port texts, numbers, byte
// arrays, the millisecond clock, IPv6 texts and stream copies.

#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/Stream.h"
#include "runtime/StringList.h"
#include "runtime/Text.h"

namespace quenstral {

// The operating system's socket value; -1 means no socket.
using RawSocket = std::int32_t;
constexpr RawSocket InvalidRawSocket = -1;

enum class TNetIPVersion { Net_IPv4, Net_IPv6 };
using enum TNetIPVersion;

// An IPv6 address as eight 16-bit words, first group first.
using IPv6Words = std::array<std::uint16_t, 8>;

enum class TextEncoding { EncodingUnset, EncodingAnsi };
using enum TextEncoding;

// Timeouts in milliseconds: -1 uses the handler's ReadTimeout, -2 waits without limit.
constexpr std::int32_t TimeoutDefault = -1;
constexpr std::int32_t TimeoutInfinite = -2;

// ---- Tokens and searching. Positions in texts count from 1; 0 means not found.

// Cuts the text before the first delimiter off the input; without the delimiter the whole
// input is the token and (with remove) the input becomes empty.
std::string TakeToken(std::string& input, std::string_view delimiter, bool remove = true,
                      bool caseSensitive = true);
// As TakeToken, matching the delimiter without regard to the case of ASCII letters.
std::string TakeTokenIgnoreCase(std::string& input, std::string_view delimiter, bool remove = true);
int FindText(std::string_view sub, std::string_view text);
int FindTextFrom(std::string_view sub, std::string_view text, int start);
// Non-empty pieces between delimiters, each with its 1-based start position attached.
void SplitOnDelimiter(std::string_view text, TStringList* list, std::string_view delimiter);
// As SplitOnDelimiter on the trimmed text, each piece trimmed, positions in the untrimmed text.
void SplitAndTrim(std::string_view text, TStringList* list, std::string_view delimiter);

// ---- Host and port texts. With a "[" before the first "]" the host is an IPv6 literal: the
// text between the brackets (anything before the "[" is dropped), and the port text follows
// the first colon after the "]" (empty without one). Otherwise the host ends at the first
// colon, or at the last one with atLastColon, and the port text is what follows it.
struct TNetHostAndPort {
  std::string Host;
  std::string Port;
  bool Bracketed = false;  // the host was an IPv6 literal in brackets
  bool HasColon = false;   // a colon separated a port text (possibly empty)
};
TNetHostAndPort SplitHostAndPort(std::string_view text, bool atLastColon = false);

// ---- Numbers from texts: optional sign and decimal digits, or hexadecimal after "$", "x",
// "X", "0x" or "0X"; blanks around are ignored, nothing else may follow.
std::int32_t IntOrRaise(std::string_view text);  // EConvertError when not a number
std::int32_t IntOrDefault(std::string_view text, std::int32_t fallback);
std::int64_t Int64OrDefault(std::string_view text, std::int64_t fallback);
bool IsIntegerText(std::string_view text);

// printf-style formatting with fixed English number settings, whatever the user's locale.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Byte arrays. Multi-byte values in host order.
TBytes TextToBytes(std::string_view text, TextEncoding encoding);
TBytes ValueToBytes(std::uint8_t value);
TBytes ValueToBytes(char value);
TBytes ValueToBytes(std::uint16_t value);
TBytes ValueToBytes(std::int32_t value);
TBytes ValueToBytes(std::uint32_t value);
TBytes ValueToBytes(std::int64_t value);
TBytes ValueToBytes(const TBytes& source, int count);
char ReadCharAt(const TBytes& bytes, int index);
std::uint16_t ReadWordAt(const TBytes& bytes, int index);
std::int32_t ReadIntegerAt(const TBytes& bytes, int index);
std::int64_t ReadInt64At(const TBytes& bytes, int index);
void ReadIPv6At(const TBytes& bytes, int index, IPv6Words& words);
void CopyBytes(const TBytes& source, int sourceIndex, TBytes& destination, int destinationIndex,
               int count);
void StoreWord(std::uint16_t value, TBytes& destination, int index);
void StoreCardinal(std::uint32_t value, TBytes& destination, int index);
std::string BytesToText(const TBytes& bytes, int startIndex = 0, int maxCount = INT_MAX);

// ---- Time: a 32-bit millisecond clock that wraps after about 49.7 days.
std::uint32_t MillisecondTicks();
std::uint32_t TicksElapsed(std::uint32_t oldTicks, std::uint32_t newTicks);
std::int64_t MinInt64(std::int64_t a, std::int64_t b);
std::int64_t MaxInt64(std::int64_t a, std::int64_t b);
void SleepFor(std::uint32_t milliseconds);

// ---- Characters and comparisons.
bool SameTextNoCase(std::string_view a, std::string_view b);
bool CharAtIsOneOf(std::string_view text, int position, std::string_view set);
bool IsOctalDigit(char c);
bool IsOctalText(std::string_view text);
bool IsHexDigit(char c);
bool IsHexText(std::string_view text);

// ---- IPv6 texts: eight upper-case hexadecimal groups without leading zeros and without
// "::"; a dotted IPv4 tail becomes two groups of exactly four digits ("::ffff:1.2.3.4" gives
// "0:0:0:0:0:FFFF:0102:0304").
std::string CanonicalIPv6Text(std::string_view text);  // empty when not an IPv6 address
IPv6Words IPv6TextToWords(std::string_view text);      // ENetInvalidIPv6Address
// The short form of an address, as people type it: lower-case groups without leading zeros,
// the longest run of two or more zero groups (the first of equal runs) as "::".
std::string ShortIPv6Text(const IPv6Words& words);

// ---- Streams.
void WriteStreamBytes(TStream* stream, const TBytes& bytes, std::int64_t count = -1);
std::int64_t ReadStreamBytes(TStream* stream, TBytes& bytes, std::int64_t count = -1,
                             int offset = 0);
void WriteTextToStream(TStream* stream, std::string_view text);

}  // namespace quenstral
