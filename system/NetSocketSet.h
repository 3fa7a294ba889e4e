#pragma once

// What the platforms' socket lists share: the fixed set of sockets a readiness wait takes,
// kept under the list's lock and copied for each wait.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "system/NetException.h"
#include "system/NetGlobal.h"
#include "system/NetStack.h"

namespace quenstral {

// A socket list's sockets as the platform's wait takes them: a 32-bit count, then
// SocketListCapacity slots of the platform's socket type (on Windows the layout of a select
// set, so that a copy goes to select as it stands).
template <class Slot>
struct TNetSocketSet {
  std::uint32_t Count = 0;
  std::array<Slot, SocketListCapacity> Slots{};
};

// The bookkeeping that every platform's socket list carries over its set: adding, removing,
// finding and copying sockets under the list's lock, and the copies a wait runs on. The
// platform's list derives from it (List names that class, Slot its slot type) and brings the
// wait itself: one wait over up to three sets, after which each set holds only its ready
// sockets. A socket and its slot convert by value; -1 stays the invalid socket.
// Thread safety: every operation holds ListLock while it touches the set; waits run on copies
// made on the waiting thread's stack, so the lock is not held while waiting.
template <class List, class Slot>
class TNetSocketSetList : public TNetSocketList {
 public:
  using SocketSet = TNetSocketSet<Slot>;
  using SetWait = bool (*)(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet,
                           int timeout);

  RawSocket SocketAt(int index) override;
  void AddSocket(RawSocket socket) override;
  std::unique_ptr<TNetSocketList> CloneList() override;
  int SocketCount() override;
  void RemoveSocket(RawSocket socket) override;
  void ClearSockets() override;
  bool ContainsSocket(RawSocket socket) override;

 protected:
  SocketSet CopySet();
  void StoreSet(const SocketSet& set);

  // WaitReadable, WaitReadableList and WaitForSets over the platform's wait.
  template <SetWait Wait>
  bool WaitReadableOn(int timeout);
  template <SetWait Wait>
  bool WaitReadableListOn(std::unique_ptr<TNetSocketList>& result, int timeout);
  template <SetWait Wait>
  static bool WaitForSetsOn(TNetSocketList* readList, TNetSocketList* writeList,
                            TNetSocketList* errorList, int timeout);

  static Slot SlotOf(RawSocket socket) {
    return static_cast<Slot>(static_cast<std::intptr_t>(socket));
  }
  static RawSocket SocketOf(Slot slot) { return static_cast<RawSocket>(slot); }

  SocketSet set_;

