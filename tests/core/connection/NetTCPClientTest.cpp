/*
 * Runs the TCP client and its connection class over loopback sockets, with the test itself playing
 * the peer. A typical test takes the port from a listener, connects, accepts the far end and
 * compares recorded events, bytes or exceptions. Connecting gives the client a handler of its own,
 * through which settings, work reports and replies then pass; the later tests attach handlers by
 * hand to check ownership and unlinking. Both ends are driven from the test body, so the far side
 * has to send its data before the client starts a read that waits for it.
 */
#include "core/connection/NetTCPClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/connection/NetIOHandlerStack.h"
#include "system/NetException.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawSocket.h"

namespace quenstral {
namespace {

using testing::TRawListener;

// Records status reports with their senders, and the connection events, in order.
struct TEventLog {
  std::vector<std::string> events;
  void Attach(TNetTCPClient& client) {
    client.OnStatus = [this, &client](TNetComponent* sender, TNetStatus, const std::string& text) {
      // The sender is told apart by address: whatever is not the client itself is logged as the
      // handler.
      events.push_back((sender == &client ? "client: " : "handler: ") + text);
    };
    client.OnConnected = [this](TComponent*) { events.push_back("OnConnected"); };
    client.OnDisconnected = [this](TComponent*) { events.push_back("OnDisconnected"); };
  }
};

TEST(NetTCPClient, ConnectReportsResolvingOnlyForNamesThenConnectingAndConnected) {
  TRawListener peer;
  struct Case {
    const char* host;
    std::vector<std::string> expected;
  };
  // A name is resolved first and gets a report of its own, while a literal address goes straight
  // to connecting. In both cases the client's status text comes before its OnConnected event.
  const Case cases[] = {
      {"localhost",
       {"handler: Resolving hostname localhost.", "handler: Connecting to 127.0.0.1.",
        "client: Connected.", "OnConnected"}},
      {"127.0.0.1", {"handler: Connecting to 127.0.0.1.", "client: Connected.", "OnConnected"}},
  };
  for (const Case& c : cases) {
    TNetTCPClient client;
    TEventLog log;
    log.Attach(client);
    client.SetHost(c.host);
    client.SetPort(peer.Port());
    client.ConnectToHost();
    // Accepting after the connect works on one thread because the system completes the handshake
    // for a listening socket by itself.
    auto far = peer.Accept();
    ASSERT_TRUE(far);
    EXPECT_EQ(log.events, c.expected) << c.host;
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(client.IOHandlerOwned());
    EXPECT_NE(client.SocketView(), nullptr);
  }
}

TEST(NetTCPClient, ConnectChecksItsSettingsBeforeMakingAHandler) {
  TNetTCPClient client;
  // Neither host nor port is set yet, so this also fixes the order of the checks: host first, then
  // port.
  EXPECT_THROW(client.ConnectToHost(), ENetHostRequired);
  client.SetHost("127.0.0.1");
  EXPECT_THROW(client.ConnectToHost(), ENetPortRequired);
  EXPECT_EQ(client.IOHandler(), nullptr);

  TRawListener peer;
  client.SetPort(peer.Port());
  client.ConnectToHost();
  auto far = peer.Accept();
  ASSERT_TRUE(far);
  // Kept to prove that the rejected second connect leaves the same handler in place. The line read
  // at the end shows that the connection still carries data too.
  TNetIOHandler* handler = client.IOHandler();
  try {
    client.ConnectToHost();
    FAIL();
  } catch (const ENetAlreadyConnected& e) {
    EXPECT_STREQ(e.what(), "Already connected.");
  }
  EXPECT_EQ(client.IOHandler(), handler);
  far->Send("still here\n");
  EXPECT_EQ(client.IOHandler()->ReadLine(), "still here");
}

TEST(NetTCPClient, RefusedConnectFreesTheDefaultHandlerAndAllowsARetry) {
  TNetTCPClient client;
  client.SetHost("127.0.0.1");
  // Nothing listens on this port, so the connect is refused.
  client.SetPort(testing::UnusedLoopbackPort());
  try {
    client.ConnectToHost();
    FAIL();
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10061);
  }
  // The handler made for the failed attempt must be gone, or the client would be left holding one
  // that never connected.
  EXPECT_EQ(client.IOHandler(), nullptr);
  EXPECT_FALSE(client.IsConnected());

