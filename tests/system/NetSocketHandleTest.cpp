#include "system/NetSocketHandle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/socket.h>
#endif

#include "runtime/Exception.h"
#include "system/NetException.h"
#include "system/NetStack.h"
#include "tests/support/Loopback.h"

namespace quenstral {
namespace {

using testing::TConnectedPair;
using testing::TLoopbackListener;

class NetSocketHandleTest : public ::testing::Test {
 protected:
  // A handle with a socket bound to 127.0.0.1 and the given port.
  static std::unique_ptr<TNetSocketHandle> BoundTo(int port) {
    auto handle = std::make_unique<TNetSocketHandle>();
    handle->OpenSocket();
    handle->SetIP("127.0.0.1");
    handle->SetPort(port);
    handle->BindLocal();
    return handle;
  }

  // The lowest of three consecutive ports that are free on 127.0.0.1 right now.
  static int ThreeFreePorts() {
    for (int base = 41000; base < 60000; base += 7) {
      std::vector<std::unique_ptr<TNetSocketHandle>> probes;
      bool free = true;
      for (int i = 0; i < 3 && free; ++i) {
        auto probe = std::make_unique<TNetSocketHandle>();
        probe->OpenSocket();
        probe->SetIP("127.0.0.1");
        probe->SetPort(base + i);
        free = probe->TryBindLocal();
        probes.push_back(std::move(probe));
      }
      if (free) return base;
    }
    return 0;
  }

