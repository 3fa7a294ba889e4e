// Not on Windows: needs the Linux-only reliability fixtures (/proc, setrlimit, fork).
// Threaded suite.
// The HTTP proxy under load, over loopback: two thousand connections held open while normal
// requests go on being served, the scheduler's thread limit reached (no spinning, service
// resumes), and stop/start cycles while clients hammer the proxy with relays, tunnels and
// fixed answers. QUENSTRAL_LONG=1 runs the full number of cycles.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/server/NetSchedulerOfThreadDefault.h"
#include "proxy/NetHTTPProxyServer.h"
#include "runtime/Exception.h"
#include "tests/support/ConcurrentOrigin.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/Reliability.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::ReportResult;
using testing::TConcurrentOrigin;
using testing::TRawClient;

using testing::SmallAnswer;
using testing::SmallAnswerText;
using testing::TunnelAnswer;

// A GET gets the small answer; anything else (in a tunnel: what the client sent through it)
// is sent back.
void EchoOrSmall(TRawClient& peer, const std::string& head) {
  if (head.starts_with("GET ")) {
    SmallAnswer(peer, head);
  } else {
    peer.Send(head);
  }
}

// Descriptors the process needs per held connection: the client's end and the proxy's.
constexpr int DescriptorsPerConnection = 2;

TEST(Overload, TwoThousandConnectionsAreHeldWhileRequestsAreServed) {
  const std::int64_t limit = testing::RaiseOpenFileLimit();
  int wanted = 2000;
  if (limit < wanted * DescriptorsPerConnection + 200) {
    wanted = static_cast<int>((limit - 200) / DescriptorsPerConnection);
  }
  ASSERT_GT(wanted, 100) << "open file limit " << limit;
  TConcurrentOrigin origin(EchoOrSmall);
  testing::TProxyUnderTest proxy;
  {
    // Once a connection was served, the listener keeps the next worker made in reserve.
    TRawClient warmUp(proxy.Port());
    warmUp.Send("HEAD / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(warmUp.ReadAll(), "200 Ok\r\n");
  }
  ASSERT_TRUE(proxy.WaitIdle());
  ASSERT_TRUE(proxy.WaitSettled());
  const int baselineThreads = testing::LiveThreadCount();
  std::vector<std::unique_ptr<TRawClient>> held;
  held.reserve(static_cast<std::size_t>(wanted));

  int served = 0;
  for (int i = 0; i < wanted; ++i) {
    held.push_back(std::make_unique<TRawClient>(proxy.Port()));
    // Each one is inside its request line: its worker waits for the rest.
    held.back()->Send("GET http://" + origin.Authority() + "/held");
    // Paced by the accepts, so that the listen queue (15 by default) never overflows.
    ASSERT_TRUE(testing::WaitUntil([&] { return proxy.LiveConnections() >= i - 8; }, 30s)) << i;
    if (i % 200 == 199) {
      TRawClient client(proxy.Port());
      client.Send(testing::GetRequest(origin.Authority(), "/meanwhile"));
      EXPECT_EQ(client.ReadAll(30s), SmallAnswerText);
      ++served;
    }
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return proxy.LiveConnections() >= wanted; }, 30s));
  // All of them held at once, and still a request, a tunnel and a fixed answer are served.
  for (int i = 0; i < 10; ++i) {
    TRawClient client(proxy.Port());
    client.Send(testing::GetRequest(origin.Authority(), "/during"));
    EXPECT_EQ(client.ReadAll(30s), SmallAnswerText);
    ++served;
  }
  {
    TRawClient client(proxy.Port());
    client.Send("CONNECT " + origin.Authority() + " HTTP/1.1\r\n\r\nthrough\r\n\r\n");
    EXPECT_EQ(client.ReadAll(30s), TunnelAnswer + "through\r\n\r\n");
    TRawClient head(proxy.Port());
    head.Send("HEAD / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.ReadAll(30s), "200 Ok\r\n");
  }
  // The last short connections may still be ending their workers after their answers.
  EXPECT_TRUE(testing::WaitUntil([&] { return proxy.LiveConnections() == wanted; }, 30s))
      << proxy.LiveConnections();
  // The held ones finish their requests: every one of them is answered.
  int answered = 0;
  std::string firstOther;  // what the first one not answered got instead
  for (auto& client : held) client->Send("/rest HTTP/1.0\r\n\r\n");
  for (auto& client : held) {
    const std::string got = client->ReadAll(30s);
    if (got == SmallAnswerText) {
      ++answered;
    } else if (firstOther.empty()) {
      firstOther = "[" + got + "] from connection " + std::to_string(&client - held.data());
    }
  }
  EXPECT_EQ(answered, wanted) << "first other answer: " << firstOther;
  held.clear();
  EXPECT_TRUE(proxy.WaitIdle(30s));
  EXPECT_TRUE(
      testing::WaitUntil([&] { return testing::LiveThreadCount() <= baselineThreads; }, 30s))
      << testing::LiveThreadCount() << " threads, " << baselineThreads
      << " before: " << testing::ThreadNames();
  ReportResult("connections_held", wanted);
  ReportResult("requests_served_while_held", served);
  ReportResult("open_file_limit", limit);
}

