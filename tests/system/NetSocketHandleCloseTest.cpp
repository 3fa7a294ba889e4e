// Threaded suite.
#include "system/NetSocketHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#if !defined(_WIN32)
#include <csignal>
#endif
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "system/NetException.h"
#include "system/NetStack.h"
#include "tests/support/BlockedCall.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawSocket.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::TBlockedCall;
using testing::TConnectedPair;
using testing::TLoopbackListener;

std::string Describe(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const ENetNotASocket&) {
    return "not a socket";
  } catch (const ENetSocketError& e) {
    return "socket error " + std::to_string(e.ErrorCode());
  }
}

class NetSocketHandleCloseTest : public ::testing::Test {
 protected:
  TNetStackUser user_;
};

// A call that no close wakes would stay blocked forever; the limit only bounds the test.
constexpr auto WakeLimit = 10s;

// The handles a blocked call may wait on: two connected pairs and a listener.
struct TWaitedOn {
  TConnectedPair first;
  TConnectedPair second;
  TLoopbackListener listener;
};

// A call that blocks on a handle, the handle whose close (from another thread) must wake it,
// and what the call then answers.
struct TCloseWakeCase {
  const char* what;
  std::function<std::string(TWaitedOn&)> call;
  std::function<TNetSocketHandle&(TWaitedOn&)> closed;
  std::string outcome;
};

TEST_F(NetSocketHandleCloseTest, CloseWakesABlockedCallOnTheHandle) {
  const auto server = [](TWaitedOn& on) -> TNetSocketHandle& { return *on.first.Server; };
  const auto binding = [](TWaitedOn& on) -> TNetSocketHandle& { return on.listener.Handle(); };
  const TCloseWakeCase cases[] = {
      {"receive",
       [](TWaitedOn& on) {
         TBytes in(16);
         return "received " + std::to_string(on.first.Server->ReceiveChunk(in));
       },
       server, "received 0"},
      {"readiness wait, then a receive that finds no socket",
       [](TWaitedOn& on) {
         const bool ready = on.first.Server->ReadableWithin(TimeoutInfinite);
         TBytes in(4);
         return std::string(ready ? "ready" : "idle") + ", " + Describe([&] {
                  return "received " + std::to_string(on.first.Server->ReceiveChunk(in));
                });
       },
       server, "ready, not a socket"},
      {"wait on two handles, the other one closed",
       [](TWaitedOn& on) {
         return std::to_string(
             on.second.Server->ReadableWithinEither(*on.first.Server, TimeoutInfinite));
       },
       server, std::to_string(TNetSocketHandle::ReadyOther)},
      {"listener's readiness wait, then its accept",
       [](TWaitedOn& on) {
         const bool ready = on.listener.Handle().PollReadable(TimeoutInfinite);
         TNetSocketHandle accepted;
         const bool got = accepted.AcceptFrom(on.listener.Handle());
         return std::string(ready ? "ready" : "idle") + (got ? " accepted" : " none");
       },
       binding, "ready none"},
      {"accept",
       [](TWaitedOn& on) {
         TNetSocketHandle accepted;
         return std::string(accepted.AcceptFrom(on.listener.Handle()) ? "accepted" : "none");
       },
       binding, "none"},
  };
  for (const TCloseWakeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TWaitedOn on;
    TBlockedCall call([&] { return Describe([&] { return c.call(on); }); });
    ASSERT_TRUE(call.WaitUntilBlocked());
    c.closed(on).ReleaseSocket();
    EXPECT_EQ(call.OutcomeWithin(WakeLimit), c.outcome);
  }
}

// Connects the handle to its peer: "connected", or what failed.
std::string Connect(TNetSocketHandle& handle) {
  return Describe([&] {
    handle.ConnectPeer();
    return std::string("connected");
  });
}

// Connects the client on a thread of its own and answers what the connect did within the
// wake limit; then closes the client, which ends a connect still blocked.
std::string ConnectOutcome(TNetSocketHandle& client) {
  TBlockedCall call([&] { return Connect(client); });
  const std::string outcome = call.OutcomeWithin(WakeLimit);
  client.ReleaseSocket();
  return outcome;
}

