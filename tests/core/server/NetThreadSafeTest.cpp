// Threaded suite.
#include "core/server/NetThreadSafe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/Signal.h"

namespace quenstral {
namespace {

// Both calls answer the old value, as a post-increment does: from 0 the increment answers 0 and
// leaves 1, then the decrement answers 1 and leaves 0.
TEST(NetThreadSafe, IntegerAnswersTheValueBeforeTheChange) {
  TNetThreadSafeInteger value;
  EXPECT_EQ(value.IncrementValue(), 0);
  EXPECT_EQ(value.Value(), 1);
  EXPECT_EQ(value.DecrementValue(), 1);
  EXPECT_EQ(value.Value(), 0);
}

TEST(NetThreadSafe, IntegerCountsExactlyUnderConcurrentUse) {
  constexpr int ThreadCount = 4, Rounds = 20000;
  TNetThreadSafeInteger value;
  std::vector<std::thread> threads;
  for (int t = 0; t < ThreadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < Rounds; ++i) {
        // Odd threads add 2 a round and even ones take 1 away. Two of each over 20000 rounds give
        // 80000 - 40000 = 40000, which is ThreadCount / 2 * Rounds; a lost update would shift that
        // total.
        if (t % 2) {
          value.IncrementValue();
          value.IncrementValue();
        } else {
          value.DecrementValue();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(value.Value(), ThreadCount / 2 * Rounds);
}

TEST(NetThreadSafe, CountBelow) {
  int items[3] = {};
  TNetThreadSafeList<int> list;
  for (int& item : items) list.Add(&item);
  struct Case {
    std::int32_t limit;
    // The list holds 3 items and the comparison is strict, so limit 3 answers false and limit 4
    // true. The unsigned reading makes a negative limit a very high one.
    bool below;
  } cases[] = {{3, false}, {4, true}, {0, false}, {-1, true} /* taken as 4294967295 */};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(CountBelow(&list, c.limit), c.below);
  }
  // A null list answers true even for limit 0, though a count of 0 would not be below 0.
  EXPECT_TRUE(CountBelow<int>(nullptr, 0));
}

// An item that leaves its list when it is freed, as a connection context does.
struct Member {
  Member(TNetThreadSafeList<Member>& list, int& frees) : list_(list), frees_(frees) {
    list_.Add(this);
  }
  ~Member() {
    // When an owning list frees its items, this call comes back into that same list while it is
    // being destroyed, so the list has to bear a Remove at that point.
    list_.Remove(this);
    ++frees_;
  }
  TNetThreadSafeList<Member>& list_;
  int& frees_;
};

TEST(NetThreadSafe, OwningListFreesEachItemOnce) {
  int frees = 0;
  {
    TNetThreadSafeList<Member> list;
    list.SetOwnsItems(true);
    for (int i = 0; i < 5; ++i) new Member(list, frees);
    EXPECT_EQ(list.Count(), 5);
  }
  EXPECT_EQ(frees, 5);

  TNetThreadSafeList<Member> borrowing;  // OwnsItems false: frees nothing
  // Declared after the list it joins, so it is destroyed first and its destructor still finds that
  // list alive.
  Member kept(borrowing, frees);
  {
    TNetThreadSafeList<Member> other;
    other.Add(&kept);
  }
  EXPECT_EQ(borrowing.Count(), 1);
}

TEST(NetThreadSafe, ListUnderConcurrentAddRemoveAndWalks) {
  // Adders and removers run against a walker that, under the list's lock, visits from the
  // last item down and removes some items during the walk.
  constexpr int ItemCount = 2000;
  std::vector<int> values(ItemCount * 2);
  TNetThreadSafeList<int> list;
  std::atomic<bool> done{false};
  std::atomic<int> walked{0};
  std::thread walker([&] {
    while (!done) {
      auto& items = list.LockList();
      for (int i = static_cast<int>(items.size()) - 1; i >= 0; --i) {
        // Going down keeps the walk valid: taking out index i leaves the lower indexes, still to
        // be visited, as they were.
        if (*items[i] % 3 == 0) list.Remove(items[i]);  // same thread: the lock admits it
      }
      list.UnlockList();
      ++walked;
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < ItemCount; ++i) {
        // Each worker writes its own half of the vector, and sets the number before Add makes it
        // visible to the walker.
        int* item = &values[w * ItemCount + i];
        *item = i;
        list.Add(item);
        CountBelow(&list, 10);
        // For a multiple of 3 the walker may have been first, so removing an absent item must do
        // no harm.
        list.Remove(item);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_TRUE(testing::WaitUntil([&] { return walked > 0; }));
  done = true;
  // The walker uses the list and the flags by reference, so it has to end before they leave scope.
  walker.join();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace quenstral