  TNetStackUser user_;
};

TEST_F(NetSocketHandleTest, BindToAPortInUseGivesTheFixedMessage) {
  for (TNetIPVersion version : {Net_IPv4, Net_IPv6}) {
    TLoopbackListener taken(version);
    auto handle = std::make_unique<TNetSocketHandle>();
    handle->SetIPVersion(version);
    handle->OpenSocket();
    handle->SetIP(testing::LoopbackAddress(version));
    handle->SetPort(taken.Port());
    // Where listeners ask for address reuse by default, it never binds beside a listener.
    if (NetSystemReusesAddresses) handle->AllowAddressReuse();
    try {
      handle->BindLocal();
      ADD_FAILURE() << "bound beside a listener on " << testing::LoopbackAddress(version);
    } catch (const ENetCouldNotBindSocket& e) {
      EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_TRUE(handle->SocketAllocated());  // the caller decides when to release it
  }
}

TEST_F(NetSocketHandleTest, BindToPortZeroShowsTheChosenPort) {
  auto handle = BoundTo(0);
  EXPECT_GT(handle->Port(), 0);
  EXPECT_EQ(handle->IP(), "127.0.0.1");

  auto onlyMin = std::make_unique<TNetSocketHandle>();
  onlyMin->OpenSocket();
  onlyMin->SetClientPortMin(700);  // max 0: a single bind to a chosen port
  onlyMin->BindLocal();
  EXPECT_GT(onlyMin->Port(), 0);
  EXPECT_EQ(onlyMin->IP(), "0.0.0.0");
}

TEST_F(NetSocketHandleTest, PortRangeIsSearchedFromTheTopDown) {
  const int base = ThreeFreePorts();
  ASSERT_NE(base, 0);
  auto top = BoundTo(base + 2);
  auto handle = std::make_unique<TNetSocketHandle>();
  handle->OpenSocket();
  handle->SetIP("127.0.0.1");
  handle->SetClientPortMin(base);
  handle->SetClientPortMax(base + 2);
  handle->BindLocal();
  EXPECT_EQ(handle->Port(), base + 1);
}

TEST_F(NetSocketHandleTest, PortRangeErrors) {
  auto reversed = std::make_unique<TNetSocketHandle>();
  reversed->OpenSocket();
  reversed->SetClientPortMin(702);
  reversed->SetClientPortMax(700);
  try {
    reversed->BindLocal();
    FAIL();
  } catch (const ENetInvalidPortRange& e) {
    EXPECT_STREQ(e.what(), "Invalid Port Range (702 - 700)");
  }

  const int base = ThreeFreePorts();
  ASSERT_NE(base, 0);
  auto taken = BoundTo(base);
  auto handle = std::make_unique<TNetSocketHandle>();
  handle->OpenSocket();
  handle->SetIP("127.0.0.1");
  handle->SetClientPortMin(base);
  handle->SetClientPortMax(base);
  try {
    handle->BindLocal();
    FAIL();
  } catch (const ENetCanNotBindPortInRange& e) {
    EXPECT_EQ(e.Message(), FormatText("Can not bind in port range (%d - %d)", base, base));
  }
  EXPECT_EQ(handle->Port(), base);
}

TEST_F(NetSocketHandleTest, AcceptOnAWildcardListenerFillsBothEnds) {
  TNetSocketHandle listener;
  listener.OpenSocket();
  listener.BindLocal();  // every local address, a chosen port
  listener.ListenWithBacklog(15);
  EXPECT_EQ(listener.IP(), "0.0.0.0");

  TNetSocketHandle client;
  client.OpenSocket();
  client.SetPeerAddress("127.0.0.1", listener.Port(), Net_IPv4);
  client.ConnectPeer();
  EXPECT_EQ(client.PeerAddress(), "127.0.0.1");
  EXPECT_EQ(client.PeerPortNumber(), listener.Port());

  ASSERT_TRUE(listener.PollReadable(TimeoutInfinite));
  TNetSocketHandle accepted;
  ASSERT_TRUE(accepted.AcceptFrom(listener.Socket()));
  EXPECT_EQ(accepted.IP(), "127.0.0.1");
  EXPECT_EQ(accepted.Port(), listener.Port());
  EXPECT_EQ(accepted.PeerAddress(), "127.0.0.1");
  EXPECT_EQ(accepted.PeerPortNumber(), client.Port());
  EXPECT_EQ(accepted.IPVersion(), Net_IPv4);
}

// The addresses a handle records without asking the system (the local end of a connection
// accepted on a listener bound to one address, the peer of a connect) must be what the system
// answers, in its form: a connect to the wildcard address reaches a loopback address, and an
// address text with leading zeros comes back plain.
TEST_F(NetSocketHandleTest, RecordedAddressesAreTheSystemsOwn) {
  struct Case {
    const char* listenOn;
    const char* connectTo;
    TNetIPVersion version;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", Net_IPv4},
      {"", "127.000.000.001", Net_IPv4},
      {"", "0.0.0.0", Net_IPv4},
      {"127.0.0.1", "0.0.0.0", Net_IPv4},
      {"::1", "0:0:0:0:0:0:0:1", Net_IPv6},
      {"", "::1", Net_IPv6},
      {"", "::", Net_IPv6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listenOn) + " <- " + c.connectTo);
    TNetSocketHandle listener;
    listener.SetIPVersion(c.version);
    listener.OpenSocket();
    listener.SetIP(c.listenOn);
    listener.BindLocal();
    listener.ListenWithBacklog(15);

    TNetSocketHandle client;
    client.SetIPVersion(c.version);
    client.OpenSocket();
    client.SetPeerAddress(c.connectTo, listener.Port(), c.version);
    client.ConnectPeer();
    ASSERT_TRUE(listener.PollReadable(TimeoutInfinite));
    TNetSocketHandle accepted;
    ASSERT_TRUE(accepted.AcceptFrom(listener));

    std::string address;
    int port = 0;
    GlobalStack()->PeerAddressOf(client.Socket(), address, port);
    EXPECT_EQ(client.PeerAddress(), address);
    EXPECT_EQ(client.PeerPortNumber(), port);
    GlobalStack()->LocalAddressOf(accepted.Socket(), address, port);
    EXPECT_EQ(accepted.IP(), address);
    EXPECT_EQ(accepted.Port(), port);
    GlobalStack()->PeerAddressOf(accepted.Socket(), address, port);
    EXPECT_EQ(accepted.PeerAddress(), address);
    EXPECT_EQ(accepted.PeerPortNumber(), port);
    EXPECT_EQ(accepted.PeerPortNumber(), client.Port());
    EXPECT_EQ(accepted.IPVersion(), c.version);
  }
}

// Setting TCP_NODELAY skips the system call when the socket is known to have the value: a
// connection accepted on a listener that has it (where the system passes it on), or a socket
// set before. Whatever the path, the socket must then hold the value set, a new socket
// included.
TEST_F(NetSocketHandleTest, NoDelaySetIsTheSocketsWhateverWasKnown) {
  const auto noDelayOf = [](const TNetSocketHandle& handle) {
    return GlobalStack()->GetIntOption(handle.Socket(), NetProtocolTCP, NetOptionTCPNoDelay) != 0
               ? 1
               : 0;
  };
  for (const int onListener : {-1, 0, 1}) {
    SCOPED_TRACE(onListener);
    TNetSocketHandle listener;
    listener.OpenSocket();
    listener.SetIP("127.0.0.1");
    listener.BindLocal();
    if (onListener >= 0) listener.SetOption(NetProtocolTCP, NetOptionTCPNoDelay, onListener);
    listener.SetSendStallLimit(1500);
    listener.ListenWithBacklog(15);

    TNetSocketHandle client;
    client.OpenSocket();
    client.SetPeerAddress("127.0.0.1", listener.Port(), Net_IPv4);
    client.ConnectPeer();
    ASSERT_TRUE(listener.PollReadable(TimeoutInfinite));
    TNetSocketHandle accepted;
    ASSERT_TRUE(accepted.AcceptFrom(listener));
    for (const int value : {1, 1, 0, 0, 1}) {
      accepted.SetOption(NetProtocolTCP, NetOptionTCPNoDelay, value);
      EXPECT_EQ(noDelayOf(accepted), value);
    }
    accepted.SetSendStallLimit(1500);  // known from the listener or set: either way no failure
    accepted.SetSendStallLimit(0);

    // A new socket in the same handle starts unknown again.
    client.SetOption(NetProtocolTCP, NetOptionTCPNoDelay, 1);
    client.OpenSocket();
    EXPECT_EQ(noDelayOf(client), 0);
    client.SetOption(NetProtocolTCP, NetOptionTCPNoDelay, 1);
    EXPECT_EQ(noDelayOf(client), 1);
  }
}

// A connect that was told its local end is not wanted leaves IP and Port as they were; the
// next socket asks again.
TEST_F(NetSocketHandleTest, ConnectLeavesTheLocalEndUnaskedWhenNotWanted) {
  TLoopbackListener listener;
  TNetSocketHandle client;
  client.OpenSocket();
  client.SetLocalAddressWanted(false);
  client.SetPeerAddress("127.0.0.1", listener.Port(), Net_IPv4);
  client.ConnectPeer();
  EXPECT_EQ(client.Port(), 0);
  EXPECT_EQ(client.PeerPortNumber(), listener.Port());
  client.OpenSocket();
  client.SetPeerAddress("127.0.0.1", listener.Port(), Net_IPv4);
  client.ConnectPeer();
  EXPECT_NE(client.Port(), 0);
  EXPECT_EQ(client.IP(), "127.0.0.1");
}

// A receive that does not wait: nothing yet, then the bytes, then the end of stream; after
// it a plain close still ends the stream for the other side.
TEST_F(NetSocketHandleTest, ReceiveWithoutWaitingAndCloseAfterTheEndOfStream) {
  TConnectedPair pair;
  TBytes in(16);
  EXPECT_EQ(pair.Server->ReceiveChunkNow(in), -1);
  pair.Client->SendChunk(TBytes{'a', 'b'});
  ASSERT_TRUE(pair.Server->PollReadable(TimeoutInfinite));
  EXPECT_EQ(pair.Server->ReceiveChunkNow(in), 2);
  pair.Client->SendChunk(TBytes{'c'});
  GlobalStack()->PlatformShutdown(pair.Client->Socket(), NetShutdownSend);
  ASSERT_TRUE(pair.Server->PollReadable(TimeoutInfinite));
  EXPECT_EQ(pair.Server->ReceiveChunkNow(in), 1);
  EXPECT_EQ(pair.Server->ReceiveChunkNow(in), 0);
  pair.Server->ReleaseSocket();
  EXPECT_EQ(pair.Client->ReceiveChunk(in), 0);
  TBytes none;
  EXPECT_THROW(pair.Client->ReceiveChunkNow(none), ERangeError);
}

// A relay pipe carries the bytes of one connection on to another, in order, up to the end of
// stream. Sending from it to a peer that has gone fails with a socket error; SIGPIPE, whose
// default action would end the process, is neither delivered nor left pending.
TEST_F(NetSocketHandleTest, RelayPipeCarriesBytesAndFailsQuietlyToAGonePeer) {
  std::unique_ptr<TNetRelayPipe> pipe = TNetRelayPipe::Open();
#if defined(_WIN32)
  EXPECT_EQ(pipe, nullptr) << "Windows relays copy";
#else
  ASSERT_NE(pipe, nullptr);
  {
    TConnectedPair from;
    TConnectedPair to;
    std::string sent(3 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i)
      sent[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    std::thread writer([&] {
      const TBytes piece(sent.begin(), sent.end());
      for (int offset = 0; offset < static_cast<int>(piece.size());) {
        offset += from.Client->SendChunk(piece, offset, static_cast<int>(piece.size()) - offset);
      }
      from.Client->ShutdownSending();
    });
    std::string got;
    std::thread reader([&] {
      TBytes room(1 << 16);
      for (int count; (count = to.Client->ReceiveChunk(room)) > 0;)
        got.append(room.begin(), room.begin() + count);
    });
    for (;;) {
      ASSERT_TRUE(from.Server->PollReadable(30000));
      const int count = from.Server->ReceiveIntoPipe(*pipe, pipe->Room());
      if (count == 0) break;
      ASSERT_GT(count, 0);
      EXPECT_EQ(pipe->Held(), count);
      to.Server->SendFromPipe(*pipe);
      EXPECT_EQ(pipe->Held(), 0);
    }
    to.Server->ReleaseSocket();
    writer.join();
    reader.join();
    EXPECT_TRUE(got == sent) << got.size() << " bytes of " << sent.size();
  }
  struct sigaction previous {};
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &fatal, &previous);
  TConnectedPair from;
  TConnectedPair to;
  from.Client->SendChunk(TBytes(1000, 'x'));
  ASSERT_TRUE(from.Server->PollReadable(30000));
  ASSERT_EQ(from.Server->ReceiveIntoPipe(*pipe, pipe->Room()), 1000);
  // The peer resets: the first send reports the reset, the next one finds the connection shut.
  const linger reset{1, 0};
  ::setsockopt(to.Client->Socket(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  to.Client->ReleaseSocket();
  EXPECT_THROW(to.Server->SendFromPipe(*pipe), ENetSocketError);
  EXPECT_THROW(to.Server->SendFromPipe(*pipe), ENetSocketError);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigaction(SIGPIPE, &previous, nullptr);
#endif
}

TEST_F(NetSocketHandleTest, IPv6LoopbackUsesTheLongText) {
  TConnectedPair pair(Net_IPv6);
  EXPECT_EQ(pair.Server->IP(), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(pair.Server->PeerAddress(), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(pair.Server->IPVersion(), Net_IPv6);
  EXPECT_EQ(pair.Client->PeerPortNumber(), pair.Server->Port());
  pair.Client->SendChunk(TBytes{'6'});
  TBytes in(4);
  EXPECT_EQ(pair.Server->ReceiveChunk(in), 1);
}

TEST_F(NetSocketHandleTest, IPv4AndIPv6WildcardsShareAPort) {
  TNetSocketHandle v4;
  v4.OpenSocket();
  v4.BindLocal();
  v4.ListenWithBacklog(15);
  TNetSocketHandle v6;
  v6.SetIPVersion(Net_IPv6);
  v6.OpenSocket();
  v6.SetPort(v4.Port());
  v6.AllowAddressReuse();
  EXPECT_NO_THROW(v6.BindLocal());
  EXPECT_EQ(v6.IP(), "0:0:0:0:0:0:0:0");
}

TEST_F(NetSocketHandleTest, ConnectToAClosedPortIsRefused) {
  int port;
  {
    auto probe = BoundTo(0);
    port = probe->Port();
  }
  TNetSocketHandle client;
  client.OpenSocket();
  client.SetPeerAddress("127.0.0.1", port, Net_IPv4);
  try {
    client.ConnectPeer();
    FAIL();
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10061);
    EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
  }
  EXPECT_TRUE(client.SocketAllocated());
}

TEST_F(NetSocketHandleTest, OperationsOnAReleasedHandleAreNotASocket) {
  TConnectedPair pair;
  pair.Client->ReleaseSocket();
  EXPECT_FALSE(pair.Client->SocketAllocated());
  EXPECT_EQ(pair.Client->Socket(), InvalidRawSocket);
  EXPECT_EQ(pair.Client->ReadWaitList(), nullptr);
  TBytes data{'x'};
  try {
    pair.Client->SendChunk(data);
    FAIL();
  } catch (const ENetNotASocket& e) {
    EXPECT_EQ(e.ErrorCode(), 10038);
    EXPECT_STREQ(e.what(), "Socket Error # 10038\r\nSocket operation on non-socket.");
  }
  EXPECT_THROW(pair.Client->ReceiveChunk(data), ENetNotASocket);
  EXPECT_THROW(pair.Client->PollReadable(0), ENetNotASocket);
  EXPECT_THROW(pair.Client->ListenWithBacklog(1), ENetNotASocket);
  try {
    pair.Client->ReadableWithin(0);
    FAIL();
  } catch (const ENetConnClosedGracefully& e) {
    EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
  }
  EXPECT_NO_THROW(pair.Client->ReleaseSocket());  // a second release does nothing
  // The peer sees the close.
  EXPECT_TRUE(pair.Server->ReadableWithin(TimeoutInfinite));
  EXPECT_EQ(pair.Server->ReceiveChunk(data), 0);
}

TEST_F(NetSocketHandleTest, ReadinessWaitsWithZeroAndWithoutLimit) {
  TConnectedPair pair;
  EXPECT_FALSE(pair.Server->ReadableWithin(0));
  pair.Client->SendChunk(TBytes{'a', 'b'});
  EXPECT_TRUE(pair.Server->ReadableWithin(TimeoutInfinite));
  TBytes in(1);
  EXPECT_EQ(pair.Server->ReceiveChunk(in), 1);
  EXPECT_TRUE(pair.Server->ReadableWithin(0));
  EXPECT_EQ(pair.Server->ReceiveChunk(in), 1);
  EXPECT_FALSE(pair.Server->ReadableWithin(0));
}

TEST_F(NetSocketHandleTest, WaitOnEitherOfTwoHandles) {
  TConnectedPair first;
  TConnectedPair second;
  TNetSocketHandle& a = *first.Server;
  TNetSocketHandle& b = *second.Server;
  EXPECT_EQ(a.ReadableWithinEither(b, 0), 0);
  second.Client->SendChunk(TBytes{'x'});
  EXPECT_EQ(a.ReadableWithinEither(b, TimeoutInfinite), TNetSocketHandle::ReadyOther);
  first.Client->SendChunk(TBytes{'y'});
  EXPECT_EQ(a.ReadableWithinEither(b, TimeoutInfinite),
            TNetSocketHandle::ReadyThis | TNetSocketHandle::ReadyOther);
  // A handle without a socket counts as ready at once.
  b.ReleaseSocket();
  TBytes in(1);
  EXPECT_EQ(a.ReceiveChunk(in), 1);
  EXPECT_EQ(a.ReadableWithinEither(b, TimeoutInfinite), TNetSocketHandle::ReadyOther);
}

TEST_F(NetSocketHandleTest, IPVersionIsGuardedWhileASocketIsHeld) {
  TNetSocketHandle handle;
  handle.OpenSocket();
  EXPECT_NO_THROW(handle.SetIPVersion(Net_IPv4));
  try {
    handle.SetIPVersion(Net_IPv6);
    FAIL();
  } catch (const ENetCannotSetIPVersionWhenConnected& e) {
    EXPECT_STREQ(e.what(), "Cannot change IPVersion when connected");
  }
  handle.ReleaseSocket();
  handle.SetIPVersion(Net_IPv6);
  handle.SetIP("::1");
  handle.OpenSocket();
  handle.BindLocal();
  EXPECT_EQ(handle.IP(), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(handle.IPVersion(), Net_IPv6);
}

TEST_F(NetSocketHandleTest, OpenSocketKeepsThePreparedBinding) {
  TNetSocketHandle handle;
  handle.SetIP("127.0.0.1");
  handle.SetPort(0);
  handle.SetClientPortMin(5);
  handle.OpenSocket();
  RawSocket first = handle.Socket();
  EXPECT_NE(first, InvalidRawSocket);
  EXPECT_EQ(handle.IP(), "127.0.0.1");
  EXPECT_EQ(handle.ClientPortMin(), 5);
  ASSERT_NE(handle.ReadWaitList(), nullptr);
  EXPECT_EQ(handle.ReadWaitList()->SocketCount(), 1);
  handle.OpenSocket();  // releases the first socket
  EXPECT_NE(handle.Socket(), InvalidRawSocket);
  handle.ResetBinding(false);
  EXPECT_EQ(handle.IP(), "127.0.0.1");
  EXPECT_FALSE(handle.SocketAllocated());
}

TEST_F(NetSocketHandleTest, BindingsCollection) {
  int owner = 0;
  TNetSocketHandles bindings(&owner);
  bindings.SetDefaultPortNumber(8080);
  TNetSocketHandle* binding = bindings.AddBinding();
  EXPECT_EQ(binding->Port(), 8080);
  EXPECT_EQ(binding->IP(), "");
  EXPECT_EQ(binding->IPVersion(), Net_IPv4);
  EXPECT_EQ(binding->ClientPortMin(), 0);
  EXPECT_EQ(binding->ClientPortMax(), 0);
  EXPECT_EQ(bindings.BindingAt(0), binding);
  EXPECT_THROW(bindings.BindingAt(1), ERangeError);

  TNetSocketHandle source;
  source.SetLocalAddress("::1", 99, Net_IPv6);
  source.SetPeerAddress("::2", 7, Net_IPv6);
  binding->Assign(source);
  EXPECT_EQ(binding->IP(), "::1");
  EXPECT_EQ(binding->Port(), 99);
  EXPECT_EQ(binding->PeerAddress(), "::2");
  EXPECT_EQ(binding->PeerPortNumber(), 7);
  EXPECT_EQ(binding->IPVersion(), Net_IPv6);
  TCollectionItem other;
  EXPECT_THROW(binding->Assign(other), EConvertError);
}

}  // namespace
}  // namespace quenstral
