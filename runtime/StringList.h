#pragma once

// The ordered list of texts (each with an attached integer) in which the layers keep lines:
// header blocks, reply texts, command parameters.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenstral {

// An ordered list of texts, duplicates kept, with an integer (or a pointer, as an integer)
// attached to each entry. Sorting and IndexOf fold ASCII letters only. A bad index raises
// EStringListError "List index out of bounds (%d)".
class TStringList {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines);
  virtual ~TStringList() = default;

  TStringList(const TStringList&) = default;
  TStringList& operator=(const TStringList&) = default;
  TStringList(TStringList&&) noexcept = default;
  TStringList& operator=(TStringList&&) noexcept = default;

  int Count() const noexcept { return static_cast<int>(entries_.size()); }
  bool Empty() const noexcept { return entries_.empty(); }

  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  void SetStrings(int index, std::string text);
  std::intptr_t Objects(int index) const;
  void SetObjects(int index, std::intptr_t object);

  int Add(std::string text) { return AddObject(std::move(text), 0); }
  int AddObject(std::string text, std::intptr_t object);
  void AddStrings(const TStringList& other);
  void Insert(int index, std::string text, std::intptr_t object = 0);
  void Delete(int index);
  void Clear() noexcept { entries_.clear(); }
  // Copies the texts and attached values of another list, replacing this list's.
  void Assign(const TStringList& other) { entries_ = other.entries_; }

  // Index of the first entry equal to the text, ignoring case; -1 when absent.
  int IndexOf(std::string_view text) const;

  // Sorts ascending, ignoring case; stable, so equal texts keep their order.
  void Sort();
  bool Sorted() const noexcept { return sorted_; }
  // A sorted list keeps itself sorted: Add inserts at the sorted place.
  void SetSorted(bool sorted);

  // The entries, each followed by CR LF.
  std::string Text() const;
  // Replaces the entries by the text's lines, split at CR LF, LF or a lone CR.
  void SetText(std::string_view text);

  // The texts in order, for range-for loops.
  std::vector<std::string> ToVector() const;

  bool operator==(const TStringList& other) const;

 private:
  struct Entry {
    std::string text;
    std::intptr_t object = 0;
    bool operator==(const Entry&) const = default;
  };
  void CheckIndex(int index) const;

  std::vector<Entry> entries_;
  bool sorted_ = false;
};

}  // namespace quenstral