  TRawListener peer;
  // Only the port changes for the retry; the host set earlier is still in force.
  client.SetPort(peer.Port());
  client.ConnectToHost();
  EXPECT_NE(client.IOHandler(), nullptr);
  EXPECT_TRUE(client.IsConnected());
}

TEST(NetTCPClient, CloseConnectionReportsInOrderAndOnlyOnce) {
  TNetTCPClient client;
  TEventLog log;
  log.Attach(client);
  client.CloseConnection();  // never connected: nothing at all
  EXPECT_TRUE(log.events.empty());

  TRawListener peer;
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.ConnectToHost();
  auto far = peer.Accept();
  ASSERT_TRUE(far);
  // Drops the events of the connect, so that the comparison below sees the close alone.
  log.events.clear();
  client.CloseConnection(true);
  // The second call finds no connection and must add no events, just like the call before the
  // first connect.
  client.CloseConnection(true);
  EXPECT_EQ(log.events, (std::vector<std::string>{"client: Disconnecting.", "OnDisconnected",
                                                  "client: Disconnected."}));
  EXPECT_FALSE(client.IsConnected());
  // The close has to reach the peer as an end of stream with no stray bytes before it.
  EXPECT_EQ(far->ReadAll(), "");  // the peer sees the close
  EXPECT_TRUE(far->Closed());
}

TEST(NetTCPClient, SettingsReachTheHandlerAtOnce) {
  TRawListener peer;
  TNetTCPClient client;
  // There is no handler yet, so the client has to keep the value and hand it over when connecting
  // makes one.
  client.SetReadTimeout(250);
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.ConnectToHost();
  EXPECT_EQ(client.IOHandler()->ReadTimeout(), 250);
  client.SetReadTimeout(100);
  EXPECT_EQ(client.IOHandler()->ReadTimeout(), 100);
  // Once a handler exists its value counts: after 250 and then 100 through the client, the 40 set
  // here is what the client reports.
  client.IOHandler()->SetReadTimeout(40);
  EXPECT_EQ(client.ReadTimeout(), 40);  // read back from the handler
  client.SetBoundIP("127.0.0.1");
  EXPECT_EQ(client.SocketView()->BoundIP(), "127.0.0.1");
}

// The bind events frame every connect; the socket is bound only when there is something to
// bind to (an address, a port or a port range), else the connect picks the local end.
TEST(NetTCPClient, ConnectBindsOnlyToWhatWasAskedFor) {
  // Used as both ends of the range, which leaves one possible local port and makes the result
  // predictable.
  const int rangeStart = testing::UnusedLoopbackPort();
  struct Case {
    const char* name;
    std::string boundIP;
    int first, last;
    std::string expectedAddress;
  };
  const Case cases[] = {
      {"nothing to bind", "", 0, 0, "127.0.0.1"},
      // Loopback answers on all of 127/8: the accepted peer shows the address bound to.
      {"an address", "127.0.0.2", 0, 0, "127.0.0.2"},
      {"a port range", "", rangeStart, rangeStart, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TLoopbackListener listener;
    TNetTCPClient client;
    std::vector<std::string> events;
    // The events are expected in every case, including the one where nothing is bound, so they do
    // not prove that a bind took place. The address and port seen by the peer do that.
    client.OnBeforeBind = [&](TComponent*) { events.push_back("before"); };
    client.OnAfterBind = [&](TComponent*) { events.push_back("after"); };
    client.SetBoundIP(c.boundIP);
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    client.SetBoundPortFirst(c.first);
    client.SetBoundPortLast(c.last);
    client.ConnectToHost();
    auto accepted = listener.Accept();
    EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(accepted->PeerAddress(), c.expectedAddress);
    // The peer's view of the remote port must match the client's own local port, whoever chose it.
    EXPECT_EQ(accepted->PeerPortNumber(), client.SocketView()->SocketHandle()->Port());
    // Only the range case knows its port beforehand; in the others the system picks it.
    if (c.first != 0) {
      EXPECT_EQ(accepted->PeerPortNumber(), rangeStart);
    }
  }
}

TEST(NetTCPClient, HandlerWorkReportsArriveAtTheConnection) {
  TRawListener peer;
  TNetTCPClient client;
  std::vector<std::string> events;
  client.OnWorkBegin = [&](TNetComponent* s, TWorkMode, std::int32_t) {
    // The handler does the reading, but the sender must be the connection, since it passes the
    // reports on as its own.
    events.push_back(s == &client ? "begin" : "?");
  };
  client.OnWork = [&](TNetComponent*, TWorkMode, std::int32_t n) {
    events.push_back(std::to_string(n));
  };
  client.OnWorkEnd = [&](TNetComponent*, TWorkMode) { events.push_back("end"); };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.ConnectToHost();
  auto far = peer.Accept();
  ASSERT_TRUE(far);
  // The counts reported are running totals in bytes: "a" with its CRLF makes 3, and the CRLF of
  // the empty line brings it to 5, where collecting ends.
  far->Send("a\r\n\r\n");
  TStringList lines;
  client.IOHandler()->CollectLines(&lines);
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "3", "5", "end"}));
  // A leading dot is doubled, so that no text line can be mistaken for the lone dot that ends the
  // message. That makes 7 bytes for "..dot", 7 for "plain" and 3 for the end mark, 17 in all.
  TStringList text{".dot", "plain"};
  client.WriteDotTerminated(text);
  EXPECT_EQ(far->Read(17), "..dot\r\nplain\r\n.\r\n");
}