// Connects to a listener with a full backlog until a connect blocks: a listener that never
// accepts makes the system drop further handshakes and retry them. Queued holds the clients
// that got in first; Call is the blocked connect of Client, or none when the system queued
// every attempt.
struct TBlockedConnect {
  explicit TBlockedConnect(TLoopbackListener& listener) {
    for (int i = 0; i < 8; ++i) {
      auto client = std::make_unique<TNetSocketHandle>();
      client->OpenSocket();
      client->SetPeerAddress("127.0.0.1", listener.Port(), Net_IPv4);
      auto call =
          std::make_unique<TBlockedCall>([handle = client.get()] { return Connect(*handle); });
      if (call->WaitUntilBlocked()) {
        Client = std::move(client);
        Call = std::move(call);
        return;
      }
      Queued.push_back(std::move(client));
    }
  }

  std::vector<std::unique_ptr<TNetSocketHandle>> Queued;
  std::unique_ptr<TNetSocketHandle> Client;
  std::unique_ptr<TBlockedCall> Call;  // ends before Client goes
};

TEST_F(NetSocketHandleCloseTest, CloseWakesABlockedConnect) {
  TLoopbackListener listener(Net_IPv4, 0);
  TBlockedConnect connect(listener);
  if (!connect.Call) GTEST_SKIP() << "the system queued every connect";
  connect.Client->ReleaseSocket();
  EXPECT_EQ(connect.Call->OutcomeWithin(WakeLimit), "not a socket");
}

// A close from another thread can come after a connect took the descriptor but before the
// system started the handshake: its shutdown then finds a socket not yet connecting. The
// connect must still end at once, not wait out the system's handshake retries (minutes)
// for a listener whose backlog is full.
TEST_F(NetSocketHandleCloseTest, ACloseJustBeforeTheConnectBeganEndsIt) {
  TLoopbackListener listener(Net_IPv4, 0);
  TBlockedConnect full(listener);
  if (!full.Call) GTEST_SKIP() << "the system queued every connect";
  TNetSocketHandle client;
  client.OpenSocket();
  client.SetPeerAddress("127.0.0.1", listener.Port(), Net_IPv4);
  // What a close does to a socket a call is using, before that call reaches the system.
  GlobalStack()->PlatformShutdown(client.Socket(), NetShutdownBoth);
  const std::string outcome = ConnectOutcome(client);
  // The handle still held the socket; after a real close it answers "not a socket".
#if defined(_WIN32)
  EXPECT_EQ(outcome, "not a socket");  // the connect did not begin
#else
  EXPECT_EQ(outcome, "socket error 10036");  // its time ran out, as a connect's does
#endif
  full.Client->ReleaseSocket();
}

// A stop closes or resets the connections of a server from its own thread while a relay's
// worker connects to an origin that gets no answer: the connect must end within a second (a
// window's thread waits in the stop), whichever way the socket is ended.
TEST_F(NetSocketHandleCloseTest, ACloseOrResetDuringAConnectEndsItWithinASecond) {
  const struct {
    const char* what;
    void (*end)(TNetSocketHandle&);
  } cases[] = {
      {"close", [](TNetSocketHandle& handle) { handle.ReleaseSocket(); }},
      {"reset", [](TNetSocketHandle& handle) { handle.ResetConnection(); }},
  };
  TLoopbackListener listener(Net_IPv4, 0);
  std::vector<TBlockedConnect> blocked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    blocked.emplace_back(listener);
    TBlockedConnect& connect = blocked.back();
    if (!connect.Call) GTEST_SKIP() << "the system queued every connect";
    c.end(*connect.Client);
    EXPECT_EQ(connect.Call->OutcomeWithin(1s), "not a socket");
  }
}

