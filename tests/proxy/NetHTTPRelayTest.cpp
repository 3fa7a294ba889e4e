// Threaded suite.
// The relay's parts on their own, over loopback connections: the near end of each worked by a
// handler as a worker of the proxy works its client's and its origin's, the remote end a raw
// socket the test drives. The silence limit of a wait on the origin, the watch on the client
// while the origin is silent, and the drop of a client's unread input before its connection
// closes. (A client that resets while the origin trickles, a client that only ends its
// sending, and the half-closes of a tunnel are tested through the proxy in
// NetHTTPRelayWaitTest.)

#include "proxy/NetHTTPRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/connection/NetIOHandlerStack.h"
#include "proxy/NetHTTPFraming.h"
#include "system/NetException.h"
#include "system/NetSocketHandle.h"
#include "tests/support/RawSocket.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::TRawClient;
using testing::TRawListener;

// Only a fault makes a test wait this long for a relay call.
constexpr auto Overdue = 10s;
// Short limits, so that the waits they bound end soon.
constexpr std::int32_t SilenceLimit = 300;
constexpr std::int32_t WatchInterval = 50;

// One loopback connection: the near end worked by a handler, the remote end a raw socket.
struct Connection {
  explicit Connection(TRawListener& listener) {
    io.SetDestination("127.0.0.1:" + std::to_string(listener.Port()));
    io.OpenHandler();
    remote = listener.Accept();
    if (!remote) throw std::runtime_error("no connection came");
  }

  // Waits until input has come to the near end's socket (bytes or the remote end's end of stream).
  bool InputArrived() { return io.SocketHandle()->ReadableWithin(10000); }

  TNetIOHandlerStack io;
  std::unique_ptr<TRawClient> remote;
};

// Runs a relay call on a thread of its own and tells how it ended: what it answered, or the
// error it raised. A call still running when it is overdue has its connections closed under
// it, which ends any wait.
std::string RunBounded(const std::function<std::string()>& call,
                       const std::vector<Connection*>& sides) {
  auto ended = std::async(std::launch::async, [&call]() -> std::string {
    try {
      return call();
    } catch (const ENetReadTimeout&) {
      return "read timeout";
    } catch (const ENetClosedSocket&) {
      return "client gone";
    } catch (const std::exception& error) {
      return std::string("error: ") + error.what();
    }
  });
  if (ended.wait_for(Overdue) == std::future_status::ready) return ended.get();
  for (Connection* side : sides) side->io.CloseHandler();
  ended.wait();
  return "overdue";
}

std::string Answered(bool answer) { return answer ? "true" : "false"; }
std::string Answered(TNetReadResult result) {
  switch (result) {
    case rrData:
      return "data";
    case rrEndOfStream:
      return "end of stream";
    case rrTimedOut:
      return "timed out";
  }
  return "?";
}

class RelayTest : public ::testing::Test {
 protected:
  std::unique_ptr<Connection> Connect() { return std::make_unique<Connection>(listener); }

  TRawListener listener;
};

// ---- The origin's silence

