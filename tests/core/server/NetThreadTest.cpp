// Threaded suite.
#include "core/server/NetThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "system/NetException.h"
#include "tests/support/Signal.h"
#include "tests/support/ThreadLimit.h"

namespace quenstral {
namespace {

using testing::TEventLog;
using testing::TSignal;

// What a recorded task does at each step.
enum class Act { Continue, Finish, Raise, RaiseOutside };

// A task that records its steps and its end; scripted per test.
class ScriptedTask : public TNetTask {
 public:
  ScriptedTask(TEventLog& log, std::vector<Act> steps, bool failSetUp = false)
      : TNetTask(nullptr), log_(log), steps_(std::move(steps)), fail_set_up_(failSetUp) {}
  ~ScriptedTask() override { log_.Add("task freed"); }

 protected:
  void TaskSetUp() override {
    log_.Add("set up as " + CurrentThreadName());
    // Set-up is recorded before it fails, so a log with this entry but no "tear down" shows that a
    // failed set-up is not torn down.
    if (fail_set_up_) throw ENetConnClosedGracefully();
  }
  bool TaskStep() override {
    // A script that has run out counts as Finish, so an empty one gives a single step and then
    // ends the run.
    Act act = next_ < steps_.size() ? steps_[next_++] : Act::Finish;
    log_.Add("step");
    switch (act) {
      case Act::Continue:
        return true;
      case Act::Finish:
        return false;
      case Act::Raise:
        throw ENetConnClosedGracefully();
      case Act::RaiseOutside:
        // This type does not derive from Exception, so OnException is not told of it: the expected
        // events hold no "error" entry, yet tear-down and both frees still take place.
        throw std::bad_alloc();
    }
    return false;
  }
  void TaskTearDown() override { log_.Add("tear down"); }

 private:
  TEventLog& log_;
  std::vector<Act> steps_;
  std::size_t next_ = 0;
  bool fail_set_up_;
};

class RecordedYarn : public TNetYarn {
 public:
  explicit RecordedYarn(TEventLog& log) : log_(log) {}
  ~RecordedYarn() override { log_.Add("yarn freed"); }

 private:
  TEventLog& log_;
};

// A self-freeing worker made as the scheduler makes one: suspended, yarn attached, task set
// just before it starts.
TNetThreadWithTask* StartWorker(TEventLog& log, std::unique_ptr<TNetTask> task,
                                const std::string& name = "Server1Scheduler User") {
  // Everything is attached before StartRunning, because from then on the worker may finish and
  // delete itself at once. The log is held by reference in the yarn, the task and the handler, so
  // a caller has to wait for "task freed" before its log leaves scope.
  auto* worker = new TNetThreadWithTask(nullptr, name);
  worker->SetFreeOnTerminate(true);
  worker->SetThreadYarn(std::make_unique<RecordedYarn>(log));
  worker->OnException = [&log](TNetThread&, const Exception& error) {
    log.Add(std::string("error ") + error.what());
  };
  worker->SetAssignedTask(std::move(task));
  worker->StartRunning();
  // The pointer is good only as long as the worker is known to be alive. With a short script it
  // may already dangle here, so callers with such scripts ignore it.
  return worker;
}

// First in this file: the child is forked while no other thread of the suite runs.
TEST(NetThread, RefusedWorkerIsAnErrorOfTheHierarchy) {
  // The outcome travels as a number, since a failed expectation in a forked child would not reach
  // this process: 0 is the right error with the live count restored, 1 means the worker was made
  // after all, 2 a live count left changed, 3 an error of another type.
  int code = testing::RunWithThreadsRefused([] {
    int liveBefore = LiveThreadCount().Value();
    try {
      TNetThreadWithTask worker(nullptr, "Refused");
      return 1;
    } catch (const Exception&) {
      return LiveThreadCount().Value() == liveBefore ? 0 : 2;
    } catch (...) {
      return 3;
    }
  });
  if (code == testing::NoThreadLimit) GTEST_SKIP() << "cannot limit threads here";
  EXPECT_EQ(code, 0);
}

TEST(NetThread, MainThreadIsAnnouncedAtStartUp) { EXPECT_EQ(CurrentThreadName(), "Main"); }

TEST(NetThread, WorkerLifeCycles) {
  struct Case {
    const char* what;
    std::vector<Act> steps;
    bool failSetUp;
    std::vector<std::string> expected;
  };
  // The name in this entry is read on the worker itself, so it also shows that the thread took its
  // name before set-up began.
  const std::string setUp = "set up as Server1Scheduler User";
  // clang-format off
  const Case cases[] = {
      {"step answers false at once", {Act::Finish}, false,
       {setUp, "step", "tear down", "yarn freed", "task freed"}},
      {"steps until false", {Act::Continue, Act::Continue, Act::Finish}, false,
       {setUp, "step", "step", "step", "tear down", "yarn freed", "task freed"}},
      {"first step raises", {Act::Raise}, false,
       {setUp, "step", "tear down", "yarn freed", "error Connection Closed Gracefully.",
        "task freed"}},
      {"set-up raises: no tear-down", {}, true,
       {setUp, "yarn freed", "error Connection Closed Gracefully.", "task freed"}},
      {"error outside the hierarchy still ends the run", {Act::RaiseOutside}, false,
       {setUp, "step", "tear down", "yarn freed", "task freed"}},
  };
  // clang-format on
  // Threads of earlier tests that free themselves may still be on their way out.
  ASSERT_TRUE(testing::WaitUntil([] { return LiveThreadCount().Value() == 0; }));
  // The expected lists fix the order of the end: tear-down, yarn, then the error report if there
  // is one, and the task last. The error is thus reported after the yarn is gone but while the
  // task still exists.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TEventLog log;
    StartWorker(log, std::make_unique<ScriptedTask>(log, c.steps, c.failSetUp));
    // This is the last entry in each expected list, so once it is there the log can be compared
    // whole.
    ASSERT_TRUE(log.WaitFor("task freed"));
    EXPECT_EQ(log.Events(), c.expected);
    // The live count may fall a little after the task is freed, so it is waited for instead of
    // read once.
    EXPECT_TRUE(testing::WaitUntil([] { return LiveThreadCount().Value() == 0; }));
  }
}

TEST(NetThread, UnnamedThreadAnnouncesItselfAsUnknown) {
  TEventLog log;
  StartWorker(log, std::make_unique<ScriptedTask>(log, std::vector<Act>{}), "");
  ASSERT_TRUE(log.WaitFor("task freed"));
  EXPECT_EQ(log.Events().front(), "set up as NetThread (unknown)");
}

// A thread whose steps wait to be let go, so the test controls where it stands.
class GatedThread : public TNetThread {
 public:
  explicit GatedThread(TEventLog& log) : TNetThread(true, true, "Gated"), log_(log) {}
  // The wait belongs in this class: by the time the base destructor runs, the signal, the counters
  // and the overrides used by the body are already gone.
  ~GatedThread() override { WaitForBodyEnd(); }
  TSignal stepping;
  // The counters are atomic because the thread writes them while the test reads them.
  std::atomic<int> steps{0};
  std::atomic<int> tear_downs{0};
  std::atomic<int> absorbed{0};
  bool absorb_errors = false;