// The send limit bounds a connect that gets no answer, on Windows as on Linux: it fails once
// the limit has passed, not before ("in progress" on Linux, as a blocking connect's time runs
// out there; "timed out" on Windows).
TEST_F(NetSocketHandleCloseTest, TheSendLimitBoundsAConnectThatGetsNoAnswer) {
  TLoopbackListener listener(Net_IPv4, 0);
  TBlockedConnect full(listener);
  if (!full.Call) GTEST_SKIP() << "the system queued every connect";
  TNetSocketHandle client;
  client.OpenSocket();
  client.SetSendStallLimit(300);
  client.SetPeerAddress("127.0.0.1", listener.Port(), Net_IPv4);
  const auto start = std::chrono::steady_clock::now();
  const std::string outcome = ConnectOutcome(client);
#if defined(_WIN32)
  EXPECT_EQ(outcome, "socket error 10060");
#else
  EXPECT_EQ(outcome, "socket error 10036");
#endif
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  full.Client->ReleaseSocket();
}

// A refused connect fails with its own error, however the connect waits.
TEST_F(NetSocketHandleCloseTest, ARefusedConnectFailsWithItsOwnError) {
  TNetSocketHandle client;
  client.OpenSocket();
  client.SetSendStallLimit(5000);
  client.SetPeerAddress("127.0.0.1", testing::UnusedLoopbackPort(), Net_IPv4);
  EXPECT_EQ(ConnectOutcome(client), "socket error 10061");
}

// However the connect waited, the connected socket blocks in its calls as before: a receive
// waits for the peer's bytes instead of failing with "would block".
TEST_F(NetSocketHandleCloseTest, AConnectedSocketWaitsInItsReceives) {
  TLoopbackListener listener;
  TNetSocketHandle client;
  client.OpenSocket();
  client.SetSendStallLimit(5000);
  client.SetPeerAddress("127.0.0.1", listener.Port(), Net_IPv4);
  ASSERT_EQ(Connect(client), "connected");
  auto server = listener.Accept();
  TBlockedCall call([&] {
    TBytes in(16);
    return Describe([&] { return "received " + std::to_string(client.ReceiveChunk(in)); });
  });
  EXPECT_TRUE(call.WaitUntilBlocked());
  server->SendChunk(TBytes{'x'});
  EXPECT_EQ(call.OutcomeWithin(WakeLimit), "received 1");
}

#if !defined(_WIN32)

// Windows has no signals that interrupt a blocked call.
// A signal whose handler does not ask for restarted calls makes a blocked call return with
// EINTR; the call must go on instead of failing the connection.
std::atomic<int> g_interrupts{0};

void CountInterrupt(int) { g_interrupts.fetch_add(1); }

// Installs a counting SIGUSR1 handler without SA_RESTART for its lifetime.
class TInterruptHandler {
 public:
  TInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = CountInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed_ = ::sigaction(SIGUSR1, &action, &previous_) == 0;
  }
  ~TInterruptHandler() {
    if (installed_) ::sigaction(SIGUSR1, &previous_, nullptr);
  }
  // Signals the blocked call's thread; true once the handler has run there.
  bool Interrupt(TBlockedCall& call) {
    const int before = g_interrupts.load();
    call.Interrupt(SIGUSR1);
    return installed_ && testing::WaitUntil([&] { return g_interrupts.load() > before; }, 10s);
  }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// Runs the call on its own thread, interrupts it once it blocks, then lets it complete;
// answers its outcome.
std::string OutcomeAfterInterrupt(const std::function<std::string()>& body,
                                  const std::function<void()>& release) {
  TInterruptHandler handler;
  TBlockedCall call([&] { return Describe(body); });
  std::string failed;
  if (!call.WaitUntilBlocked()) {
    failed = "never blocked";
  } else if (!handler.Interrupt(call)) {
    failed = "no signal";
  }
  release();
  const std::string outcome = call.OutcomeWithin(WakeLimit);
  return failed.empty() ? outcome : failed;
}

