// Not on Windows: runs the proxy in forked children under lowered process limits (fork, setrlimit).
// Threaded suite.
// Listeners on a machine out of threads or descriptors. Each case runs in a forked child
// (the limits it sets cannot be undone in the test process); the test process itself starts
// no thread, so every fork happens while it has only one.
#include "core/server/NetTCPServer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/connection/NetIOHandler.h"
#include "core/connection/NetTCPConnection.h"
#include "system/NetException.h"
#include "system/NetSocketHandle.h"
#include "system/NetStack.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawSocket.h"
#include "tests/support/ServerHelpers.h"
#include "tests/support/Signal.h"
#include "tests/support/ThreadLimit.h"

// Present when the undefined-behaviour checker of dynamic types is linked in. Its first look
// at an object of a type needs descriptors of its own; with none left it reports a false
// error, so the case that really runs out of descriptors cannot run under it (the listener's
// handling of the shortage is covered with an injected failure in the server suite).
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, unsigned long)
    __attribute__((weak));

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exit codes of the children.
enum Outcome : int {
  Passed = 0,
  NoReport = 10,
  WrongError,
  ServedOverTheLimit,
  NoPause,
  NotServedAfterwards,
  StillActive,
  UnexpectedError,
};

// The reports of a server's listener, with their times.
class Reports {
 public:
  void Add(const Exception& error) {
    std::lock_guard lock(mutex_);
    if (auto* socket_error = dynamic_cast<const ENetSocketError*>(&error)) {
      codes_.push_back(socket_error->ErrorCode());
    } else if (dynamic_cast<const EOSError*>(&error)) {
      codes_.push_back(-1);
    } else {
      codes_.push_back(0);
    }
    times_.push_back(Clock::now());
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(codes_.size());
  }
  std::vector<int> Codes() {
    std::lock_guard lock(mutex_);
    return codes_;
  }
  // From the first report to the last.
  std::chrono::milliseconds Span() {
    std::lock_guard lock(mutex_);
    if (times_.size() < 2) return 0ms;
    return std::chrono::duration_cast<std::chrono::milliseconds>(times_.back() - times_.front());
  }

 private:
  std::mutex mutex_;
  std::vector<int> codes_;
  std::vector<Clock::time_point> times_;
};

// Three reports of one shortage take at least two pauses; without the pause the listener
// would report thousands in that time.
constexpr int ReportsWanted = 3;
constexpr auto TwoPauses = 400ms;

TEST(ListenerShortage, RefusedWorkerThreadIsReportedAndTheListenerPausesAndSurvives) {
  const int code = testing::RunInChild(
      []() -> int {
        if (!testing::LeaveRoot()) return testing::NoThreadLimit;
        Reports reports;
        TNetTCPServer server;
        server.OnExecute = testing::EchoOnce;
        server.OnListenException = [&](TNetListenerThread&, const Exception& error) {
          reports.Add(error);
        };
        TNetSocketHandle* binding = testing::AddLoopbackBinding(*server.Bindings());
        server.SetActive(true);  // the listener exists before threads are refused
        testing::TRawClient client{testing::TRawClient::Unconnected{}};
        if (!testing::RefuseNewThreads()) return testing::NoThreadLimit;
        if (!client.Connect(binding->Port())) return UnexpectedError;

        if (!testing::WaitUntil([&] { return reports.Count() >= ReportsWanted; }, 10s))
          return NoReport;
        for (int c : reports.Codes()) {
          if (c != -1) return WrongError;  // each is the refused thread, as an error of the tree
        }
        if (reports.Span() < TwoPauses) return NoPause;
        if (!client.StaysQuiet(0ms)) return ServedOverTheLimit;
        server.SetActive(false);
        return server.Active() ? StillActive : Passed;
      },
      UnexpectedError);
  if (code == testing::NoThreadLimit) GTEST_SKIP() << "cannot limit threads here";
  EXPECT_EQ(code, Passed);
}

TEST(ListenerShortage, StartWithThreadsRefusedRaisesAndLeavesTheServerInactive) {
  const int code = testing::RunWithThreadsRefused([]() -> int {
    TNetTCPServer server;
    server.OnExecute = testing::EchoOnce;
    TNetSocketHandle* binding = testing::AddLoopbackBinding(*server.Bindings());
    try {
      server.SetActive(true);
      return WrongError;
    } catch (const EOSError&) {
    }
    if (server.Active() || server.Scheduler() != nullptr || binding->SocketAllocated()) {
      return StillActive;
    }
    return Passed;
  });
  if (code == testing::NoThreadLimit) GTEST_SKIP() << "cannot limit threads here";
  EXPECT_EQ(code, Passed);
}

TEST(ListenerShortage, OutOfDescriptorsIsReportedWithPausesAndServedOnceDescriptorsReturn) {
  if (&__ubsan_handle_dynamic_type_cache_miss != nullptr) {
    GTEST_SKIP() << "the dynamic type checker cannot run without descriptors";
  }
  const int code = testing::RunInChild(
      []() -> int {
        Reports reports;
        TNetTCPServer server;
        server.OnExecute = testing::EchoOnce;
        server.OnListenException = [&](TNetListenerThread&, const Exception& error) {
          reports.Add(error);
        };
        TNetSocketHandle* binding = testing::AddLoopbackBinding(*server.Bindings());
        server.SetActive(true);
        testing::TRawClient client{testing::TRawClient::Unconnected{}};

        rlimit saved{};
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return testing::NoThreadLimit;
        const int lowest_free = dup(0);
        if (lowest_free < 0) return testing::NoThreadLimit;
        close(lowest_free);
        rlimit tight{static_cast<rlim_t>(lowest_free), saved.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return testing::NoThreadLimit;
        if (!client.Connect(binding->Port()))
          return UnexpectedError;  // its descriptor exists already

        if (!testing::WaitUntil([&] { return reports.Count() >= ReportsWanted; }, 10s))
          return NoReport;
        for (int c : reports.Codes()) {
          if (c != 10024) return WrongError;
        }
        if (reports.Span() < TwoPauses) return NoPause;

        if (setrlimit(RLIMIT_NOFILE, &saved) != 0) return UnexpectedError;
        if (!client.Send("back\r\n") || client.Read(1, 5s).empty()) return NotServedAfterwards;
        server.SetActive(false);
        return server.Active() ? StillActive : Passed;
      },
      UnexpectedError);
  if (code == testing::NoThreadLimit) GTEST_SKIP() << "cannot limit descriptors here";
  EXPECT_EQ(code, Passed);
}

}  // namespace
}  // namespace quenstral
