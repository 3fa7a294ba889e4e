// Threaded suite.
// How the proxy's workers wait while they relay: a client that has gone is noticed while the
// origin keeps trickling bytes (in the answer head and in its body), a client that only ended
// its sending still gets the whole answer, an idle tunnel's worker sleeps until something
// happens on either side, and a stop ends idle tunnels at once.

#include "proxy/NetHTTPRelay.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/NetHTTPProxyServer.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::TRawClient;
using testing::TRawListener;
using testing::TTunnel;
using testing::TunnelAnswer;

// The pace of a trickling origin: well below the proxy's ClientWatchInterval, so that every
// wait on the origin brings input before a look at the client would fall due.
constexpr auto TricklePace = 200ms;

// An origin on loopback for one connection: it reads the request head, sends prefix at once,
// then trickled one byte at a time, TricklePace apart, and finally closes. It notes when the
// proxy closes the connection first (an end of stream or a failed send), and stops early then.
class TricklingOrigin {
 public:
  TricklingOrigin(std::string prefix, std::string trickled)
      : thread_([this, prefix = std::move(prefix), trickled = std::move(trickled)] {
          Serve(prefix, trickled);
        }) {}
  ~TricklingOrigin() {
    stop_ = true;
    thread_.join();
  }

  int Port() const { return listener_.Port(); }
  // Trickled bytes sent so far.
  int Trickled() const { return trickled_.load(); }
  // True when the proxy closed the connection within the time.
  bool ClosedByProxyWithin(std::chrono::milliseconds limit) {
    return closed_by_proxy_.WaitFor(limit);
  }

 private:
  void Serve(const std::string& prefix, const std::string& trickled) {
    const std::unique_ptr<TRawClient> accepted = listener_.Accept();
    if (!accepted) return;
    TRawClient& proxy = *accepted;
    if (!proxy.ReadHead(10s).ends_with("\r\n\r\n")) return;
    if (!proxy.Send(prefix)) return closed_by_proxy_.Set();
    for (const char byte : trickled) {
      if (stop_) return;
      // Waiting out the pace is waiting for the proxy's close, which ends the trickle.
      if (!proxy.StaysQuiet(TricklePace) || !proxy.Send(std::string(1, byte)))
        return closed_by_proxy_.Set();
      ++trickled_;
    }
  }

  TRawListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> trickled_{0};
  testing::TSignal closed_by_proxy_;
  std::thread thread_;
};

class RelayWaitTest : public ::testing::Test {
 protected:
  int ProxyPort() const { return fixture_.Port(); }
  std::unique_ptr<TRawClient> Connect() { return fixture_.Connect(); }
  std::string Get(int port) {
    return "GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.0\r\n\r\n";
  }

  static long SystemThreadId() {
#ifdef _WIN32
    return 0;
#else
    return static_cast<long>(::syscall(SYS_gettid));
#endif
  }
  std::vector<long> Workers() {
    std::lock_guard guard(workers_lock_);
    return workers_;
  }

  std::mutex workers_lock_;
  std::vector<long> workers_;
  testing::TProxyUnderTest fixture_{[this](TNetHTTPProxyServer& proxy) {
    // Set before the start: every worker runs after it.
    proxy.OnConnect = [this](TNetContext&) {
      std::lock_guard guard(workers_lock_);
      workers_.push_back(SystemThreadId());
    };
  }};
  TNetHTTPProxyServer& proxy_ = fixture_.Server();
};

// ---- A client gone, an origin busy