TEST(NetTCPClient, CommandsReadMultiLineRepliesAndCheckTheirCodes) {
  TRawListener peer;
  TNetTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.ConnectToHost();
  auto far = peer.Accept();
  ASSERT_TRUE(far);

  // Blank lines ahead of a reply are skipped. Reading then goes on past the hyphen lines until the
  // one with a space after the code.
  far->Send("\r\n\r\n250-first\r\n250-second\r\n250 last\r\n");
  client.ReadReplyLines();
  EXPECT_EQ(client.LastReply()->Code(), "250");
  EXPECT_EQ(client.LastReply()->Text(), (TStringList{"first", "second", "last"}));

  // The reply is sent ahead of the command because SendCommand writes and then waits for the
  // answer within one call. Sent afterwards, it would never arrive.
  far->Send("200 OK\r\n");
  EXPECT_EQ(client.SendCommand("NOOP", {200, 250}), 200);
  EXPECT_EQ(far->Read(6), "NOOP\r\n");

  far->Send("550 No such thing\r\n");
  try {
    // A code outside the accepted list raises the reply as an error that carries its number and
    // text.
    client.SendCommand("GET x", {200});
    FAIL();
  } catch (const ENetReplyRFCError& e) {
    EXPECT_EQ(e.ReplyCode(), 550);
    EXPECT_EQ(e.Message(), "No such thing\r\n");
  }
  // The failed command has consumed its whole reply, so the next read starts at this one.
  far->Send("421 bye\r\n");
  EXPECT_EQ(client.ReadResponse(""), "421");  // any code
  far->Send("421 bye\r\n");
  // The same reply passed when no code was asked for; here the expected "200" turns it into an
  // error.
  EXPECT_THROW(client.ReadResponse("200"), ENetReplyRFCError);
}

TEST(NetTCPConnection, AHandlerDestroyedElsewhereIsForgotten) {
  TNetTCPConnection connection;
  // The test keeps ownership, so the connection holds a mere pointer that would dangle if the
  // handler's end went unnoticed.
  auto handler = std::make_unique<TNetIOHandlerStack>();
  connection.SetIOHandler(handler.get());
  EXPECT_EQ(connection.SocketView(), handler.get());
  EXPECT_EQ(handler->WorkRelay(), &connection);
  // Destroying the handler must clear both views of it in the connection, the general one and the
  // socket one.
  handler.reset();
  EXPECT_EQ(connection.IOHandler(), nullptr);
  EXPECT_EQ(connection.SocketView(), nullptr);
  EXPECT_FALSE(connection.IsConnected());
}

// The two failures differ in type and in wording, "Not connected." against "Not Connected", so
// they cannot be merged without breaking callers that compare the text.
TEST(NetTCPConnection, OperationsWithoutAHandlerFailWithTheirOwnTexts) {
  TNetTCPConnection connection;
  try {
    connection.WriteDotTerminated(TStringList{"x"});
    FAIL();
  } catch (const ENetNotConnected& e) {
    EXPECT_STREQ(e.what(), "Not connected.");
  }
  try {
    connection.CheckGracefulDisconnect(true);
    FAIL();
  } catch (const ENetException& e) {
    EXPECT_STREQ(e.what(), "Not Connected");
  }
  // The argument decides whether a missing handler is an error; with false the call returns
  // quietly.
  EXPECT_NO_THROW(connection.CheckGracefulDisconnect(false));
}

TEST(NetTCPClient, CommandsThroughAHandlerNeverConnectedAreNotConnected) {
  TNetTCPClient client;
  TNetIOHandlerStack handler;
  // An attached handler is not yet a connection: the command must fail just as it does with no
  // handler at all, not with a socket error.
  client.SetIOHandler(&handler);
  try {
    client.SendCommand("NOOP");
    FAIL();
  } catch (const ENetNotConnected& e) {
    EXPECT_STREQ(e.what(), "Not connected.");
  }
  EXPECT_FALSE(client.IsConnected());
}

TEST(NetTCPConnection, ReplacingAnOwnedHandlerFreesItAndUnlinksAnOtherOne) {
  TNetTCPConnection connection;
  connection.SetIOHandler(new TNetIOHandlerStack());  // freed below: the leak checker sees it
  // Ownership is claimed after attaching, because a newly set handler does not inherit the flag,
  // as the replacement below shows.
  connection.SetIOHandlerOwned(true);
  TNetIOHandlerStack second;
  connection.SetIOHandler(&second);
  // The flag has to fall with the old handler: the second one lives on the stack and must not be
  // deleted by the connection.
  EXPECT_FALSE(connection.IOHandlerOwned());
  EXPECT_EQ(second.WorkRelay(), &connection);
  connection.SetIOHandler(nullptr);
  // A detached handler must lose its link back, or it would go on reporting work to a connection
  // it no longer belongs to.
  EXPECT_EQ(second.WorkRelay(), nullptr);
}

}  // namespace
}  // namespace quenstral
