#pragma once

// The header block of an HTTP message as it arrived, with names and values cut out of its
// lines only when asked for.

#include <string>
#include <string_view>

#include "runtime/StringList.h"

namespace quenstral {

// The header block of an HTTP message as received: one entry per line, in arrival order,
// never sorted, duplicates kept, without line ends. Nothing is parsed when lines are added;
// a header's name and value are cut out of its line when asked for. A line that begins with
// a space or a tab continues the value of the header line before it.
//
// Thread safety: none; each relay owns its own lists.
class TNetHeaderList : public TStringList {
 public:
  TNetHeaderList() = default;

  // Separates a header's name from its value; only its form without trailing blanks (":")
  // is used to find where the name ends.
  const std::string& NameSeparator() const noexcept { return name_separator_; }
  void SetNameSeparator(std::string separator) { name_separator_ = std::move(separator); }
  // When false, NameOfLine gives the name in upper case.
  bool MatchCase() const noexcept { return match_case_; }
  void SetMatchCase(bool matchCase) noexcept { match_case_ = matchCase; }
  // When true, a header's value includes its continuation lines.
  bool JoinFolded() const noexcept { return join_folded_; }
  void SetJoinFolded(bool joinFolded) noexcept { join_folded_ = joinFolded; }

  // Whether the line continues the header line before it (it begins with a space or a tab).
  static bool IsContinuationLine(std::string_view line) noexcept {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
  }

  // The line's text before its first separator, untrimmed; empty when the line has none.
  // A bad index raises the string list's index error.
  std::string NameOfLine(int index) const;
  // The trimmed text after the separator, with the continuation lines joined by single
  // spaces; empty for an index outside the list.
  std::string ValueOfLine(int index) const;
  // Index of the first line whose name equals the name, ignoring case; -1 when none.
  int FindName(std::string_view name) const;
  // The value of the first header of that name; empty when there is none.
  std::string ValueOf(std::string_view name) const;

 private:
  std::string Separator() const;

  std::string name_separator_ = ": ";
  bool match_case_ = false;
  bool join_folded_ = true;
};

}  // namespace quenstral
