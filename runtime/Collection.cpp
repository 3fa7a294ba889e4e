/*
 * Holds items through owning pointers, giving each its back link and number in Adopt, through
 * which Add also passes, and finds an index by linear search.
 */
#include "runtime/Collection.h"

#include "runtime/Exception.h"

namespace quenstral {

int TCollectionItem::Index() const { return collection_ ? collection_->IndexOf(this) : -1; }

void TCollectionItem::Assign(const TCollectionItem& source) {
  throw EConvertError("Cannot assign a " + source.ClassName() + " to a " + ClassName());
}

std::string TCollectionItem::DisplayName() const { return ClassName(); }

TCollectionItem* TCollection::Add() { return Adopt(factory_()); }

TCollectionItem* TCollection::Adopt(std::unique_ptr<TCollectionItem> item) {
  item->collection_ = this;
  // Numbers are not reused: after three adds, Delete(1) leaves IDs 0 and 2 at indexes 0 and 1.
  item->id_ = next_id_++;
  items_.push_back(std::move(item));
  return items_.back().get();
}

TCollectionItem* TCollection::Items(int index) const {
  if (index < 0 || index >= Count()) {
    throw ERangeError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return items_[static_cast<std::size_t>(index)].get();
}

void TCollection::Delete(int index) {
  // Called for its range check alone, which throws before erase could get a bad iterator.
  Items(index);
  items_.erase(items_.begin() + index);
}

int TCollection::IndexOf(const TCollectionItem* item) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].get() == item) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace quenstral
