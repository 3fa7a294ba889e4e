#pragma once

// Values and lists guarded by their own locks, for the state that listeners, workers and a
// stopping server share.

#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/Sync.h"

namespace quenstral {

using TNetCriticalSection = TCriticalSection;

// A value guarded by its own re-entrant lock. EnterLock/LeaveLock (or lock/unlock, for
// std::lock_guard) bracket work on the guarded value.
// Thread safety: any thread.
class TNetThreadSafe {
 public:
  TNetThreadSafe() = default;
  virtual ~TNetThreadSafe() = default;
  TNetThreadSafe(const TNetThreadSafe&) = delete;
  TNetThreadSafe& operator=(const TNetThreadSafe&) = delete;

  void EnterLock() { guard_.Enter(); }
  void LeaveLock() { guard_.Leave(); }
  void lock() { guard_.Enter(); }
  void unlock() { guard_.Leave(); }

 protected:
  TNetCriticalSection& Guard() noexcept { return guard_; }

 private:
  TNetCriticalSection guard_;
};

// An integer counter under a lock; starts at 0.
class TNetThreadSafeInteger : public TNetThreadSafe {
 public:
  // Each answers the value before the change.
  std::int32_t IncrementValue();
  std::int32_t DecrementValue();
  std::int32_t Value();
  void SetValue(std::int32_t value);

 private:
  std::int32_t stored_value_ = 0;
};

// A lock-guarded list of pointers that may own its items (OwnsItems, false at construction):
// then the destructor frees every item still in it.
// Thread safety: any thread (see TThreadList).
template <class T>
class TNetThreadSafeList : public TThreadList<T> {
 public:
  TNetThreadSafeList() = default;
  ~TNetThreadSafeList() override {
    if (owns_items_) FreeAllItems();
  }

  bool OwnsItems() const noexcept { return owns_items_; }
  void SetOwnsItems(bool value) noexcept { owns_items_ = value; }

  // Under the lock: frees every item in index order, then empties the list. The items are
  // taken out first, so an item whose destructor removes itself from the list is freed once.
  void FreeAllItems() {
    std::lock_guard guard(this->Lock());
    std::vector<T*> items;
    items.swap(this->Items());
    for (T* item : items) delete item;
  }

 private:
  bool owns_items_ = false;
};

// Whether a lock-guarded list holds fewer items than the limit, the limit taken as an unsigned
// number (so a negative limit is a huge one). A missing list answers true. The answer may be
// out of date by the time the caller acts on it.
template <class T>
bool CountBelow(TThreadList<T>* list, std::int32_t limit) {
  if (!list) return true;
  return static_cast<std::uint32_t>(list->Count()) < static_cast<std::uint32_t>(limit);
}

}  // namespace quenstral
