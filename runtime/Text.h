#pragma once

// Byte arrays and the text helpers (case folding, comparison, trimming) that must not depend
// on the user's locale.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenstral {

// A byte array; an empty array and no array are the same.
using TBytes = std::vector<std::uint8_t>;

// ASCII-only case folding, independent of the user's locale.
constexpr char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);

// Compares ignoring the case of ASCII letters: <0, 0 or >0.
int CompareTextNoCase(std::string_view a, std::string_view b);

// Removes characters with codes up to and including the space at both ends / at one end.
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

}  // namespace quenstral