 protected:
  void SetUpRun() override { log_.Add("set up"); }
  void RunStep() override {
    // The count goes up before the throw, so n is 1 and 2 for the two failing steps and 3 for the
    // first that passes.
    int n = ++steps;
    stepping.Set();
    if (absorb_errors && n <= 2) throw ENetConnClosedGracefully();
    std::this_thread::yield();
  }
  void TearDownRun() override { ++tear_downs; }
  // Answering true tells the run loop to carry on after the error.
  bool AbsorbRunException(const Exception&) override {
    ++absorbed;
    return true;
  }

 private:
  TEventLog& log_;
};

TEST(NetThread, StopRunningEndsTheRunOnceAndTwiceDoesNothingMore) {
  TEventLog log;
  GatedThread thread(log);
  EXPECT_TRUE(thread.IsStopped());  // made suspended
  thread.StartRunning();
  // Waiting for a step proves that the loop was entered, so the stop below meets a running thread
  // and not one still starting.
  ASSERT_TRUE(thread.stepping.WaitFor());
  EXPECT_FALSE(thread.IsStopped());
  thread.StopRunning();
  thread.StopRunning();
  // StopRunning is not relied on to wait; after this call the tear-down count is final.
  thread.WaitFor();
  EXPECT_TRUE(thread.IsStopped());
  EXPECT_EQ(thread.tear_downs, 1);
  EXPECT_EQ(log.Events(), std::vector<std::string>{"set up"});
}

TEST(NetThread, StartAfterTerminationRequestEndsWithoutALoop) {
  TEventLog log;
  GatedThread thread(log);
  // The request is made while the thread is still suspended, so the loop finds it before set-up:
  // no steps and an empty log.
  thread.RequestTermination();
  thread.StartRunning();
  EXPECT_TRUE(thread.IsStopped());
  thread.WaitFor();
  EXPECT_EQ(thread.steps, 0);
  EXPECT_TRUE(log.Events().empty());
}

TEST(NetThread, AbsorbedStepErrorsLetTheRunGoOn) {
  TEventLog log;
  GatedThread thread(log);
  thread.absorb_errors = true;
  thread.StartRunning();
  // A third step can be reached only if the run outlived the errors of the first two, which gives
  // the count of 2 absorbed errors below.
  ASSERT_TRUE(testing::WaitUntil([&] { return thread.steps >= 3; }));
  thread.TerminateAndWaitFor();
  EXPECT_EQ(thread.absorbed, 2);
  EXPECT_EQ(thread.tear_downs, 1);
}

TEST(NetThread, TerminateAndWaitForOnSuspendedThreadReturns) {
  TEventLog log;
  GatedThread thread(log);
  // A thread that was not started has no run to wait for, yet this call must still return and
  // leave it finished.
  thread.TerminateAndWaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(thread.steps, 0);
}

TEST(NetThread, TerminateAndWaitForRefusesSelfFreeingThread) {
  TEventLog log;
  auto* worker = new TNetThreadWithTask(std::make_unique<ScriptedTask>(log, std::vector<Act>{}));
  worker->SetFreeOnTerminate(true);
  // A self-freeing thread could be gone before the wait ended, so the call is refused. It throws
  // before changing the state: the worker stays suspended and unterminated, and can still be
  // deleted by hand.
  EXPECT_THROW(worker->TerminateAndWaitFor(), ENetThreadTerminateAndWaitFor);
  EXPECT_TRUE(worker->Suspended());
  EXPECT_FALSE(worker->Terminated());
  delete worker;  // never started: its owner may still free it
}

TEST(NetThread, FreeingAReservedWorkerFreesYarnAndTaskWithoutRunning) {
  TEventLog log;
  // The exact counts of 1 and 0 below hold only if no worker of an earlier test is still ending.
  ASSERT_TRUE(testing::WaitUntil([] { return LiveThreadCount().Value() == 0; }));
  auto* worker = new TNetThreadWithTask(std::make_unique<ScriptedTask>(log, std::vector<Act>{}));
  worker->SetFreeOnTerminate(true);
  worker->SetThreadYarn(std::make_unique<RecordedYarn>(log));
  EXPECT_EQ(LiveThreadCount().Value(), 1);
  delete worker;
  // Deletion is finished when delete returns, so the log is read without waiting. There is no
  // set-up or tear-down entry, and the yarn still goes before the task.
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"yarn freed", "task freed"}));
  EXPECT_EQ(LiveThreadCount().Value(), 0);
}