TEST_F(NetSocketHandleCloseTest, ASignalDoesNotFailABlockedReceiveOrAccept) {
  TConnectedPair pair;
  EXPECT_EQ(OutcomeAfterInterrupt(
                [&] {
                  TBytes in(16);
                  return "received " + std::to_string(pair.Server->ReceiveChunk(in));
                },
                [&] {
                  pair.Client->SendChunk(TBytes{'h', 'e', 'l', 'l', 'o'}, 0, 5);
                }),
            "received 5");

  TLoopbackListener listener;
  std::unique_ptr<TNetSocketHandle> client;
  EXPECT_EQ(OutcomeAfterInterrupt(
                [&] {
                  TNetSocketHandle accepted;
                  return std::string(accepted.AcceptFrom(listener.Handle()) ? "accepted" : "none");
                },
                [&] { client = listener.Connect(); }),
            "accepted");
}

TEST_F(NetSocketHandleCloseTest, ASignalDoesNotFailABlockedConnect) {
  TLoopbackListener listener(Net_IPv4, 0);
  TInterruptHandler handler;
  TBlockedConnect connect(listener);
  if (!connect.Call) GTEST_SKIP() << "the system queued every connect";
  ASSERT_TRUE(handler.Interrupt(*connect.Call));
  // Room in the backlog lets the system's next handshake attempt through: after one second,
  // then after longer pauses.
  std::vector<std::unique_ptr<TNetSocketHandle>> accepted;
  for (std::size_t k = 0; k < connect.Queued.size(); ++k) accepted.push_back(listener.Accept());
  EXPECT_EQ(connect.Call->OutcomeWithin(15s), "connected");
}

#endif

// A reset from another thread while the owner waits in a receive: the receive ends as after a
// close, and the peer sees the connection reset, where the platform shows it. Windows wakes
// the receive without sending anything first; Linux's shutdown, which wakes it there, sends
// the orderly end before the reset; Wine closes a socket whose linger time is zero in the
// orderly way.
TEST_F(NetSocketHandleCloseTest, AResetFromAnotherThreadWakesTheOwnerAndResetsThePeer) {
  TConnectedPair pair;
  TBlockedCall call([&] {
    TBytes in(16);
    return Describe([&] { return "received " + std::to_string(pair.Server->ReceiveChunk(in)); });
  });
  ASSERT_TRUE(call.WaitUntilBlocked());
  pair.Server->ResetConnection();
  EXPECT_EQ(call.OutcomeWithin(WakeLimit), "received 0");
  EXPECT_FALSE(pair.Server->SocketAllocated());
  TBytes in(16);
  const std::string peer =
      Describe([&] { return "received " + std::to_string(pair.Client->ReceiveChunk(in)); });
  const bool resetShown = NetSystemBindsExclusively && !testing::RunningUnderWine();
  if (resetShown) {
    EXPECT_EQ(peer, "socket error 10054");
  } else {
    std::printf("[ note ] the peer of a reset made under a receive saw: %s\n", peer.c_str());
  }
}

TEST_F(NetSocketHandleCloseTest, AWorkerNeverReadsAConnectionOpenedAfterItsClose) {
  // A worker keeps receiving on its handle while another thread closes it and at once opens
  // new connections, which Linux numbers with the lowest free descriptors. The worker must
  // never see the bytes of a connection that is not its own.
  TLoopbackListener listener;
  for (int round = 0; round < 50; ++round) {
    auto client = listener.Connect();
    auto server = listener.Accept();
    std::atomic<bool> foreign{false};
    std::thread worker([&] {
      TBytes in(64);
      try {
        for (int i = 0; i < 1000; ++i) {
          if (!server->ReadableWithin(TimeoutInfinite)) continue;
          int n = server->ReceiveChunk(in);
          if (n == 0) break;
          for (int k = 0; k < n; ++k) {
            if (in[static_cast<std::size_t>(k)] == 'F') foreign.store(true);
          }
        }
      } catch (const ENetException&) {
        // closed under the worker: the expected way out
      }
    });
    client->SendChunk(TBytes{'o', 'w', 'n'});
    server->ReleaseSocket();
    auto other = listener.Connect();
    auto otherServer = listener.Accept();
    other->SendChunk(TBytes{'F'});
    otherServer->SendChunk(TBytes{'F'});
    worker.join();
    EXPECT_FALSE(foreign.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace quenstral
