// Not on Windows: needs the Linux-only reliability fixtures (/proc, setrlimit, fork).
// Threaded suite.
// The HTTP proxy on a machine out of descriptors and out of threads. Each case runs in a
// forked child, since the limits it sets cannot be undone in the test process (which starts
// no thread itself, so every fork happens while it has only one): while the shortage holds
// nothing crashes, clients are answered or closed, and the process does not spin (its CPU
// time stays a small part of the time that passes); once the shortage ends, service resumes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "proxy/NetHTTPProxyServer.h"
#include "runtime/Exception.h"
#include "tests/support/ConcurrentOrigin.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/Reliability.h"
#include "tests/support/Signal.h"
#include "tests/support/ThreadLimit.h"

// Present when the undefined-behaviour checker of dynamic types is linked in: its first look
// at a type needs descriptors of its own, so with none left it reports a false error.
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, unsigned long)
    __attribute__((weak));

namespace quenstral {
namespace {

using namespace std::chrono_literals;

enum Outcome : int {
  Passed = 0,
  NoShortage = 10,
  NoReport,
  ServedDuringShortage,
  Spinning,
  RelayNotClosed,
  NotServedAfterwards,
  UnexpectedError,
  Skipped = testing::NoThreadLimit,
};

// CPU time of the process over a time in which it should only wait, as a part of it.
double CpuShareWhileWaiting(std::chrono::milliseconds time) {
  const double before = testing::ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(time);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (testing::ProcessCpuSeconds() - before) / wall;
}

constexpr double MostCpuShare = 0.25;  // a spinning listener would take about 1.0

TEST(ProxyShortage, OutOfDescriptorsNothingBreaksAndServiceResumes) {
  if (__ubsan_handle_dynamic_type_cache_miss != nullptr) {
    GTEST_SKIP() << "the dynamic type checker needs descriptors of its own";
  }
  const int code = testing::RunInChild(
      []() -> int {
        std::atomic<int> reports{0};
        testing::TConcurrentOrigin origin(testing::SmallAnswer);
        testing::TProxyUnderTest proxy([&](TNetHTTPProxyServer& server) {
          server.OnListenException = [&](TNetListenerThread&, const Exception&) { ++reports; };
        });
        // A relay client accepted before the shortage, and clients to connect during it.
        testing::TRawClient relay{testing::TRawClient::Unconnected{}};
        if (!relay.Connect(proxy.Port())) return UnexpectedError;
        if (!testing::WaitUntil([&] { return proxy.LiveConnections() == 1; }, 5s))
          return UnexpectedError;
        std::vector<std::unique_ptr<testing::TRawClient>> waiting;
        for (int i = 0; i < 4; ++i)
          waiting.push_back(
              std::make_unique<testing::TRawClient>(testing::TRawClient::Unconnected{}));
        testing::TRawClient later{testing::TRawClient::Unconnected{}};

        // Every descriptor taken: the limit at the highest one in use, the holes below filled.
        int highest = 0;
        for (int fd = 0; fd < 65536; ++fd) {
          if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        }
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const rlimit saved = limit;
        limit.rlim_cur = static_cast<rlim_t>(highest + 1);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Skipped;
        std::vector<int> fillers;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        if (::socket(AF_INET, SOCK_STREAM, 0) >= 0) return NoShortage;

        // The relay cannot open its origin connection: the client is closed without an answer.
        relay.Send(testing::GetRequest(origin.Authority(), "/none"));
        if (!relay.ReadAll(10s).empty() || !relay.Closed()) return RelayNotClosed;
        // Its descriptor in the proxy is free again: taken back.
        if (!testing::WaitUntil([&] { return proxy.LiveConnections() == 0; }, 5s))
          return UnexpectedError;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        for (auto& client : waiting) {
          if (!client->Connect(proxy.Port()) || !client->Send("HEAD / HTTP/1.0\r\n\r\n"))
            return UnexpectedError;
        }
        if (!testing::WaitUntil([&] { return reports.load() >= 1; }, 10s)) return NoReport;
        const double share = CpuShareWhileWaiting(1500ms);
        std::printf("RELIABILITY descriptor_shortage_cpu_ms_per_s %d\n",
                    static_cast<int>(1000 * share));
        if (share > MostCpuShare) return Spinning;
        for (auto& client : waiting) {
          if (!client->StaysQuiet(0ms)) return ServedDuringShortage;
        }

        // The shortage ends: the waiting clients are answered, a relay works again.
        for (int fd : fillers) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        for (auto& client : waiting) {
          if (client->ReadAll(10s) != "200 Ok\r\n") return NotServedAfterwards;
        }
        if (!later.Connect(proxy.Port())) return NotServedAfterwards;
        later.Send(testing::GetRequest(origin.Authority(), "/again"));
        if (later.ReadAll(10s) != "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello")
          return NotServedAfterwards;
        std::printf("RELIABILITY descriptor_shortage_reports %d\n", reports.load());
        return Passed;
      },
      UnexpectedError);
  if (code == Skipped) GTEST_SKIP() << "no descriptor limit could be set here";
  EXPECT_EQ(code, Passed);
}

TEST(ProxyShortage, ThreadsRefusedNothingBreaksAndServiceResumes) {
  const int code = testing::RunInChild(
      []() -> int {
        if (!testing::LeaveRoot()) return Skipped;
        std::atomic<int> reports{0};
        std::atomic<int> refused{0};
        testing::TProxyUnderTest proxy([&](TNetHTTPProxyServer& server) {
          server.OnListenException = [&](TNetListenerThread&, const Exception& error) {
            ++reports;
            if (dynamic_cast<const EOSError*>(&error)) ++refused;
          };
        });
        std::vector<std::unique_ptr<testing::TRawClient>> waiting;
        for (int i = 0; i < 4; ++i)
          waiting.push_back(
              std::make_unique<testing::TRawClient>(testing::TRawClient::Unconnected{}));

        rlimit saved{};
        if (!testing::RefuseNewThreads(&saved)) return Skipped;
        for (auto& client : waiting) {
          if (!client->Connect(proxy.Port()) || !client->Send("HEAD / HTTP/1.0\r\n\r\n"))
            return UnexpectedError;
        }
        if (!testing::WaitUntil([&] { return refused.load() >= 1; }, 10s)) return NoReport;
        const double share = CpuShareWhileWaiting(1500ms);
        std::printf("RELIABILITY thread_refusal_cpu_ms_per_s %d\n", static_cast<int>(1000 * share));
        if (share > MostCpuShare) return Spinning;
        // The worker made before the shortage may serve one of them; the rest wait.
        int quiet = 0;
        for (auto& client : waiting) quiet += client->StaysQuiet(0ms) ? 1 : 0;
        if (quiet < 3) return ServedDuringShortage;

        ::setrlimit(RLIMIT_NPROC, &saved);
        for (auto& client : waiting) {
          if (client->ReadAll(10s) != "200 Ok\r\n") return NotServedAfterwards;
        }
        std::printf("RELIABILITY thread_refusal_reports %d\n", reports.load());
        return Passed;
      },
      UnexpectedError);
  if (code == Skipped) GTEST_SKIP() << "no thread limit could be set here";
  EXPECT_EQ(code, Passed);
}

}  // namespace
}  // namespace quenstral