// A task that steps until its thread is stopped, recording only its set-up and tear-down.
class EndlessTask : public TNetTask {
 public:
  EndlessTask(TEventLog& log, std::atomic<int>& stepping)
      : TNetTask(nullptr), log_(log), stepping_(stepping) {}
  ~EndlessTask() override { log_.Add("task freed"); }

 protected:
  void TaskSetUp() override { log_.Add("set up"); }
  bool TaskStep() override {
    // Each task counts itself once, so a total of 16 means 16 different workers are stepping.
    // Counting steps instead would let one quick worker reach 16 alone. The flag needs no atomic,
    // as it is used only by the task's own thread.
    if (!counted_) {
      counted_ = true;
      ++stepping_;
    }
    std::this_thread::yield();
    return true;
  }
  void TaskTearDown() override { log_.Add("tear down"); }

 private:
  TEventLog& log_;
  std::atomic<int>& stepping_;
  bool counted_ = false;
};

TEST(NetThread, StoppingManyWorkersMidStep) {
  // As a server stop does: workers stepping without end are stopped from another thread; each
  // tears down once and frees itself. Self-freeing workers stay alive until stopped, so the
  // pointers stay good until StopRunning has been called on each.
  constexpr int WorkerCount = 16;
  // The tasks and yarns refer to the log and the counter, so both must outlive the workers; the
  // wait for 16 "task freed" entries ensures this.
  TEventLog log;
  std::atomic<int> stepping{0};
  std::vector<TNetThreadWithTask*> workers;
  for (int i = 0; i < WorkerCount; ++i) {
    workers.push_back(StartWorker(log, std::make_unique<EndlessTask>(log, stepping)));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return stepping == WorkerCount; }));
  for (auto* worker : workers) worker->StopRunning();
  // With the task freed last, 16 such entries mean that the tear-down and yarn entries of the
  // workers are in the log too.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto events = log.Events();
    return std::count(events.begin(), events.end(), "task freed") == WorkerCount;
  }));
  auto events = log.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "tear down"), WorkerCount);
  EXPECT_EQ(std::count(events.begin(), events.end(), "yarn freed"), WorkerCount);
}

TEST(NetThread, WorkerStoppedBeforeItsRunBeganEndsWithoutSetUp) {
  // A stop that lands between StartRunning and the first pass of the run loop: the thread
  // ends at once; its yarn and task are still freed.
  TEventLog log;
  auto* worker = new TNetThreadWithTask(std::make_unique<ScriptedTask>(log, std::vector<Act>{}));
  worker->SetFreeOnTerminate(true);
  worker->SetThreadYarn(std::make_unique<RecordedYarn>(log));
  // Asking before the start gives the same outcome on every run, where a real race would hit the
  // gap only now and then.
  worker->RequestTermination();
  worker->StartRunning();
  ASSERT_TRUE(log.WaitFor("task freed"));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"yarn freed", "task freed"}));
}

TEST(NetTask, AttachedDataIsFreedWithTheTaskOnce) {
  struct Data : TObject {
    explicit Data(int& frees) : frees_(frees) {}
    ~Data() override { ++frees_; }
    int& frees_;
  };
  struct Task : TNetTask {
    using TNetTask::TNetTask;
    bool TaskStep() override { return false; }
  };
  int frees = 0;
  {
    Task task(nullptr);
    task.SetAttachedData(std::make_unique<Data>(frees));
  }
  EXPECT_EQ(frees, 1);
  { Task without(nullptr); }
  // A task without attached data must be freed without trouble, and the count stays at 1.
  EXPECT_EQ(frees, 1);
}

}  // namespace
}  // namespace quenstral
