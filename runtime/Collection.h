#pragma once

// Owned, ordered lists of numbered items: the base of reply tables, command-handler lists and
// a server's socket bindings.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenstral {

class TCollection;

// An entry of an ordered owned collection. It may also stand alone (no collection). Items get
// an ID, numbered from 0 per collection in the order they were added.
class TCollectionItem {
 public:
  TCollectionItem() = default;
  virtual ~TCollectionItem() = default;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  TCollection* Collection() const noexcept { return collection_; }
  int ID() const noexcept { return id_; }
  // Position in the collection; -1 when standalone.
  int Index() const;

  // Copies another item's content into this one. Base: raises EConvertError
  // "Cannot assign a <source> to a <this>".
  virtual void Assign(const TCollectionItem& source);
  virtual std::string DisplayName() const;
  virtual std::string ClassName() const { return "TCollectionItem"; }

 private:
  friend class TCollection;
  TCollection* collection_ = nullptr;
  int id_ = -1;
};

// An ordered collection that owns its items and makes new ones with its item factory.
class TCollection {
 public:
  using ItemFactory = std::function<std::unique_ptr<TCollectionItem>()>;

  explicit TCollection(ItemFactory factory) : factory_(std::move(factory)) {}
  virtual ~TCollection() = default;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  // Makes a new item with the factory and appends it.
  TCollectionItem* Add();
  // Appends an item made elsewhere.
  TCollectionItem* Adopt(std::unique_ptr<TCollectionItem> item);
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  // Raises ERangeError "List index out of bounds (%d)" for a bad index.
  TCollectionItem* Items(int index) const;
  void Delete(int index);
  void Clear() noexcept { items_.clear(); }
  int IndexOf(const TCollectionItem* item) const;

 private:
  ItemFactory factory_;
  std::vector<std::unique_ptr<TCollectionItem>> items_;
  int next_id_ = 0;
};

// A collection that knows the component holding it.
class TOwnedCollection : public TCollection {
 public:
  TOwnedCollection(void* owner, ItemFactory factory)
      : TCollection(std::move(factory)), owner_(owner) {}
  void* Owner() const noexcept { return owner_; }

 private:
  void* owner_;
};

}  // namespace quenstral
