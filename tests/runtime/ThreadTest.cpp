// Threaded suite.
#include "runtime/Thread.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <vector>

#include "tests/support/Signal.h"
#include "tests/support/ThreadLimit.h"

namespace quenstral {
namespace {

using testing::TSignal;

// A thread whose body runs a function; records that the body ran and when it was freed.
class FunctionThread : public TThread {
 public:
  FunctionThread(bool createSuspended, std::function<void(FunctionThread&)> body,
                 TSignal* freed = nullptr)
      : TThread(createSuspended), body_(std::move(body)), freed_(freed) {}
  ~FunctionThread() override {
    WaitForBodyEnd();
    if (freed_) freed_->Set();
  }
  using TThread::Terminated;
  std::atomic<bool> ran{false};
  std::atomic<bool> terminate_notice{false};

 protected:
  void Execute() override {
    ran = true;
    if (body_) body_(*this);
  }
  void DoTerminate() override { terminate_notice = true; }

 private:
  std::function<void(FunctionThread&)> body_;
  TSignal* freed_;
};

// First in this file: the child is forked while no other thread of the suite runs.
TEST(Thread, RefusedThreadIsAnErrorOfTheHierarchy) {
  int code = testing::RunWithThreadsRefused([] {
    try {
      FunctionThread thread(true, [](FunctionThread&) {});
      return 1;  // made after all
    } catch (const EOSError& error) {
      return std::string(error.what()).rfind("Thread creation error: ", 0) == 0 ? 0 : 2;
    } catch (...) {
      return 3;
    }
  });
  if (code == testing::NoThreadLimit) GTEST_SKIP() << "cannot limit threads here";
  EXPECT_EQ(code, 0);
}

TEST(Thread, SuspendedThreadRunsOnlyAfterStart) {
  TSignal entered;
  FunctionThread thread(true, [&](FunctionThread&) { entered.Set(); });
  EXPECT_TRUE(thread.Suspended());
  EXPECT_FALSE(entered.WaitFor(std::chrono::milliseconds(50)));
  thread.Start();
  thread.Start();  // a second start does nothing
  ASSERT_TRUE(entered.WaitFor());
  thread.WaitFor();
  EXPECT_FALSE(thread.Suspended());
  EXPECT_TRUE(thread.Finished());
  EXPECT_TRUE(thread.terminate_notice);
}

TEST(Thread, ThreadMadeRunningStartsAfterConstruction) {
  TSignal entered;
  auto* thread = NewStartedThread<FunctionThread>(false, [&](FunctionThread&) { entered.Set(); });
  EXPECT_TRUE(entered.WaitFor());
  thread->WaitFor();
  delete thread;
}

TEST(Thread, FreeingNeverStartedThreadSkipsItsBody) {
  TSignal freed;
  auto* thread = new FunctionThread(
      true, [](FunctionThread&) {}, &freed);
  thread->SetFreeOnTerminate(true);  // its owner may still free it while it has not started
  delete thread;
  EXPECT_TRUE(freed.IsSet());
}

TEST(Thread, FreeingRunningThreadRequestsTheEndAndWaits) {
  TSignal entered;
  std::atomic<bool> left{false};
  {
    FunctionThread thread(true, [&](FunctionThread& self) {
      entered.Set();
      while (!self.Terminated()) std::this_thread::yield();
      left = true;
    });
    thread.Start();
    ASSERT_TRUE(entered.WaitFor());
  }
  EXPECT_TRUE(left);
}

TEST(Thread, TerminatedBeforeStartSkipsTheBody) {
  FunctionThread thread(true, [](FunctionThread&) {});
  thread.Terminate();
  thread.Start();
  thread.WaitFor();
  EXPECT_FALSE(thread.ran);
  EXPECT_TRUE(thread.terminate_notice);
}

TEST(Thread, SelfFreeingThreadFreesItselfAndCannotBeWaitedFor) {
  TSignal release, freed;
  auto* thread = new FunctionThread(
      true, [&](FunctionThread&) { release.WaitFor(); }, &freed);
  thread->SetFreeOnTerminate(true);
  thread->Start();
  EXPECT_THROW(thread->WaitFor(), EThreadError);
  release.Set();
  EXPECT_TRUE(freed.WaitFor());
}

TEST(Thread, ErrorEscapingTheBodyIsKeptNotFatal) {
  FunctionThread thread(true, [](FunctionThread&) { throw std::runtime_error("outside"); });
  thread.Start();
  thread.WaitFor();
  ASSERT_TRUE(thread.FatalException());
  EXPECT_THROW(std::rethrow_exception(thread.FatalException()), std::runtime_error);
}

#ifndef _WIN32
TEST(Thread, NameIsCutToTheSystemLimit) {
  char seen[64] = {};
  std::string recorded;
  FunctionThread thread(true, [&](FunctionThread&) {
    SetCurrentThreadName("NetHTTPProxyServer1Scheduler User");
    pthread_getname_np(pthread_self(), seen, sizeof seen);
    recorded = CurrentThreadName();
  });
  thread.Start();
  thread.WaitFor();
  EXPECT_STREQ(seen, "NetHTTPProxySer");
  EXPECT_EQ(recorded, "NetHTTPProxyServer1Scheduler User");
}

// A new thread starts with the nice value of the thread that makes it: one made by a raised
// thread must still run at its own priority, normal included, i.e. at the process's nice value.
TEST(Thread, NormalPriorityResetsTheRaisedPriorityOfTheMakingThread) {
  const int normal = testing::NiceOfThread(getpid());
  ASSERT_NE(normal, INT_MIN);
  int maker_nice = INT_MIN;
  int made_nice = INT_MIN;
  FunctionThread maker(true, [&](FunctionThread&) {
    maker_nice = testing::NiceOfThread(gettid());
    FunctionThread made(true,
                        [&](FunctionThread&) { made_nice = testing::NiceOfThread(gettid()); });
    made.Start();
    made.WaitFor();
  });
  maker.SetPriority(tpHighest);
  maker.Start();
  maker.WaitFor();
  if (maker_nice == normal) {
    GTEST_SKIP() << "the system keeps a tpHighest thread at nice " << normal
                 << " (raising a thread's priority is refused here, or the process already runs at "
                    "the highest), so there is no raised priority to inherit";
  }
  EXPECT_LT(maker_nice, normal);
  EXPECT_EQ(made_nice, normal);
}

// A running thread's priority set from another thread reaches that thread; a thread it makes
// afterwards starts from the new value, so one that wants tpNormal must still reset it (and one
// made before the change keeps its own).
TEST(Thread, PriorityChangedWhileRunningReachesTheThreadAndWhatItMakes) {
  const int normal = testing::NiceOfThread(getpid());
  ASSERT_NE(normal, INT_MIN);
  TSignal entered, changed;
  int changed_nice = INT_MIN;
  int made_nice = INT_MIN;
  FunctionThread maker(true, [&](FunctionThread&) {
    entered.Set();
    changed.WaitFor();
    changed_nice = testing::NiceOfThread(gettid());
    FunctionThread made(true,
                        [&](FunctionThread&) { made_nice = testing::NiceOfThread(gettid()); });
    made.Start();
    made.WaitFor();
  });
  maker.Start();
  ASSERT_TRUE(entered.WaitFor());
  maker.SetPriority(tpLower);  // lowering is always allowed
  changed.Set();
  maker.WaitFor();
  // The same nice value as a thread that starts at tpLower.
  int started_nice = INT_MIN;
  FunctionThread started(true,
                         [&](FunctionThread&) { started_nice = testing::NiceOfThread(gettid()); });
  started.SetPriority(tpLower);
  started.Start();
  started.WaitFor();
  EXPECT_EQ(changed_nice, started_nice);
  if (normal < 19) {
    EXPECT_GT(changed_nice, normal);
  }
  if (made_nice != normal && geteuid() != 0) {
    GTEST_SKIP() << "a thread may not raise its priority back to normal here";
  }
  EXPECT_EQ(made_nice, normal);
}

// Each thread takes its priority as it starts. The lowering priorities (always allowed) are
// seen by the system in their order: tpNormal at the process's own nice value, each lower
// one lower still (as far as the system's range allows), tpIdle at the lowest there is.
TEST(Thread, PriorityIsAppliedWhenTheThreadStarts) {
  const TThreadPriority priorities[] = {tpNormal, tpLower, tpLowest, tpIdle};
  std::vector<int> nices;
  for (const TThreadPriority priority : priorities) {
    int nice = INT_MIN;
    FunctionThread thread(true, [&](FunctionThread&) { nice = testing::NiceOfThread(gettid()); });
    thread.SetPriority(priority);
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(thread.Priority(), priority);
    nices.push_back(nice);
  }
  const int process = testing::NiceOfThread(getpid());
  EXPECT_EQ(nices[0], process);
  for (std::size_t i = 1; i < nices.size(); ++i) {
    EXPECT_GE(nices[i], nices[i - 1]) << "priority " << i;
    if (nices[i - 1] < 19) {
      EXPECT_GT(nices[i], nices[i - 1]) << "priority " << i;
    }
  }
  EXPECT_EQ(nices.back(), 19);  // the lowest nice value Linux has
}

#else
// The system's name of the calling thread, where it keeps one (looked up as the program does).
std::string SystemNameOfCallingThread() {
  using Call = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto call = reinterpret_cast<Call>(reinterpret_cast<void (*)()>(
      kernel ? GetProcAddress(kernel, "GetThreadDescription") : nullptr));
  if (!call) return "?";
  PWSTR wide = nullptr;
  if (FAILED(call(GetCurrentThread(), &wide)) || !wide) return "?";
  std::string name;
  for (const wchar_t* c = wide; *c; ++c) name.push_back(static_cast<char>(*c));
  LocalFree(wide);
  return name;
}

// Windows keeps the whole name, on the main thread as on the others.
TEST(Thread, NameReachesTheSystemWhole) {
  const std::string name = "NetHTTPProxyServer1Scheduler User";
  std::string seen;
  FunctionThread thread(true, [&](FunctionThread&) {
    SetCurrentThreadName(name);
    seen = SystemNameOfCallingThread();
  });
  thread.Start();
  thread.WaitFor();
  if (seen == "?") GTEST_SKIP() << "this system keeps no thread names";
  EXPECT_EQ(seen, name);
  const std::string before = CurrentThreadName();
  SetCurrentThreadName("Main");
  EXPECT_EQ(SystemNameOfCallingThread(), "Main");
  SetCurrentThreadName(before);
}

// Each priority is the system's thread priority of the same name, whether it is set before
// the start (applied by the thread itself) or while the thread runs.
TEST(Thread, PrioritiesAreTheSystemsThreadPriorities) {
  // clang-format off
  const struct {
    TThreadPriority priority;
    int system;
  } cases[] = {
      {tpIdle, THREAD_PRIORITY_IDLE},       {tpLowest, THREAD_PRIORITY_LOWEST},
      {tpLower, THREAD_PRIORITY_BELOW_NORMAL}, {tpNormal, THREAD_PRIORITY_NORMAL},
      {tpHigher, THREAD_PRIORITY_ABOVE_NORMAL}, {tpHighest, THREAD_PRIORITY_HIGHEST},
      {tpTimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
  };
  // clang-format on
  for (const auto& c : cases) {
    TSignal entered, changed;
    int at_start = 0, after_change = 0;
    FunctionThread thread(true, [&](FunctionThread&) {
      at_start = GetThreadPriority(GetCurrentThread());
      entered.Set();
      changed.WaitFor();
      after_change = GetThreadPriority(GetCurrentThread());
    });
    thread.SetPriority(c.priority);
    thread.Start();
    ASSERT_TRUE(entered.WaitFor());
    // The running thread is moved to the opposite end and must see it at once.
    const TThreadPriority other = c.priority == tpNormal ? tpHighest : tpNormal;
    thread.SetPriority(other);
    changed.Set();
    thread.WaitFor();
    EXPECT_EQ(at_start, c.system) << static_cast<int>(c.priority);
    EXPECT_EQ(after_change, other == tpNormal ? THREAD_PRIORITY_NORMAL : THREAD_PRIORITY_HIGHEST)
        << static_cast<int>(c.priority);
  }
}
#endif

}  // namespace
}  // namespace quenstral
