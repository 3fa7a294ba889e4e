/*
 * Pins down the results of the text, number, byte array, time, IPv6 and stream helpers at their
 * edges, such as the limits of the integer widths and positions just inside and just outside a
 * range. Many tests walk a table of cases and name the failing row through SCOPED_TRACE or a
 * streamed text. Where a helper changes an argument in place, the argument is checked as well as
 * the answer. The FormatText tests change the process's locale and must put it back for whatever
 * runs after them.
 */
#include "system/NetGlobal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Exception.h"
#include "system/NetException.h"

namespace quenstral {
namespace {

// ---- Tokens

struct TokenCase {
  std::string input, delimiter;
  bool ignoreCase;
  std::string token, rest;
};

TEST(TakeToken, CutsBeforeTheDelimiterOrTakesEverything) {
  // The NUL row gives its lengths explicitly, because a plain literal would end at the NUL. The
  // two "aXbXc" rows differ only in ignoreCase: with case respected "x" is not found and the whole
  // text is the token, otherwise the cut falls at the first X.
  const TokenCase cases[] = {
      {"10.1.2.3:8443", ":", false, "10.1.2.3", "8443"},
      {"10.1.2.3", ":", false, "10.1.2.3", ""},
      {"", ":", false, "", ""},
      {":x", ":", false, "", "x"},
      {"a\r\nb\r\nc", "\r\n", false, "a", "b\r\nc"},
      {std::string("a\0b", 3), std::string("\0", 1), false, "a", "b"},
      {"aXbXc", "x", false, "aXbXc", ""},
      {"aXbXc", "x", true, "a", "bXc"},
      {"Host: x", "HOST:", true, "", " x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " / " + c.delimiter);
    std::string input = c.input;
    // The third argument asks for the token and its delimiter to be removed from the input. The
    // fourth is true for a case-sensitive search, hence the negation of ignoreCase.
    EXPECT_EQ(TakeToken(input, c.delimiter, true, !c.ignoreCase), c.token);
    EXPECT_EQ(input, c.rest);
  }
  std::string kept = "a:b";
  EXPECT_EQ(TakeToken(kept, ":", false), "a");
  EXPECT_EQ(kept, "a:b");
  // "A" matches the first character only when case is ignored, so the token before it is empty; a
  // case-sensitive search would have answered the whole "a:b".
  EXPECT_EQ(TakeTokenIgnoreCase(kept, "A", false), "");
  EXPECT_EQ(kept, "a:b");
}

TEST(SplitHostAndPort, BracketsMakeAnIPv6LiteralOtherwiseAColonSplits) {
  struct Case {
    const char* text;
    // Matters only without brackets. In "::1:443" the first colon is the very first character,
    // which leaves an empty host and the port ":1:443"; the last colon gives "::1" and "443".
    bool atLastColon;
    const char* host;
    const char* port;
    bool bracketed;
    // Tells "example.test:" from "example.test", which both give an empty port.
    bool hasColon;
  };
  const Case cases[] = {
      {"example.test:8080", false, "example.test", "8080", false, true},
      {"example.test", false, "example.test", "", false, false},
      {"example.test:", false, "example.test", "", false, true},
      {"::1:443", false, "", ":1:443", false, true},
      {"::1:443", true, "::1", "443", false, true},
      {"[::1]:443", false, "::1", "443", true, true},
      {"[::1]:443", true, "::1", "443", true, true},
      {"[fe80::1%eth0]", false, "fe80::1%eth0", "", true, false},
      {"[::1]x:443", false, "::1", "443", true, true},   // the port after the next colon
      {"user[::1]:80", false, "::1", "80", true, true},  // text before the bracket dropped
      {"[]:80", false, "", "80", true, true},
      {"[::1:80", false, "[", ":1:80", false, true},      // no closing bracket: a name
      {"]x[::1:80", false, "]x[", ":1:80", false, true},  // "]" first: a name
  };
  for (const Case& c : cases) {
    const TNetHostAndPort split = SplitHostAndPort(c.text, c.atLastColon);
    EXPECT_EQ(split.Host, c.host) << c.text;
    EXPECT_EQ(split.Port, c.port) << c.text;
    EXPECT_EQ(split.Bracketed, c.bracketed) << c.text;
    EXPECT_EQ(split.HasColon, c.hasColon) << c.text;
  }
}

TEST(TakeToken, CuttingPastTheLastPieceGivesEmptyPieces) {
  std::string address = "10.1.2";
  std::vector<std::string> pieces;
  // The third call finds no dot, takes "2" and leaves the address empty, so the fourth call
  // answers an empty piece instead of raising.
  for (int i = 0; i < 4; ++i) pieces.push_back(TakeToken(address, "."));
  EXPECT_EQ(pieces, (std::vector<std::string>{"10", "1", "2", ""}));
}

TEST(FindTextFrom, StartsAtTheGivenPositionAndRejectsShortRemainders) {
  // Positions count from 1 and 0 means not found. A start of 0 searches from the beginning, and
  // the answer always counts in the whole text: from position 3 of "abab" the "b" is at 4, not at
  // 2.
  EXPECT_EQ(FindTextFrom("b", "abab", 0), 2);
  EXPECT_EQ(FindTextFrom("b", "abab", 3), 4);
  // Only one character is left from position 4, too few for "ab". A start beyond the end, as in
  // the next line, is likewise not found and no error.
  EXPECT_EQ(FindTextFrom("ab", "abab", 4), 0);
  EXPECT_EQ(FindTextFrom("b", "abab", 9), 0);
  EXPECT_EQ(FindTextFrom("", "abab", 1), 0);
  EXPECT_EQ(FindText("", "abab"), 0);
  EXPECT_EQ(FindText("ba", "abab"), 2);
}

// ---- Splitting

struct SplitCase {
  std::string text, delimiter;
  // Each piece with its start position, counted from 1.
  std::vector<std::pair<std::string, int>> pieces;
};

// The split helpers keep a piece's start position in the list's object slot. Pairing it with the
// text lets one comparison check the order, the number of pieces and the positions together.
std::vector<std::pair<std::string, int>> Entries(const TStringList& list) {
  std::vector<std::pair<std::string, int>> out;
  for (int i = 0; i < list.Count(); ++i)
    out.emplace_back(list[i], static_cast<int>(list.Objects(i)));
  return out;
}

TEST(SplitOnDelimiter, KeepsNonEmptyPiecesWithTheirStartPositions) {
  // Positions count the delimiters and the dropped empty pieces too. In "a::::b" the two
  // delimiters fill positions 2 to 5, so b is at 6 and nothing is listed for the gap between them.
  const SplitCase cases[] = {
      {"a,,b,", ",", {{"a", 1}, {"b", 4}}},
      {",a", ",", {{"a", 2}}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"abc", ",", {{"abc", 1}}},
      {"a, b, c", ", ", {{"a", 1}, {"b", 4}, {"c", 7}}},
      {"a::::b", "::", {{"a", 1}, {"b", 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The old entry shows that the list is replaced and not appended to, even when the text yields
    // no pieces.
    TStringList list{"stale"};
    SplitOnDelimiter(c.text, &list, c.delimiter);
    EXPECT_EQ(Entries(list), c.pieces);
  }
}

TEST(SplitAndTrim, TrimsPiecesAndGivesPositionsInTheUntrimmedText) {
  // The first piece's position passes over the blanks at the start of the text, but a later piece
  // counts from right after its delimiter: in "  a , b" the a is at 3, while b is given as 6
  // although the letter stands at 7. Unlike SplitOnDelimiter, a blank piece between two delimiters
  // is kept as an empty entry; a text of nothing but whitespace gives no entry.
  const SplitCase cases[] = {
      {"  a , b", ",", {{"a", 3}, {"b", 6}}},
      {"\t\r\n", ",", {}},
      {"a,  ,b", ",", {{"a", 1}, {"", 3}, {"b", 6}}},
      {" gzip , deflate ", ",", {{"gzip", 2}, {"deflate", 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TStringList list{"stale"};
    SplitAndTrim(c.text, &list, c.delimiter);
    EXPECT_EQ(Entries(list), c.pieces);
  }
}

TEST(Split, WithoutAListIsAnAssertionFailure) {
  EXPECT_THROW(SplitOnDelimiter("a", nullptr, ","), EAssertionFailed);
  EXPECT_THROW(SplitAndTrim("a", nullptr, ","), EAssertionFailed);
}

// ---- Numbers

TEST(IntOrDefault, AcceptsDecimalAndHexadecimalFormsWithinTheWidth) {
  // clang-format off
  const struct {
    // Decimal text must fit the signed 32-bit range, but hexadecimal text is read as a bit
    // pattern: "$FFFFFFFF" fills all 32 bits and gives -1, while "2147483648" is refused.
    // "$100000000" needs a 33rd bit and is refused too.
    std::string text;
    std::int32_t value;  // 7 is the default: not a number
  } cases[] = {
      {"8443", 8443},         {"", 7},
      {" 42 ", 42},           {"\t42\r\n", 42},
      {"$1F", 31},            {"x1f", 31},
      {"X1F", 31},            {"0x1F", 31},
      {"0X1f", 31},           {"42a", 7},
      {"4 2", 7},             {"-5", -5},
      {"+5", 5},              {"-", 7},
      {"$", 7},               {"0x", 7},
      {"0", 0},               {"2147483647", 2147483647},
      {"2147483648", 7},      {"-2147483648", INT32_MIN},
      {"-2147483649", 7},     {"$7FFFFFFF", 2147483647},
      {"$FFFFFFFF", -1},      {"$100000000", 7},
      {"99999999999999999999", 7}, {"1e3", 7},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row spells out the number 7, so getting 7 here can only mean that the text was refused.
    EXPECT_EQ(IntOrDefault(c.text, 7), c.value);
  }
}

TEST(Int64OrDefault, AcceptsTheWholeSigned64BitRange) {
  EXPECT_EQ(Int64OrDefault("9223372036854775807", 7), INT64_MAX);
  EXPECT_EQ(Int64OrDefault("9223372036854775808", 7), 7);
  EXPECT_EQ(Int64OrDefault("-9223372036854775808", 7), INT64_MIN);
  EXPECT_EQ(Int64OrDefault("-9223372036854775809", 7), 7);
  // 4294967296 is 2 to the power 32, so a result cut to 32 bits would be 0.
  EXPECT_EQ(Int64OrDefault(" 4294967296 ", 7), 4294967296);
  // Sixteen hexadecimal digits fill the 64 bits and read as -1, as eight do for IntOrDefault; the
  // seventeenth digit in the next line is too many.
  EXPECT_EQ(Int64OrDefault("$FFFFFFFFFFFFFFFF", 7), -1);
  EXPECT_EQ(Int64OrDefault("$10000000000000000", 7), 7);
}

TEST(IsIntegerText, SkipsLeadingSpacesButNothingMayFollow) {
  EXPECT_TRUE(IsIntegerText("12"));
  EXPECT_TRUE(IsIntegerText("  12"));
  EXPECT_TRUE(IsIntegerText("9223372036854775807"));
  EXPECT_FALSE(IsIntegerText("9223372036854775808"));
  // Stricter than Int64OrDefault, which accepts a trailing space. A text can therefore convert and
  // still fail this test, so the two are not interchangeable.
  EXPECT_FALSE(IsIntegerText("12 "));
  EXPECT_FALSE(IsIntegerText(""));
  EXPECT_FALSE(IsIntegerText("1.5"));
}

TEST(IntOrRaise, RaisesTheConversionErrorForANonNumber) {
  // Takes the same trimmed and hexadecimal forms as IntOrDefault; a number that is too wide raises
  // below and does not wrap.
  EXPECT_EQ(IntOrRaise(" $10 "), 16);
  EXPECT_THROW(IntOrRaise("ten"), EConvertError);
  EXPECT_THROW(IntOrRaise("2147483648"), EConvertError);
}

// ---- Formatting

TEST(FormatText, UsesEnglishNumbersWhateverTheProcessLocale) {
  // Copied into a string because a later setlocale call may overwrite the text the pointer refers
  // to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* withCommaDecimals = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE",
                           "fr_FR", "ru_RU.UTF-8", "nl_NL.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      char probe[16];
      std::snprintf(probe, sizeof probe, "%.1f", 1.5);
      // That a locale can be set does not show that it writes decimals with a comma, so a number
      // is printed to find out.
      if (std::string(probe) == "1,5") {
        withCommaDecimals = name;
        break;
      }
    }
  }
  // The texts are made while the chosen locale is active but compared after the old one is back,
  // so the checks themselves run under the process's usual settings.
  const std::string decimal = FormatText("%.2f", 3.25);
  const std::string socket = FormatText("Socket Error # %d", 10061);
  const std::string range = FormatText("Invalid Port Range (%d - %d)", 1000, 2000);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(decimal, "3.25");
  EXPECT_EQ(socket, "Socket Error # 10061");
  EXPECT_EQ(range, "Invalid Port Range (1000 - 2000)");
  EXPECT_EQ(FormatText("%s is not a valid IPv6 address", "x"), "x is not a valid IPv6 address");
  EXPECT_EQ(FormatText("%s", ""), "");
  // Comes last so that the checks above run in any case; the skip only tells that the comma case
  // was not exercised.
  if (withCommaDecimals == nullptr) GTEST_SKIP() << "no locale with \",\" decimals installed";
}

#if defined(_WIN32)
// Under the static C runtime the numeric settings are the process's only: formatting integers
// in one thread must leave them alone for all the others.
TEST(FormatText, IntegersLeaveTheProcesssNumericSettingsAlone) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* chosen = nullptr;
  for (const char* name : {"German_Germany.1252", "de-DE", "French_France.1252", "fr-FR"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no other numeric settings to keep";
  // The name is read back because setlocale may report the setting in another form than the name
  // it was given.
  const std::string expected = std::setlocale(LC_NUMERIC, nullptr);
  std::atomic<bool> done{false};
  std::thread formatter([&] {
    for (int i = 0; i < 20000; ++i) FormatText("Socket Error # %d", i);
    done = true;
  });
  int changed = 0;
  // Samples the process's setting while the other thread formats. The loop ends when that thread
  // is done, or after a million looks at the latest.
  for (int looks = 0; looks < 1000000 && !done; ++looks) {
    if (expected != std::setlocale(LC_NUMERIC, nullptr)) ++changed;
  }
  // The join comes before the locale is restored, so no formatting runs during that change, and a
  // std::thread destroyed without a join would end the program.
  formatter.join();
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(changed, 0);
}
#endif

// ---- Byte arrays

TEST(ByteArrays, ValuesAreWrittenAndReadInHostOrder) {
  EXPECT_EQ(ValueToBytes(std::uint8_t{0xAB}), (TBytes{0xAB}));
  EXPECT_EQ(ValueToBytes('A'), (TBytes{0x41}));
  // The expected bytes are those of a little-endian host, low byte first.
  EXPECT_EQ(ValueToBytes(std::uint16_t{0x1234}), (TBytes{0x34, 0x12}));
  EXPECT_EQ(ValueToBytes(std::int32_t{-2}), (TBytes{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(ValueToBytes(std::uint32_t{0x01020304}), (TBytes{4, 3, 2, 1}));
  const TBytes eight = ValueToBytes(std::int64_t{0x0102030405060708});
  EXPECT_EQ(eight, (TBytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(ValueToBytes(eight, 3), (TBytes{8, 7, 6}));
  EXPECT_TRUE(ValueToBytes(eight, 0).empty());

  // Three values lie end to end: a character at 0, a word at 1 and an integer at 3. The last two
  // start at odd offsets, so reading must not depend on alignment.
  TBytes bytes = {0x41, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ReadCharAt(bytes, 0), 'A');
  EXPECT_EQ(ReadWordAt(bytes, 1), 0x1234);
  EXPECT_EQ(ReadIntegerAt(bytes, 3), -2);
  EXPECT_EQ(ReadInt64At(eight, 0), 0x0102030405060708);

  // Index 5 is the last one where a word fits into seven bytes. Both stores overwrite in place,
  // and the size checked below stays 7.
  StoreWord(0xBEEF, bytes, 5);
  EXPECT_EQ(ReadWordAt(bytes, 5), 0xBEEF);
  StoreCardinal(0xCAFEBABE, bytes, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(ReadIntegerAt(bytes, 0)), 0xCAFEBABE);
  EXPECT_EQ(bytes.size(), 7u);

  TBytes address(20);
  // Each byte holds its own index, so a word shows where it was read. From index 4, word 0 is
  // bytes 4 and 5, or 0x0504, and word 7 is bytes 18 and 19, or 0x1312, the end of the array.
  for (int i = 0; i < 20; ++i) address[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  IPv6Words words{};
  ReadIPv6At(address, 4, words);
  EXPECT_EQ(words[0], 0x0504);
  EXPECT_EQ(words[7], 0x1312);
}

TEST(ByteArrays, RangesOutsideTheArrayAreAssertionFailures) {
  const TBytes four = {1, 2, 3, 4};
  TBytes target(4);
  IPv6Words words{};
  EXPECT_THROW(ReadCharAt(four, 4), EAssertionFailed);
  EXPECT_THROW(ReadCharAt(four, -1), EAssertionFailed);
  // One byte is left at index 3, but a word needs two; the last valid index for a word in four
  // bytes is 2.
  EXPECT_THROW(ReadWordAt(four, 3), EAssertionFailed);
  EXPECT_THROW(ReadIntegerAt(four, 1), EAssertionFailed);
  EXPECT_THROW(ReadInt64At(four, 0), EAssertionFailed);
  EXPECT_THROW(ReadIPv6At(TBytes(16), 1, words), EAssertionFailed);
  // Adding the width to this index would overflow 32 bits, so a range check must not be passed by
  // a sum that wraps to a negative number.
  EXPECT_THROW(ReadWordAt(four, INT32_MAX), EAssertionFailed);
  EXPECT_THROW(StoreWord(1, target, 3), EAssertionFailed);
  EXPECT_THROW(StoreCardinal(1, target, 1), EAssertionFailed);
  EXPECT_THROW(StoreCardinal(1, target, -1), EAssertionFailed);
  EXPECT_THROW(ValueToBytes(four, 5), EAssertionFailed);
  EXPECT_THROW(ValueToBytes(four, -1), EAssertionFailed);
  // The source holds the count but not from the index; the destination is never grown.
  EXPECT_THROW(CopyBytes(four, 2, target, 0, 3), EAssertionFailed);
  EXPECT_THROW(CopyBytes(four, 0, target, 2, 3), EAssertionFailed);
  EXPECT_THROW(CopyBytes(four, -1, target, 0, 1), EAssertionFailed);
  EXPECT_THROW(CopyBytes(four, 0, target, 0, -1), EAssertionFailed);
  EXPECT_THROW(CopyBytes(four, 0, target, INT32_MAX, 1), EAssertionFailed);
  // None of the refused calls wrote anything: the range is checked before the first byte is
  // stored.
  EXPECT_EQ(target, TBytes(4));
  CopyBytes(four, 1, target, 2, 2);
  EXPECT_EQ(target, (TBytes{0, 0, 2, 3}));
  // The array holds 0, 0, 2, 3 here. Copying the last byte first would overwrite the 2 before it
  // is read and give 0, 3, 3, 3.
  CopyBytes(target, 2, target, 1, 2);  // overlapping ranges of one array
  EXPECT_EQ(target, (TBytes{0, 2, 3, 3}));
}

TEST(ByteArrays, TextToBytesNeedsAnEncoding) {
  // A byte above 0x7F becomes one byte of the same value under EncodingAnsi.
  EXPECT_EQ(TextToBytes("a\xFF", EncodingAnsi), (TBytes{'a', 0xFF}));
  EXPECT_TRUE(TextToBytes("", EncodingAnsi).empty());
  try {
    TextToBytes("a", EncodingUnset);
    FAIL();
  } catch (const ENetException& e) {
    EXPECT_STREQ(e.what(), "No encoding specified.");
  }
}

TEST(BytesToText, TakesAtMostTheCountFromAValidStart) {
  const TBytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(BytesToText(TBytes{}), "");
  EXPECT_EQ(BytesToText(abc), "abc");
  EXPECT_EQ(BytesToText(abc, 1), "bc");
  EXPECT_EQ(BytesToText(abc, 0, 2), "ab");
  EXPECT_EQ(BytesToText(abc, 2, 0), "");
  EXPECT_EQ(BytesToText(TBytes{0, 'x'}), std::string("\0x", 2));
  // An empty array converts when no start is given, but an explicit start outside it raises, on
  // either side.
  for (int start : {1, -1}) {
    try {
      BytesToText(TBytes{}, start);
      FAIL();
    } catch (const ENetRangeException& e) {
      EXPECT_STREQ(e.what(), "Index out of bounds.");
    }
  }
  // A start equal to the length is already out of range; for three bytes the last valid start is
  // 2.
  EXPECT_THROW(BytesToText(abc, 3), ENetRangeException);
  EXPECT_THROW(BytesToText(abc, -1), ENetRangeException);
}

// ---- Time

TEST(TicksElapsed, CountsOneLessAcrossAWrap) {
  const struct {
    // From 4294967290 to 5 a clock ticks 11 times, counting the step from 4294967295 to 0, but the
    // expected answer is 10. Without a wrap the difference is exact.
    std::uint32_t oldTicks, newTicks, elapsed;
  } cases[] = {
      {5, 5, 0},
      {5, 15, 10},
      {4294967290u, 5, 10},
      {4294967295u, 0, 0},
      {0, 4294967295u, 4294967295u},
      {1, 0, 4294967294u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TicksElapsed(c.oldTicks, c.newTicks), c.elapsed)
        << c.oldTicks << " -> " << c.newTicks;
  }
}

TEST(MillisecondTicks, AdvancesAtLeastBySleptTime) {
  const std::uint32_t before = MillisecondTicks();
  SleepFor(20);
  // Only a lower bound is checked, because a sleep may last longer than asked.
  EXPECT_GE(TicksElapsed(before, MillisecondTicks()), 20u);
  EXPECT_EQ(MinInt64(-1, INT64_MAX), -1);
  EXPECT_EQ(MaxInt64(INT64_MIN, -1), -1);
}

// ---- Characters

TEST(CharAtIsOneOf, LooksAtOnePositionCountingFromOne) {
  EXPECT_TRUE(CharAtIsOneOf("abc", 3, "c"));
  EXPECT_TRUE(CharAtIsOneOf("abc", 1, "xa"));
  EXPECT_FALSE(CharAtIsOneOf("abc", 2, "ac"));
  EXPECT_FALSE(CharAtIsOneOf("abc", 4, "c"));
  EXPECT_FALSE(CharAtIsOneOf("abc", 1, ""));
  // A position past the end merely answers false, as for 4 above, but one below 1 raises.
  for (int position : {0, -3}) {
    try {
      CharAtIsOneOf("abc", position, "c");
      FAIL();
    } catch (const ENetException& e) {
      EXPECT_STREQ(e.what(), "Invalid ACharPos in CharIsInSet.");
    }
  }
}

TEST(DigitTests, OctalAndHexadecimal) {
  EXPECT_TRUE(IsOctalText("01234567"));
  EXPECT_FALSE(IsOctalText("8"));
  EXPECT_TRUE(IsOctalText(""));
  EXPECT_TRUE(IsHexText("09afAF"));
  EXPECT_FALSE(IsHexText("0g"));
  EXPECT_FALSE(IsHexDigit('G'));
  EXPECT_TRUE(IsHexText(""));
  EXPECT_TRUE(SameTextNoCase("Keep-Alive", "keep-alive"));
  // The lengths must agree too; a matching beginning is not enough.
  EXPECT_FALSE(SameTextNoCase("a", "ab"));
}

// ---- IPv6 texts

TEST(CanonicalIPv6Text, GivesEightGroupsOrNothing) {
  const struct {
    std::string text, canonical;  // empty: not an address
  } cases[] = {
      {"::1", "0:0:0:0:0:0:0:1"},
      {"fe80::1:2", "FE80:0:0:0:0:0:1:2"},
      {"::ffff:1.2.3.4", "0:0:0:0:0:FFFF:0102:0304"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {"2001:0DB8:0000:0000:0000:ff00:0042:8329", "2001:DB8:0:0:0:FF00:42:8329"},
      {"1:2:3:4:5:6::8", "1:2:3:4:5:6:0:8"},
      {"1:2:3:4:5:6:10.0.0.255", "1:2:3:4:5:6:0A00:00FF"},
      {"1::10.0.0.1", "1:0:0:0:0:0:0A00:0001"},
      {"1::2::3", ""},
      {"12345::1", ""},
      {"1:2", ""},
      {"::1.2.3", ""},
      {"::g", ""},
      {"", ""},
      {":", ""},
      {"1.2.3.4", ""},
      {"1:2:3", ""},              // too few groups and no "::"
      {"1:2:3:4:5:1.2.3.4", ""},  // seven groups with the dotted tail
      {"1:2:3:4:5:6:7:8:9", ""},
      {"::1.2.3.1234", ""},  // a tail longer than three digits
      {"::1.2.3.256", ""},
      {"::1..3.4", ""},
      {"::1.2.3.4.5", ""},
      {"::ffff:1.2.3.a", ""},
      {"1.2.3.4::", ""},  // dots before the last colon
      {"::1 ", ""},
      {"fe80::1%eth0", ""},
      {"::-1", ""},
      {"::$1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A refused text gives an empty answer and no exception, unlike IPv6TextToWords. A zone such
    // as "%eth0" is refused here, although SplitHostAndPort leaves it in the host, so it has to be
    // removed first.
    EXPECT_EQ(CanonicalIPv6Text(c.text), c.canonical);
  }
}

TEST(ShortIPv6Text, CompressesTheFirstLongestRunOfZeroGroups) {
  const struct {
    // Groups are written in lower case without leading zeros, so the result cannot be compared as
    // text with that of CanonicalIPv6Text, which uses upper case.
    IPv6Words words;
    const char* text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0x2001, 0xDB8, 0, 0, 0, 0, 0, 0xAB}, "2001:db8::ab"},
      {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},     // equal runs: the first
      {{1, 0, 0, 2, 0, 0, 0, 4}, "1:0:0:2::4"},       // the longest, wherever it is
      {{0xFE80, 0, 0, 0, 0x1FF, 0xFE, 0x23, 0x4567}, "fe80::1ff:fe:23:4567"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortIPv6Text(c.words), c.text);
}

TEST(IPv6TextToWords, GivesTheWordsOrRaisesNamingTheText) {
  EXPECT_EQ(IPv6TextToWords("::1"), (IPv6Words{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(IPv6TextToWords("fe80::1:2"), (IPv6Words{0xFE80, 0, 0, 0, 0, 0, 1, 2}));
  // The dotted tail fills the last two words, two numbers to a word: 1 and 2 make 0x0102, 3 and 4
  // make 0x0304.
  EXPECT_EQ(IPv6TextToWords("::ffff:1.2.3.4"), (IPv6Words{0, 0, 0, 0, 0, 0xFFFF, 0x0102, 0x0304}));
  EXPECT_EQ(IPv6TextToWords("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
            (IPv6Words{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));
  for (const char* text : {"x", "1:2:3", ""}) {
    try {
      IPv6TextToWords(text);
      FAIL() << text;
    } catch (const ENetInvalidIPv6Address& e) {
      EXPECT_EQ(e.Message(), std::string(text) + " is not a valid IPv6 address");
    }
  }
}

// ---- Streams

TEST(StreamHelpers, WriteHonoursTheCount) {
  const TBytes abc = {'a', 'b', 'c'};
  const struct {
    // Only -1 means everything; another negative count writes nothing, like 0. A count above the
    // size is cut to the three bytes there are.
    std::int64_t count;
    std::string written;
  } cases[] = {{-1, "abc"}, {2, "ab"}, {10, "abc"}, {0, ""}, {-5, ""}};
  for (const auto& c : cases) {
    TMemoryStream stream;
    WriteStreamBytes(&stream, abc, c.count);
    EXPECT_EQ(stream.ToString(), c.written) << c.count;
  }
  TMemoryStream stream;
  WriteStreamBytes(&stream, TBytes{}, 5);
  WriteTextToStream(&stream, "");
  EXPECT_EQ(stream.Size(), 0);
  WriteTextToStream(&stream, "GET / HTTP/1.1\r\n");
  EXPECT_EQ(stream.ToString(), "GET / HTTP/1.1\r\n");
  EXPECT_THROW(WriteStreamBytes(nullptr, abc), EAssertionFailed);
}

TEST(StreamHelpers, ReadGrowsTheArrayAndAnswersWhatTheStreamDelivered) {
  TMemoryStream stream;
  WriteTextToStream(&stream, "abcdef");
  stream.SetPosition(2);
  TBytes bytes = {'x'};
  // A count of -1 reads the rest of the stream, here the four bytes from position 2. They go in at
  // index 1, so the array grows from one byte to five and keeps its 'x'.
  EXPECT_EQ(ReadStreamBytes(&stream, bytes, -1, 1), 4);
  EXPECT_EQ(bytes, (TBytes{'x', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(ReadStreamBytes(&stream, bytes, -1, 0), 0);  // at the end

  stream.SetPosition(4);
  TBytes longer(8, '.');
  // The answer is the number of bytes delivered, not the five asked for. The array already had
  // room, so it keeps its eight bytes, and those beyond the two delivered stay as they were.
  EXPECT_EQ(ReadStreamBytes(&stream, longer, 5, 1), 2);  // asks more than there is
  EXPECT_EQ(BytesToText(longer), ".ef.....");

  TBytes empty;
  stream.SetPosition(0);
  EXPECT_EQ(ReadStreamBytes(&stream, empty, 0), 0);
  EXPECT_TRUE(empty.empty());
  // The same array grows from empty to the three bytes asked for; the count of 0 before it left it
  // empty.
  EXPECT_EQ(ReadStreamBytes(&stream, empty, 3), 3);
  EXPECT_EQ(BytesToText(empty), "abc");
  EXPECT_THROW(ReadStreamBytes(nullptr, empty), EAssertionFailed);
  EXPECT_THROW(ReadStreamBytes(&stream, empty, 1, -1), EAssertionFailed);
}

}  // namespace
}  // namespace quenstral
