#include "proxy/NetHeaderList.h"

#include <algorithm>

#include "system/NetGlobal.h"

namespace quenstral {

std::string TNetHeaderList::Separator() const {
  std::string separator = name_separator_;
  while (!separator.empty() && (separator.back() == ' ' || separator.back() == '\t')) {
    separator.pop_back();
  }
  return separator;
}

std::string TNetHeaderList::NameOfLine(int index) const {
  const std::string& line = Strings(index);
  const std::string separator = Separator();
  const int p = FindText(separator, line);
  if (p == 0) return {};
  std::string name = line.substr(0, static_cast<std::size_t>(p) - 1);
  return match_case_ ? name : UpperCase(name);
}

std::string TNetHeaderList::ValueOfLine(int index) const {
  if (index < 0 || index >= Count()) return {};
  const std::string& line = Strings(index);
  // Without a separator in the line the name is empty and one character still goes with it.
  const std::size_t skip = NameOfLine(index).size() + std::max<std::size_t>(Separator().size(), 1);
  std::string value =
      skip < line.size() ? Trim(std::string_view(line).substr(skip)) : std::string();
  if (join_folded_) {
    // Each piece is appended once, so a long folded header costs time in proportion to its
    // size. Blank pieces add nothing, not even a space.
    for (int i = index + 1; i < Count() && IsContinuationLine(Strings(i)); ++i) {
      const std::string piece = Trim(Strings(i));
      if (piece.empty()) continue;
      if (!value.empty()) value += ' ';
      value += piece;
    }
  }
  return value;
}

int TNetHeaderList::FindName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    if (SameTextNoCase(NameOfLine(i), name)) return i;
  }
  return -1;
}

std::string TNetHeaderList::ValueOf(std::string_view name) const {
  return ValueOfLine(FindName(name));
}

}  // namespace quenstral
