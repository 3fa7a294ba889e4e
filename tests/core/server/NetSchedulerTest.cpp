// Threaded suite.
#include "core/server/NetSchedulerOfThreadDefault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/connection/NetTCPConnection.h"
#include "core/server/NetContext.h"
#include "core/server/NetThread.h"
#include "core/server/NetThreadSafe.h"
#include "system/NetException.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

using testing::TEventLog;
using testing::WaitUntil;

// A task that records its steps and ends after a given number of steps (never, for -1).
class CountingTask : public TNetTask {
 public:
  CountingTask(TNetYarn* yarn, TEventLog& log, int steps, std::atomic<bool>& freed)
      : TNetTask(yarn), log_(log), steps_(steps), freed_(freed) {}
  // Set on the worker's thread and polled by the test, so the flag and the log, both held by
  // reference, must outlive the worker.
  ~CountingTask() override { freed_ = true; }

 protected:
  void TaskSetUp() override { log_.Add("begin " + CurrentThreadName()); }
  bool TaskStep() override {
    // A negative count returns before the log is touched, so an endless task does not flood the
    // log while it spins until it is stopped from outside.
    if (steps_ < 0) return true;
    log_.Add("step");
    // Starting from 2, the first step leaves 1 and goes on, the second leaves 0 and ends the task:
    // two "step" entries. A start of 0 would still record one step, because the count is tested
    // after the entry.
    return --steps_ > 0;
  }
  void TaskTearDown() override { log_.Add("finish"); }

 private:
  TEventLog& log_;
  int steps_;
  std::atomic<bool>& freed_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : threads_before_(LiveThreadCount().Value()) { scheduler_.SetName("Pool"); }

  int LiveYarnCount() { return scheduler_.LiveYarns()->Count(); }
  bool ThreadsBackToStart() {
    return WaitUntil([&] { return LiveThreadCount().Value() == threads_before_; });
  }

  // Must stay declared before scheduler_: members are initialised in this order, so the baseline
  // is read before the scheduler exists.
  int threads_before_;
  TNetSchedulerOfThreadDefault scheduler_;
};

TEST_F(SchedulerTest, ALaunchedWorkerRunsItsTaskUnderTheSchedulerNameAndFreesEverything) {
  TEventLog log;
  std::atomic<bool> freed{false};
  TNetYarn* yarn = scheduler_.ReserveYarn();
  EXPECT_EQ(LiveYarnCount(), 1);
  scheduler_.LaunchYarn(yarn, std::make_unique<CountingTask>(yarn, log, 2, freed));
  // The destructor runs after the tear-down, so once the flag is set the log is complete and can
  // be compared as a whole.
  ASSERT_TRUE(WaitUntil([&] { return freed.load(); }));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"begin Pool User", "step", "step", "finish"}));
  EXPECT_EQ(LiveYarnCount(), 0);
  EXPECT_TRUE(ThreadsBackToStart());
}

// Every worker gets the scheduler's priority, normal included, whatever priority it had when
// it was made (a new thread inherits its maker's, and listeners run raised).
TEST_F(SchedulerTest, EveryWorkerGetsTheSchedulerPriorityNormalIncluded) {
  // Workers start out at tpHighest here, so a scheduler that skipped tpNormal as "nothing to set"
  // would leave them raised and fail the first round.
  scheduler_.SetWorkerThreadClass([](const std::string& name) {
    auto thread = std::make_unique<TNetThreadWithTask>(nullptr, name);
    thread->SetPriority(tpHighest);
    return thread;
  });
  for (TThreadPriority priority : {tpNormal, tpLower}) {
    scheduler_.SetThreadPriority(priority);
    EXPECT_EQ(static_cast<int>(scheduler_.MakeThread()->Priority()), static_cast<int>(priority));
  }
}

TEST_F(SchedulerTest, StoppingAReservedYarnFreesItsNeverStartedWorker) {
  TNetYarn* yarn = scheduler_.ReserveYarn();
  EXPECT_EQ(LiveThreadCount().Value(), threads_before_ + 1);
  scheduler_.StopYarn(yarn);
  EXPECT_EQ(LiveYarnCount(), 0);
  // Checked without waiting: a worker that never ran has no thread to wind down, so it must be
  // gone when StopYarn returns.
  EXPECT_EQ(LiveThreadCount().Value(), threads_before_);
}

