// Threaded suite.
// How the proxy's workers wait while they relay: a client that has gone is noticed while the
// origin keeps trickling bytes (in the answer head and in its body), and a client that only
// ended its sending still gets the whole answer.

#include "proxy/NetHTTPRelay.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "proxy/NetHTTPProxyServer.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedOrigin.h"
#include "tests/support/ServerHelpers.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::RawListener;

// The pace of a trickling origin: well below the proxy's ClientWatchInterval, so that every
// wait on the origin brings input before a look at the client would fall due.
constexpr auto TricklePace = 200ms;

// Closes the socket with a reset: no linger time.
void ResetOnClose(RawClient& client) {
#ifdef _WIN32
  const linger none{1, 0};
  ::setsockopt(static_cast<SOCKET>(client.Socket()), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&none), sizeof none);
#else
  const linger none{1, 0};
  ::setsockopt(client.Socket(), SOL_SOCKET, SO_LINGER, &none, sizeof none);
#endif
  client.Close();
}

// An origin on loopback for one connection: it reads the request head, sends prefix at once,
// then trickled one byte at a time, TricklePace apart, and finally closes. It notes when the
// proxy closes the connection first (an end of stream or a failed send), and stops early then.
class TricklingOrigin {
 public:
  TricklingOrigin(std::string prefix, std::string trickled)
      : thread_([this, prefix = std::move(prefix), trickled = std::move(trickled)] { Serve(prefix, trickled); }) {}
  ~TricklingOrigin() {
    stop_ = true;
    thread_.join();
  }

  int Port() const { return listener_.Port(); }
  // Trickled bytes sent so far.
  int Trickled() const { return trickled_.load(); }
  // True when the proxy closed the connection within the time.
  bool ClosedByProxyWithin(std::chrono::milliseconds limit) { return closed_by_proxy_.WaitFor(limit); }

 private:
  void Serve(const std::string& prefix, const std::string& trickled) {
    const int accepted = listener_.Accept();
    if (accepted < 0) return;
    RawClient proxy(RawClient::Adopted{accepted});
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const std::string got = proxy.Read(1, 10s);
      if (got.empty()) return;
      request += got;
    }
    if (!proxy.Send(prefix)) return closed_by_proxy_.Set();
    for (const char byte : trickled) {
      if (stop_) return;
      // Waiting out the pace is waiting for the proxy's close, which ends the trickle.
      if (!proxy.StaysQuiet(TricklePace) || !proxy.Send(std::string(1, byte))) return closed_by_proxy_.Set();
      ++trickled_;
    }
  }

  RawListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> trickled_{0};
  testing::Signal closed_by_proxy_;
  std::thread thread_;
};

class RelayWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::AddLoopbackBinding(*proxy_.Bindings());
    proxy_.SetActive(true);
  }

  int ProxyPort() const { return proxy_.Bindings()->BindingAt(0)->Port(); }
  std::unique_ptr<RawClient> Connect() { return std::make_unique<RawClient>(ProxyPort()); }
  std::string Get(int port) { return "GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.0\r\n\r\n"; }

  TNetHTTPProxyServer proxy_;
};

// ---------------------------------------------------------------- a client gone, an origin busy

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
    ResetOnClose(*client);
    // A look at the client is due at least once a ClientWatchInterval: a few of them bound it.
    EXPECT_TRUE(origin.ClosedByProxyWithin(10s)) << "the origin connection outlived its client";
    EXPECT_TRUE(testing::WaitServerIdle(proxy_, 10s)) << "the worker still serves a gone client";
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
  EXPECT_TRUE(testing::WaitServerIdle(proxy_));
}

}  // namespace
}  // namespace quenstral