// An origin that sends nothing for the silence limit ends every kind of wait on it, after
// what it sent before was relayed; without a limit, the head's deadline ends a head's receive.
// A head's receive waits for input beyond the part of the head it holds.
TEST_F(RelayTest, AnOriginSilentForTheLimitEndsTheWait) {
  using TCall =
      std::function<std::string(Connection & origin, Connection & client, TRelayWait & wait)>;
  struct Case {
    const char* name;
    std::int32_t silenceLimit;
    // What the origin sent before its silence, and whether its handler holds it already.
    std::string sent;
    bool held;
    TCall call;
    std::string outcome;
  };
  const Case cases[] = {
      {"a body", SilenceLimit, "abc", false,
       [](Connection& origin, Connection& client, TRelayWait& wait) {
         StreamBody(origin.io, client.io, 10, wait);
         return std::string("relayed");
       },
       "read timeout"},
      {"a wait for the origin", SilenceLimit, "", false,
       [](Connection&, Connection&, TRelayWait& wait) { return Answered(wait.WaitForOrigin()); },
       "false"},
      {"a head's receive", SilenceLimit, "HTTP/1.1 200 OK\r\n", true,
       [](Connection&, Connection&, TRelayWait& wait) {
         return Answered(wait.ReceiveFromOrigin());
       },
       "timed out"},
      {"a head's deadline, without a silence limit", 0, "HTTP/1.1 200 OK\r\n", true,
       [](Connection&, Connection&, TRelayWait& wait) {
         return Answered(wait.ReceiveFromOrigin(TRelayWait::TClock::now() +
                                                std::chrono::milliseconds(SilenceLimit)));
       },
       "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin = Connect();
    auto client = Connect();
    if (!c.sent.empty()) {
      ASSERT_TRUE(origin->remote->Send(c.sent));
      ASSERT_TRUE(origin->InputArrived());
    }
    while (c.held &&
           origin->io.PendingInput()->Available() < static_cast<std::int32_t>(c.sent.size())) {
      ASSERT_EQ(origin->io.ReceiveMore(10000), rrData);
    }
    TRelayWait wait(origin->io, client->io, c.silenceLimit, WatchInterval);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        RunBounded([&] { return c.call(*origin, *client, wait); }, {origin.get(), client.get()}),
        c.outcome);
    // No wait gave up before the silence had lasted its limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(SilenceLimit));
    if (!c.held) {
      EXPECT_EQ(client->remote->Read(c.sent.size()), c.sent);
    }
  }
}

// The limit bounds each pause, not the relay: an origin that sends a byte now and then keeps
// it going for longer than the limit.
TEST_F(RelayTest, TheSilenceLimitBoundsEachPause) {
  constexpr std::int32_t limit = 1000;
  constexpr auto pace = 200ms;
  const std::string body = "01234567";
  auto origin = Connect();
  auto client = Connect();
  TRelayWait wait(origin->io, client->io, limit, WatchInterval);
  std::thread trickle([&] {
    for (const char byte : body) {
      // The pace of the trickle: a pause well within the limit.
      std::this_thread::sleep_for(pace);
      if (!origin->remote->Send(std::string(1, byte))) return;
    }
  });
  const std::string outcome = RunBounded(
      [&] {
        StreamBody(origin->io, client->io, static_cast<std::int64_t>(body.size()), wait);
        return std::string("relayed");
      },
      {origin.get(), client.get()});
  trickle.join();
  EXPECT_EQ(outcome, "relayed");
  EXPECT_EQ(client->remote->Read(body.size()), body);
}

// ---- The client's watch

// While the origin is silent (and the relay has no silence limit), the client is looked at
// once a watch interval: a client whose connection failed, or that was closed here, ends the
// wait. A client that only ended its sending, or sent on, has not gone.
TEST_F(RelayTest, TheClientIsWatchedWhileTheOriginIsSilent) {
  struct Case {
    const char* name;
    std::function<void(Connection& client)> leave;
    std::string outcome;
    bool resets = false;
  };
  const Case cases[] = {
      {"the client resets",
       [](Connection& client) {
         client.remote->ResetOnClose();
         client.remote->Close();
       },
       "client gone", true},
      {"the client's connection is closed here",
       [](Connection& client) { client.io.CloseHandler(); }, "client gone"},
      {"the client ends its sending",
       [](Connection& client) {
         client.remote->ShutdownSend();
         ASSERT_TRUE(client.InputArrived());
       },
       "true"},
      {"the client sends on and ends its sending",
       [](Connection& client) {
         ASSERT_TRUE(client.remote->Send("more"));
         client.remote->ShutdownSend();
         ASSERT_TRUE(client.InputArrived());
       },
       "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine closes a socket without linger time in the orderly way: its client only half-closes.
    if (c.resets && testing::RunningUnderWine()) continue;
    auto origin = Connect();
    auto client = Connect();
    c.leave(*client);
    TRelayWait wait(origin->io, client->io, 0, WatchInterval);
    auto waited = std::async(std::launch::async, [&] {
      return RunBounded([&] { return Answered(wait.WaitForOrigin()); },
                        {origin.get(), client.get()});
    });
    if (c.outcome == "true") {
      // Looks at the client fall due while the origin stays silent for a few intervals; then
      // the origin's bytes end the wait.
      EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(6 * WatchInterval)),
                std::future_status::timeout);
      ASSERT_TRUE(origin->remote->Send("x"));
    }
    EXPECT_EQ(waited.get(), c.outcome);
  }
}