TEST_F(SchedulerTest, StopAllYarnsEndsRunningWorkersAndFreesReservedOnes) {
  TEventLog log;
  std::atomic<bool> freed{false};
  TNetYarn* running = scheduler_.ReserveYarn();
  scheduler_.LaunchYarn(running, std::make_unique<CountingTask>(running, log, -1, freed));
  // The yarn is dropped on purpose; StopAllYarns has to find it through the scheduler's own list.
  scheduler_.ReserveYarn();
  // The stop must meet a worker that is already running, otherwise the "finish" expected below
  // might never be recorded.
  ASSERT_TRUE(log.WaitFor("begin Pool User"));
  scheduler_.StopAllYarns();
  EXPECT_EQ(LiveYarnCount(), 0);
  EXPECT_TRUE(WaitUntil([&] { return freed.load(); }));
  EXPECT_TRUE(log.WaitFor("finish"));
  EXPECT_TRUE(ThreadsBackToStart());
}

TEST_F(SchedulerTest, MaxThreadsCountsBeforeTheNewYarnJoins) {
  const struct {
    int max_threads;
    // With a limit of 1, the reservations that find 0 and 1 yarns pass and the one that finds 2 is
    // refused. Zero means no limit, while with a negative limit even an empty list is over it.
    int reservable;  // yarns reserved before the next one is refused (-1: never refused here)
  } cases[] = {{1, 2}, {3, 4}, {0, -1}, {-1, 0}, {-7, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_threads);
    scheduler_.SetMaxThreads(c.max_threads);
    const int tries = c.reservable < 0 ? 6 : c.reservable;
    for (int i = 0; i < tries; ++i) EXPECT_NO_THROW(scheduler_.ReserveYarn());
    if (c.reservable >= 0) {
      try {
        scheduler_.ReserveYarn();
        ADD_FAILURE() << "reserved over the limit";
      } catch (const ENetSchedulerMaxThreadsExceeded& error) {
        EXPECT_STREQ(error.what(), "The maximum number of threads for this scheduler is exceeded.");
      }
    }
    // Reserved yarns stay counted until stopped, so without this the next limit would not start
    // from zero.
    scheduler_.StopAllYarns();
    EXPECT_EQ(LiveYarnCount(), 0);
  }
  EXPECT_TRUE(ThreadsBackToStart());
}

TEST_F(SchedulerTest, MakeYarnWithoutThreadIsRefused) {
  try {
    scheduler_.MakeYarn(nullptr);
    FAIL() << "made a yarn without thread";
  } catch (const ENetException& error) {
    EXPECT_STREQ(error.what(), "Thread must be specified for the scheduler.");
  }
}

TEST(Context, JoinsAndLeavesItsListAndFreesTheConnectionItOwns) {
  TNetThreadSafeList<TNetContext> list;
  auto* connection = new TNetTCPConnection(nullptr);
  struct Watch : TComponent {
    bool gone = false;
    void Notification(TComponent*, TOperation operation) override {
      gone = gone || operation == opRemove;
    }
  } watch;
  // The connection is freed by the context, so its end can only be observed through this
  // notification, not through the pointer.
  connection->FreeNotification(&watch);
  {
    TNetContext context(connection, nullptr, &list);
    EXPECT_TRUE(list.Contains(&context));
    EXPECT_TRUE(context.StepTask()) << "a context without StepCallback steps on";
    int calls = 0;
    context.StepCallback = [&](TNetContext& c) {
      ++calls;
      // The first call gives 1 < 2 and steps on; the second gives 2 < 2 and ends.
      return c.PeerConnection() == connection && calls < 2;
    };
    EXPECT_TRUE(context.StepTask());
    EXPECT_FALSE(context.StepTask());
  }
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(watch.gone);
}

}  // namespace
}  // namespace quenstral
