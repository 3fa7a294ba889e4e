#pragma once

// The program's locks: a re-entrant lock that the standard guards can hold, and a list of
// borrowed pointers guarded by one.

#include <algorithm>
#include <mutex>
#include <vector>

namespace quenstral {

// A re-entrant lock: the thread that holds it may enter it again and must leave it as often.
// Enter/Leave are the names the framework uses; lock/unlock let std::lock_guard and
// std::scoped_lock hold it.
// Thread safety: any thread.
class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// A list of pointers guarded by a re-entrant lock. Items are borrowed: the list never frees
// them. LockList gives the list itself for a walk under the lock; Add, Remove and Count take
// the lock for their own call. Because the lock is re-entrant, a walk may call Remove (from
// the same thread) on the item it is visiting; walking from the last index down keeps such a
// walk valid.
// Thread safety: any thread; the vector from LockList may be used only until UnlockList.
template <class T>
class TThreadList {
 public:
  TThreadList() = default;
  virtual ~TThreadList() = default;
  TThreadList(const TThreadList&) = delete;
  TThreadList& operator=(const TThreadList&) = delete;

  std::vector<T*>& LockList() {
    lock_.Enter();
    return items_;
  }
  void UnlockList() { lock_.Leave(); }

  void lock() { lock_.Enter(); }
  void unlock() { lock_.Leave(); }

  // Appends the item; an item already in the list is not added again.
  void Add(T* item) {
    std::lock_guard guard(lock_);
    if (std::find(items_.begin(), items_.end(), item) == items_.end()) items_.push_back(item);
  }
  // Removes the item if present.
  void Remove(T* item) {
    std::lock_guard guard(lock_);
    if (auto it = std::find(items_.begin(), items_.end(), item); it != items_.end()) {
      items_.erase(it);
    }
  }
  bool Contains(T* item) {
    std::lock_guard guard(lock_);
    return std::find(items_.begin(), items_.end(), item) != items_.end();
  }
  int Count() {
    std::lock_guard guard(lock_);
    return static_cast<int>(items_.size());
  }
  void Clear() {
    std::lock_guard guard(lock_);
    items_.clear();
  }

 protected:
  // For subclasses that work on the items under the lock they already hold.
  std::vector<T*>& Items() noexcept { return items_; }
  TCriticalSection& Lock() noexcept { return lock_; }

 private:
  TCriticalSection lock_;
  std::vector<T*> items_;
};

}  // namespace quenstral