TEST_F(RelayWaitTest, AClientThatResetsIsNoticedWhileTheOriginTrickles) {
  // Wine closes a socket without linger time in the orderly way: its client only half-closes.
  if (testing::RunningUnderWine()) GTEST_SKIP() << "no reset on close under Wine";
  const std::string bodyHead = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n";
  struct TrickleCase {
    const char* where;
    std::string prefix;
  };
  const TrickleCase cases[] = {
      {"inside the answer head", "HTTP/1.0 200 OK\r\nX-Slow: "},
      {"inside the body", bodyHead + "start"},
  };
  for (const TrickleCase& c : cases) {
    SCOPED_TRACE(c.where);
    // Far longer than the test waits: only the proxy's close can end it early.
    TricklingOrigin origin(c.prefix, std::string(300, 'x'));
    auto client = Connect();
    client->Send(Get(origin.Port()));
    ASSERT_TRUE(testing::WaitUntil([&] { return origin.Trickled() >= 2; }, 10s));
    client->ResetOnClose();
    client->Close();
    // A look at the client is due at least once a ClientWatchInterval: a few of them bound it.
    EXPECT_TRUE(origin.ClosedByProxyWithin(10s)) << "the origin connection outlived its client";
    EXPECT_TRUE(fixture_.WaitIdle(10s)) << "the worker still serves a gone client";
  }
}

TEST_F(RelayWaitTest, AClientThatOnlyEndsItsSendingGetsTheWholeTrickledAnswer) {
  // Trickled over several ClientWatchIntervals: in the head, then in the body.
  const std::string prefix = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n";
  const std::string trickled = "X-Slow: abc\r\n\r\nuvwxyz";
  TricklingOrigin origin(prefix, trickled);
  auto client = Connect();
  client->Send(Get(origin.Port()));
  client->ShutdownSend();
#ifndef _WIN32
  // The worker waits for each byte: it does not spin on the part of a head line it holds.
  const auto cpuTime = [] {
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    return std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
  };
  const auto cpuBefore = cpuTime();
  const auto wallBefore = std::chrono::steady_clock::now();
#endif
  EXPECT_EQ(client->ReadAll(30s), prefix + trickled);
  EXPECT_TRUE(client->Closed());
  EXPECT_FALSE(client->EndedByReset());
#ifndef _WIN32
  const auto wall = std::chrono::steady_clock::now() - wallBefore;
  // A spin over the head's part would take most of the head's time.
  EXPECT_LT(cpuTime() - cpuBefore, wall / 5) << "the process was busy while the origin trickled";
#endif
  EXPECT_TRUE(fixture_.WaitIdle());
}

// ---- Idle tunnels

// Opens count tunnels through the proxy to one listener.
std::vector<TTunnel> OpenTunnels(TRawListener& target, int count, int proxyPort) {
  std::vector<TTunnel> tunnels;
  for (int i = 0; i < count; ++i) {
    TTunnel tunnel = testing::OpenTunnel(proxyPort, target);
    if (!tunnel.Target || tunnel.Answer != TunnelAnswer) break;
    tunnels.push_back(std::move(tunnel));
  }
  return tunnels;
}

// Bytes each way arrive exactly.
void ExpectCarriesBothWays(TTunnel& tunnel, const std::string& tag) {
  const std::string up = "up " + tag;
  const std::string down = "down " + tag + std::string(3000, '.');
  ASSERT_TRUE(tunnel.Client->Send(up));
  EXPECT_EQ(tunnel.Target->Read(up.size()), up);
  ASSERT_TRUE(tunnel.Target->Send(down));
  EXPECT_EQ(tunnel.Client->Read(down.size()), down);
}

#ifndef _WIN32
// The times a thread of this process gave up the processor by itself (it slept); -1 when the
// thread is gone.
long VoluntarySwitches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "voluntary_ctxt_switches:") {
      long count = -1;
      status >> count;
      return count;
    }
  }
  return -1;
}
#endif

// Watches the tunnels' workers over a quiet second: none of them may wake.
void ExpectWorkersStayAsleep(TNetHTTPProxyServer& proxy, const std::vector<long>& workers) {
  const std::int64_t idleBefore = proxy.TunnelIdleWaits();
#ifndef _WIN32
  std::vector<long> before;
  for (long tid : workers) before.push_back(VoluntarySwitches(tid));
#else
  static_cast<void>(workers);
#endif
  // An observation over a time span: nothing happens in it that could be waited for.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(proxy.TunnelIdleWaits(), idleBefore) << "idle tunnels woke with nothing to forward";
#ifndef _WIN32
  for (std::size_t i = 0; i < workers.size(); ++i) {
    SCOPED_TRACE("worker " + std::to_string(i));
    ASSERT_GE(before[i], 0);
    // A wait that wakes in slices would sleep anew ten times in this second, or more; a worker
    // just done with the bytes before may still finish a wake-up or two of those.
    EXPECT_LE(VoluntarySwitches(workers[i]) - before[i], 3);
  }
#endif
}