TEST(Overload, AtTheThreadLimitTheListenerWaitsQuietlyAndServiceResumes) {
  constexpr int MaxThreads = 4;
  TNetSchedulerOfThreadDefault scheduler;
  scheduler.SetMaxThreads(MaxThreads);
  std::atomic<int> refusals{0};
  testing::TProxyUnderTest proxy([&](TNetHTTPProxyServer& server) {
    server.SetScheduler(&scheduler);
    server.OnListenException = [&](TNetListenerThread&, const Exception&) { ++refusals; };
  });
  // Connections up to the limit, each held inside its request line (the listener holds one
  // worker in reserve, so the limit shows one connection later).
  std::vector<std::unique_ptr<TRawClient>> held;
  for (int i = 0; i < 2 * MaxThreads && refusals.load() == 0; ++i) {
    held.push_back(std::make_unique<TRawClient>(proxy.Port()));
    held.back()->Send("HEAD");
    testing::WaitUntil([&] { return proxy.LiveConnections() == i + 1 || refusals.load() > 0; }, 2s);
  }
  ASSERT_GT(refusals.load(), 0) << "the limit was never reached";
  const int heldCount = proxy.LiveConnections();
  TRawClient waiting(proxy.Port());
  waiting.Send("HEAD / HTTP/1.0\r\n\r\n");
  // While the limit holds: the waiting client gets nothing and the process stays (nearly)
  // idle. A listener retrying without pause would burn a whole core in this time.
  const double cpuBefore = testing::ProcessCpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  EXPECT_TRUE(waiting.StaysQuiet(1500ms));
  const double cpu = testing::ProcessCpuSeconds() - cpuBefore;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  EXPECT_LT(cpu, 0.25 * wall) << cpu << " s of CPU in " << wall << " s";
  EXPECT_EQ(proxy.LiveConnections(), heldCount);
  ReportResult("thread_limit_cpu_ms_per_s", static_cast<std::int64_t>(1000 * cpu / wall));
  // Load falls: the waiting client is served.
  held.clear();
  EXPECT_EQ(waiting.ReadAll(10s), "200 Ok\r\n");
  EXPECT_TRUE(proxy.WaitIdle());
}

// What a hammering client may get: the whole answer, or nothing but a close (the proxy was
// stopping or stopped). Anything else is a fault.
struct Hammer {
  std::atomic<int> port{0};
  std::atomic<bool> stop{false};
  std::atomic<int> complete{0};
  std::atomic<int> cut{0};
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};

  void Run(int kind, const std::string& authority) {
    for (int round = 0; !stop; ++round) {
      try {
        TRawClient leaving(port.load());  // the proxy sees a client that leaves at once, too
      } catch (const std::runtime_error&) {
        ++refused;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::string request;
      std::string expected;
      switch ((kind + round) % 3) {
        case 0:
          request = testing::GetRequest(authority, "/hammer");
          expected = SmallAnswerText;
          break;
        case 1:
          request = "CONNECT " + authority + " HTTP/1.1\r\n\r\nround " + std::to_string(round) +
                    "\r\n\r\n";
          expected = TunnelAnswer + "round " + std::to_string(round) + "\r\n\r\n";
          break;
        default:
          request = "HEAD / HTTP/1.0\r\n\r\n";
          expected = "200 Ok\r\n";
      }
      try {
        TRawClient client(port.load());
        client.Send(request);
        const std::string got = client.ReadAll(20s);
        if (got == expected) {
          ++complete;
        } else if (got.empty() || (expected.starts_with(got) && client.Closed())) {
          ++cut;
        } else {
          ++wrong;
        }
      } catch (...) {  // refused while stopped
        ++refused;
      }
    }
  }
};

TEST(Overload, StopStartCyclesWhileClientsHammer) {
  const int cycles = testing::Sized(20, 100);
  TConcurrentOrigin origin(EchoOrSmall);
  testing::TProxyUnderTest proxy;
  Hammer hammer;
  hammer.port = proxy.Port();
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back([&, i] { hammer.Run(i, origin.Authority()); });
  int survived = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    // Some requests complete in every cycle, so that the stop meets work in progress.
    const int before = hammer.complete.load();
    ASSERT_TRUE(testing::WaitUntil([&] { return hammer.complete.load() >= before + 3; }, 30s))
        << cycle;
    proxy.Server().SetActive(false);
    ASSERT_EQ(proxy.LiveConnections(), 0);
    proxy.Server().SetActive(true);
    hammer.port = proxy.Port();
    ++survived;
  }
  hammer.stop = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(hammer.wrong.load(), 0);
  EXPECT_TRUE(proxy.WaitIdle());
  ReportResult("stop_start_cycles", survived);
  ReportResult("requests_during_cycles", hammer.complete.load());
  ReportResult("requests_cut_by_stops", hammer.cut.load());
}

}  // namespace
}  // namespace quenstral