 private:
  // The sockets of any list as a set, and a set as any list's sockets: a list of this
  // platform's class by a copy of its set, another one socket by socket.
  static SocketSet SetOf(TNetSocketList& list);
  static void StoreInto(TNetSocketList& list, const SocketSet& set);
};

template <class List, class Slot>
typename TNetSocketSetList<List, Slot>::SocketSet TNetSocketSetList<List, Slot>::CopySet() {
  std::lock_guard<std::recursive_mutex> guard(list_lock_);
  return set_;
}

template <class List, class Slot>
void TNetSocketSetList<List, Slot>::StoreSet(const SocketSet& set) {
  std::lock_guard<std::recursive_mutex> guard(list_lock_);
  set_ = set;
}

template <class List, class Slot>
RawSocket TNetSocketSetList<List, Slot>::SocketAt(int index) {
  std::lock_guard<std::recursive_mutex> guard(list_lock_);
  if (index < 0 || static_cast<std::uint32_t>(index) >= set_.Count) {
    throw ENetStackSetSizeExceeded();
  }
  return SocketOf(set_.Slots[static_cast<std::size_t>(index)]);
}

template <class List, class Slot>
void TNetSocketSetList<List, Slot>::AddSocket(RawSocket socket) {
  std::lock_guard<std::recursive_mutex> guard(list_lock_);
  if (set_.Count >= SocketListCapacity) throw ENetStackSetSizeExceeded();
  set_.Slots[set_.Count++] = SlotOf(socket);
}

template <class List, class Slot>
std::unique_ptr<TNetSocketList> TNetSocketSetList<List, Slot>::CloneList() {
  auto clone = std::make_unique<List>();
  clone->set_ = CopySet();
  return clone;
}

template <class List, class Slot>
int TNetSocketSetList<List, Slot>::SocketCount() {
  std::lock_guard<std::recursive_mutex> guard(list_lock_);
  return static_cast<int>(set_.Count);
}

template <class List, class Slot>
void TNetSocketSetList<List, Slot>::RemoveSocket(RawSocket socket) {
  std::lock_guard<std::recursive_mutex> guard(list_lock_);
  const Slot wanted = SlotOf(socket);
  for (std::uint32_t i = 0; i < set_.Count; ++i) {
    if (set_.Slots[i] == wanted) {
      set_.Slots[i] = set_.Slots[set_.Count - 1];
      set_.Slots[--set_.Count] = Slot{};
      return;
    }
  }
}

template <class List, class Slot>
void TNetSocketSetList<List, Slot>::ClearSockets() {
  std::lock_guard<std::recursive_mutex> guard(list_lock_);
  set_.Count = 0;
}

template <class List, class Slot>
bool TNetSocketSetList<List, Slot>::ContainsSocket(RawSocket socket) {
  std::lock_guard<std::recursive_mutex> guard(list_lock_);
  const Slot wanted = SlotOf(socket);
  for (std::uint32_t i = 0; i < set_.Count; ++i) {
    if (set_.Slots[i] == wanted) return true;
  }
  return false;
}

template <class List, class Slot>
typename TNetSocketSetList<List, Slot>::SocketSet TNetSocketSetList<List, Slot>::SetOf(
    TNetSocketList& list) {
  if (auto* own = dynamic_cast<List*>(&list)) return own->CopySet();
  SocketSet set;
  std::lock_guard<std::recursive_mutex> guard(list.ListLock());
  for (int k = 0; k < list.SocketCount(); ++k) set.Slots[set.Count++] = SlotOf(list.SocketAt(k));
  return set;
}

template <class List, class Slot>
void TNetSocketSetList<List, Slot>::StoreInto(TNetSocketList& list, const SocketSet& set) {
  if (auto* own = dynamic_cast<List*>(&list)) {
    own->StoreSet(set);
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(list.ListLock());
  list.ClearSockets();
  for (std::uint32_t k = 0; k < set.Count; ++k) list.AddSocket(SocketOf(set.Slots[k]));
}

template <class List, class Slot>
template <typename TNetSocketSetList<List, Slot>::SetWait Wait>
bool TNetSocketSetList<List, Slot>::WaitReadableOn(int timeout) {
  SocketSet set = CopySet();
  return Wait(&set, nullptr, nullptr, timeout) && set.Count > 0;
}

template <class List, class Slot>
template <typename TNetSocketSetList<List, Slot>::SetWait Wait>
bool TNetSocketSetList<List, Slot>::WaitReadableListOn(std::unique_ptr<TNetSocketList>& result,
                                                       int timeout) {
  SocketSet set = CopySet();
  if (!Wait(&set, nullptr, nullptr, timeout)) return false;
  if (!result) result = NewSocketList();
  StoreInto(*result, set);
  return true;
}

template <class List, class Slot>
template <typename TNetSocketSetList<List, Slot>::SetWait Wait>
bool TNetSocketSetList<List, Slot>::WaitForSetsOn(TNetSocketList* readList,
                                                  TNetSocketList* writeList,
                                                  TNetSocketList* errorList, int timeout) {
  TNetSocketList* lists[3] = {readList, writeList, errorList};
  SocketSet sets[3];
  for (int i = 0; i < 3; ++i) {
    if (lists[i]) sets[i] = SetOf(*lists[i]);
  }
  const bool ready = Wait(readList ? &sets[0] : nullptr, writeList ? &sets[1] : nullptr,
                          errorList ? &sets[2] : nullptr, timeout);
  for (int i = 0; i < 3; ++i) {
    if (lists[i]) StoreInto(*lists[i], sets[i]);
  }
  return ready;
}

}  // namespace quenstral