TEST_F(RelayWaitTest, AnIdleTunnelsWorkerSleepsUntilBytesOrAnEndArrive) {
  TRawListener target;
  std::vector<TTunnel> tunnels = OpenTunnels(target, 3, ProxyPort());
  ASSERT_EQ(tunnels.size(), 3u);
  const std::vector<long> workers = Workers();
  ASSERT_EQ(workers.size(), 3u);
  // Each worker is in its tunnel once its bytes pass.
  for (std::size_t i = 0; i < tunnels.size(); ++i)
    ExpectCarriesBothWays(tunnels[i], std::to_string(i));

  ExpectWorkersStayAsleep(proxy_, workers);
  for (std::size_t i = 0; i < tunnels.size(); ++i)
    ExpectCarriesBothWays(tunnels[i], "again " + std::to_string(i));

  // One tunnel's client ends its sending, another's target: the end is passed on, the other
  // direction goes on, and the worker waits on the side still sending alone.
  tunnels[0].Client->ShutdownSend();
  EXPECT_EQ(tunnels[0].Target->ReadAll(), "");
  EXPECT_TRUE(tunnels[0].Target->Closed());
  tunnels[1].Target->ShutdownSend();
  EXPECT_EQ(tunnels[1].Client->ReadAll(), "");
  EXPECT_TRUE(tunnels[1].Client->Closed());
  ExpectWorkersStayAsleep(proxy_, workers);
  ASSERT_TRUE(tunnels[0].Target->Send("to the half-closed client"));
  EXPECT_EQ(tunnels[0].Client->Read(25), "to the half-closed client");
  ASSERT_TRUE(tunnels[1].Client->Send("to the half-closed target"));
  EXPECT_EQ(tunnels[1].Target->Read(25), "to the half-closed target");

  // The other side's end closes each tunnel.
  tunnels[0].Target->Close();
  EXPECT_EQ(tunnels[0].Client->ReadAll(), "");
  EXPECT_TRUE(tunnels[0].Client->Closed());
  tunnels[1].Client->Close();
  EXPECT_EQ(tunnels[1].Target->ReadAll(), "");
  EXPECT_TRUE(tunnels[1].Target->Closed());
}

TEST_F(RelayWaitTest, AStopEndsIdleTunnelsAtOnceAndClosesBothSides) {
  TRawListener target;
  std::vector<TTunnel> tunnels = OpenTunnels(target, 5, ProxyPort());
  ASSERT_EQ(tunnels.size(), 5u);
  for (std::size_t i = 0; i < tunnels.size(); ++i)
    ExpectCarriesBothWays(tunnels[i], std::to_string(i));
  // One tunnel waits on its target alone, one on its client alone.
  tunnels[0].Client->ShutdownSend();
  EXPECT_EQ(tunnels[0].Target->ReadAll(), "");
  tunnels[1].Target->ShutdownSend();
  EXPECT_EQ(tunnels[1].Client->ReadAll(), "");

  // The waits have no period that would end them anyway: only the stop's closes can.
  EXPECT_TRUE(fixture_.StopWithin(10s)) << "the stop waits on idle tunnels";
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    SCOPED_TRACE("tunnel " + std::to_string(i));
    if (i != 1) {
      EXPECT_EQ(tunnels[i].Client->ReadAll(), "");
    }
    EXPECT_TRUE(tunnels[i].Client->Closed());
    if (i != 0) {
      EXPECT_EQ(tunnels[i].Target->ReadAll(), "");
    }
    EXPECT_TRUE(tunnels[i].Target->Closed());
  }
}

}  // namespace
}  // namespace quenstral