// ---- A client's unread input

// An answer the proxy wrote itself reaches a client that sent more than was read, complete
// and with an orderly end: the sending side ends first and the client's further input is read
// and dropped until it closes, so that the close sends no reset. A client that sent nothing
// more is closed at once.
TEST_F(RelayTest, UnreadInputIsDroppedBeforeTheClose) {
  struct Case {
    const char* name;
    // Sent after the request line and taken into the handler's buffer, unread.
    std::string buffered;
    // Sent after that and left in the socket.
    std::string inSocket;
    bool endsSending;
    // Whether the client was found open with nothing more from it.
    bool quiet;
  };
  const Case cases[] = {
      {"more input buffered and in the socket", "part one", "part two", false, false},
      {"more input in the socket alone", "", "part two", false, false},
      {"more input buffered alone", "part one", "", false, false},
      {"nothing more", "", "", false, true},
      {"its end of stream alone", "", "", true, false},
  };
  const std::string answer(BadRequestAnswer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    const std::string first = "PUT /x HTTP/1.1\r\n" + c.buffered;
    ASSERT_TRUE(client->remote->Send(first));
    while (client->io.PendingInput()->Available() < static_cast<std::int32_t>(first.size())) {
      ASSERT_EQ(client->io.ReceiveMore(10000), rrData);
    }
    EXPECT_EQ(client->io.ReadLine(), "PUT /x HTTP/1.1");
    if (!c.inSocket.empty()) {
      ASSERT_TRUE(client->remote->Send(c.inSocket));
    }
    if (c.endsSending) client->remote->ShutdownSend();
    if (!c.inSocket.empty() || c.endsSending) {
      ASSERT_TRUE(client->InputArrived());
    }

    // The client reads until the end of the answer's stream, then closes, as a browser does.
    // Whether that end came while its input was being dropped, before the close.
    std::atomic<bool> dropped{false};
    struct Seen {
      std::string text;
      bool orderly;
      bool endBeforeClose;
    };
    auto read = std::async(std::launch::async, [&client, &dropped] {
      Seen seen;
      seen.text = client->remote->ReadAll(Overdue);
      seen.endBeforeClose = !dropped;
      seen.orderly = client->remote->Closed() && !client->remote->EndedByReset();
      client->remote->Close();
      return seen;
    });
    client->io.WriteText(answer);
    bool quiet = false;
    const std::string outcome = RunBounded(
        [&] {
          quiet = DropUnreadInputBeforeClose(client->io);
          return std::string("returned");
        },
        {client.get()});
    dropped = true;
    EXPECT_EQ(outcome, "returned");
    EXPECT_EQ(quiet, c.quiet);
    client->io.CloseHandler();
    const Seen seen = read.get();
    EXPECT_EQ(seen.text, answer);
    EXPECT_TRUE(seen.orderly) << "the client saw a reset";
    if (!c.buffered.empty() || !c.inSocket.empty()) {
      EXPECT_TRUE(seen.endBeforeClose)
          << "the sending side did not end before the input was dropped";
    }
  }
}

}  // namespace
}  // namespace quenstral
