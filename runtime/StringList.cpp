/*
 * Keeps entries of text and integer in one vector, in the order of adding or, while sorting is on,
 * in case-insensitive order. Add and AddStrings go through AddObject, which either appends or
 * searches for the sorted place. SetText adds its lines the same way, so a sorted list also sorts
 * the lines it is given.
 */
#include "runtime/StringList.h"

#include <algorithm>

#include "runtime/Exception.h"
#include "runtime/Text.h"

namespace quenstral {

TStringList::TStringList(std::initializer_list<std::string> lines) {
  for (const auto& line : lines) Add(line);
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  }
}

const std::string& TStringList::Strings(int index) const {
  CheckIndex(index);
  return entries_[static_cast<std::size_t>(index)].text;
}

void TStringList::SetStrings(int index, std::string text) {
  CheckIndex(index);
  entries_[static_cast<std::size_t>(index)].text = std::move(text);
}

std::intptr_t TStringList::Objects(int index) const {
  CheckIndex(index);
  return entries_[static_cast<std::size_t>(index)].object;
}

void TStringList::SetObjects(int index, std::intptr_t object) {
  CheckIndex(index);
  entries_[static_cast<std::size_t>(index)].object = object;
}

int TStringList::AddObject(std::string text, std::intptr_t object) {
  if (sorted_) {
    // The search needs the entries to be in CompareTextNoCase order already. It finds the place
    // after the equal ones, so a duplicate goes behind those before it: adding "B" to a, b, c
    // returns index 2.
    auto at = std::upper_bound(
        entries_.begin(), entries_.end(), text,
        [](const std::string& t, const Entry& e) { return CompareTextNoCase(t, e.text) < 0; });
    auto placed = entries_.insert(at, Entry{std::move(text), object});
    // Counted from the iterator that insert returns, as the insertion may reallocate and
    // invalidate the old one.
    return static_cast<int>(placed - entries_.begin());
  }
  // Lists are mostly short (a message's header lines): room for eight from the first line on
  // spares the reallocations of growing one, two, four.
  if (entries_.empty() && entries_.capacity() == 0) entries_.reserve(8);
  entries_.push_back(Entry{std::move(text), object});
  return Count() - 1;
}

void TStringList::AddStrings(const TStringList& other) {
  for (const auto& e : other.entries_) AddObject(e.text, e.object);
}

void TStringList::Insert(int index, std::string text, std::intptr_t object) {
  // Unlike in CheckIndex, an index equal to Count() is allowed and appends.
  if (index < 0 || index > Count()) {
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  entries_.insert(entries_.begin() + index, Entry{std::move(text), object});
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  entries_.erase(entries_.begin() + index);
}

int TStringList::IndexOf(std::string_view text) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (CompareTextNoCase(entries_[i].text, text) == 0) return static_cast<int>(i);
  }
  return -1;
}

void TStringList::Sort() {
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return CompareTextNoCase(a.text, b.text) < 0;
  });
}

void TStringList::SetSorted(bool sorted) {
  // Entries are sorted only when the flag goes from off to on; switching it off leaves their order
  // as it is.
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

std::string TStringList::Text() const {
  std::string out;
  for (const auto& e : entries_) {
    out += e.text;
    out += "\r\n";
  }
  return out;
}

void TStringList::SetText(std::string_view text) {
  // The text must not be a view into this list's own entries, which are destroyed here before it
  // is read.
  Clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    Add(std::string(text.substr(start, end - start)));
    // CR and a following LF are taken as one line end, so "a\r\n\r\nb" gives a, an empty line and
    // b. A line end at the very end adds no empty entry.
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    start = end;
  }
}

std::vector<std::string> TStringList::ToVector() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.text);
  return out;
}

// Texts are compared here with their case, along with the attached integers and the order; the
// sorted flag does not count.
bool TStringList::operator==(const TStringList& other) const { return entries_ == other.entries_; }

}  // namespace quenstral
