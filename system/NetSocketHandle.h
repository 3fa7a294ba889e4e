#pragma once

// One socket as the layers above hold it, safe to close from another thread while a call on it
// is under way; also a server's set of bindings and the in-system relay pipe.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "runtime/Collection.h"
#include "runtime/Text.h"
#include "system/NetGlobal.h"
#include "system/NetSocketLibrary.h"

namespace quenstral {

class TNetSocketHandles;
class TNetSocketList;

// A pipe through which a relay moves bytes from one socket to another inside the system, so
// that they are not copied into the program and out again (Linux). Open answers none where
// the platform has no such pipe or cannot make one now; the relay then copies.
class TNetRelayPipe {
 public:
  static std::unique_ptr<TNetRelayPipe> Open();
  ~TNetRelayPipe();
  TNetRelayPipe(const TNetRelayPipe&) = delete;
  TNetRelayPipe& operator=(const TNetRelayPipe&) = delete;

  // Bytes received into the pipe and not yet sent on.
  int Held() const noexcept { return held_; }
  // How many more bytes one receive may bring in.
  int Room() const noexcept { return std::max(capacity_ - held_, 1); }

 private:
  friend class TNetSocketHandle;
  TNetRelayPipe(const int (&ends)[2], int capacity)
      : ends_{ends[0], ends[1]}, capacity_(capacity) {}

  int ends_[2];  // read, write
  int capacity_;
  int held_ = 0;
};

// One socket with the addresses it is bound and connected to. A server keeps one handle per
// listening address in its TNetSocketHandles; every connection sends and receives through one
// handle owned by its socket I/O handler. Every operation is one or two calls into
// GlobalStack(), which its owner must hold (AcquireStack) for the handle's lifetime. The
// handle adds the choice of a local port from a port range, safe closing from another thread,
// and a private one-socket list for readiness waits.
//
// Thread safety: a handle is worked by one owning thread, except that another thread may call
// ReleaseSocket at any time (server stop, timed connect), and a helper thread may run
// ConnectPeer while the owner may release. The close mechanism:
//  - Every operation that passes the descriptor to the system (bind, listen, options, connect,
//    accept on a listening handle, send, receive, readiness waits, address queries) first
//    registers as a call in flight under CloseLock and takes its own copy of the descriptor
//    (and of ReadWaitList), then makes the system call without the lock.
//  - ReleaseSocket takes CloseLock and forgets the descriptor at once (SocketAllocated turns false,
//    later operations see no socket). With no call in flight it closes (on Windows after a shutdown
//    of the sending side unless a receive has seen the peer's end of stream; on Linux the close
//    alone sends the same FIN). With calls in flight it only shuts the socket down both ways, which
//    wakes a blocked receive (it answers 0), a readiness wait (it answers ready), an accept or a
//    connect (they fail), and leaves the descriptor open; the last call in flight to finish closes
//    it. So a descriptor number is never released while another thread may still pass it to the
//    system, and Linux cannot hand it to a new connection under a running call.
//  - A call that fails because the handle was closed under it raises ENetNotASocket (10038),
//    as an operation on a socket without descriptor does.
// Socket() answers the current descriptor for callers that need the number itself; a caller
// that passes it to the stack directly gets none of this protection.
class TNetSocketHandle : public TCollectionItem {
 public:
  // With a collection, Port starts at the collection's DefaultPortNumber; the collection
  // adds the item itself (TNetSocketHandles::AddBinding).
  explicit TNetSocketHandle(TNetSocketHandles* collection = nullptr);
  ~TNetSocketHandle() override;

  int ClientPortMin() const { return client_port_min_; }
  void SetClientPortMin(int value) { client_port_min_ = value; }
  int ClientPortMax() const { return client_port_max_; }
  void SetClientPortMax(int value) { client_port_max_ = value; }
  const std::string& IP() const { return ip_; }
  void SetIP(std::string value) {
    ip_ = std::move(value);
    local_from_system_ = false;
  }
  TNetIPVersion IPVersion() const { return ip_version_; }
  // ENetCannotSetIPVersionWhenConnected while a socket is held.
  void SetIPVersion(TNetIPVersion value);
  int Port() const { return port_; }
  void SetPort(int value) {
    port_ = value;
    local_from_system_ = false;
  }
  RawSocket Socket() const { return socket_.load(std::memory_order_acquire); }
  bool SocketAllocated() const { return Socket() != InvalidRawSocket; }
  const std::string& PeerAddress() const { return peer_address_; }
  int PeerPortNumber() const { return peer_port_; }
  bool UseOverlapped() const { return use_overlapped_; }
  void SetUseOverlapped(bool value) { use_overlapped_ = value; }
  std::recursive_mutex& CloseLock() const { return close_lock_; }
  // The one-socket list for readiness waits; none without a socket. Borrowed.
  TNetSocketList* ReadWaitList() const;

  // Releases any socket held, then makes a new one of IPVersion. IP, Port, the port range
  // and IPVersion survive.
  void OpenSocket(int socketType = NetSockStream, int protocol = NetProtocolIP);
  virtual void ReleaseSocket();
  // Takes the descriptor over without closing one held before.
  void AdoptSocket(RawSocket socket);
  // Forgets (does not close) the socket and the addresses; IPVersion becomes Net_IPv4.
  void ResetBinding(bool resetLocal);

  void BindLocal();
  bool TryBindLocal();
  // The socket error code of the last TryBindLocal that failed (-1: not a socket error), 0
  // after one that succeeded.
  int LastBindError() const { return last_bind_error_; }
  bool BindInPortRange();
  void ListenWithBacklog(int backlog);
  // Whether a listening handle of this process listened on the port (of the IP version) and
  // the last to do so gave it up, by a close, within the time; false while one listens there.
  static bool ListenerGaveUpPortWithin(int port, TNetIPVersion ipVersion,
                                       std::chrono::milliseconds time);
  // Sets an integer option. TCP_NODELAY is remembered for the current socket, so that setting
  // the value it already has makes no system call.
  void SetOption(int level, int optionName, std::int32_t value);
  // Lets a listener bind over connections of an earlier listener left in TIME_WAIT (never
  // beside another listener): the address-reuse option, set before binding.
  void AllowAddressReuse() { SetOption(NetSocketLevel, NetOptionReuseAddress, 1); }
  // Keeps the port for this socket alone (no other socket binds it, whatever its options),
  // set before binding; only where NetSystemBindsExclusively.
  void ClaimAddressExclusively() { SetOption(NetSocketLevel, NetOptionExclusiveAddressUse, 1); }

  // Accepts one pending connection of the listening socket; false (no error) when none could
  // be accepted. Afterwards IP and Port hold the local end, PeerAddress and PeerPortNumber the
  // client's, and IPVersion the connection's family.
  bool AcceptFrom(RawSocket listening);
  // As above on a listening handle, whose descriptor stays protected during the accept; a
  // listening handle closed meanwhile gives false. Where the system hands the listening
  // socket's TCP_NODELAY and send limit on to the sockets it accepts (Linux), the accepted
  // handle knows them, and setting them again there makes no system call.
  bool AcceptFrom(TNetSocketHandle& listening);
  // Connects to PeerAddress and PeerPortNumber; afterwards IP and Port hold the local end (as
  // the system answers it), unless SetLocalAddressWanted(false) was called for this socket.
  virtual void ConnectPeer();
  // False: the next ConnectPeer does not ask the system for the local end (IP and Port keep
  // what they held), for an owner that never reads it. Back to true with the next socket.
  void SetLocalAddressWanted(bool value) { local_address_wanted_ = value; }
  void SetPeerAddress(std::string address, int port, TNetIPVersion ipVersion);
  void SetLocalAddress(std::string address, int port, TNetIPVersion ipVersion);
  void RefreshLocalAddress();
  void RefreshPeerAddress();

  int SendChunk(const TBytes& buffer, int offset = 0, int size = -1);
  // 0 means the peer has closed (or this handle was closed under the receive).
  int ReceiveChunk(TBytes& buffer);
  // As ReceiveChunk, without waiting: -1 when nothing is waiting to be received.
  int ReceiveChunkNow(TBytes& buffer);
  // The same two into room the caller owns (any memory, not only a byte array), which must
  // hold at least one byte: ERangeError otherwise.
  int ReceiveChunk(std::span<std::uint8_t> room);
  int ReceiveChunkNow(std::span<std::uint8_t> room);
  int ReceiveDatagramFrom(TBytes& buffer, std::string& address, int& port, TNetIPVersion ipVersion);
  // Moves at most limit bytes that have arrived into the pipe, as ReceiveChunk receives them
  // (after a readiness wait it does not wait): the count, 0 when the peer has ended its
  // stream, -1 when the pipe has no room.
  int ReceiveIntoPipe(TNetRelayPipe& pipe, int limit);
  // Sends all the bytes the pipe holds, as SendChunk sends, failing as it fails.
  void SendFromPipe(TNetRelayPipe& pipe);

  // Ends the sending direction only (the peer reads the end of the stream); receiving goes on.
  // Nothing happens without a socket, and a failure (the peer already gone) is ignored.
  void ShutdownSending() noexcept;

  // A send that can hand nothing to the system for this many milliseconds fails with a socket
  // error instead of waiting on (0: no limit). A peer that stops reading then cannot hold the
  // sending thread for ever; the connection is not to be used after such a failure. The limit
  // is remembered for the current socket: setting the one it has makes no system call.
  void SetSendStallLimit(int milliseconds);
  // Ends the connection with a reset instead of the orderly end (bytes not yet sent are
  // dropped): the peer sees a failed connection, never a stream that ended normally. Calls in
  // flight in other threads are woken as ReleaseSocket wakes them (on Windows without sending
  // anything; on Linux by its shutdown), and the last of them closes with the reset. Nothing
  // without a socket.
  void ResetConnection() noexcept;
  // Without waiting, and without taking anything: 1 when bytes wait to be received, 0 when the
  // peer has ended its stream, -1 when nothing is there yet. A connection the peer reset, or
  // one that failed otherwise, raises its socket error; ENetNotASocket without a socket.
  int PeekNow();

  // ENetConnClosedGracefully without a socket; otherwise PollReadable.
  bool ReadableWithin(int milliseconds);
  // True when a receive (or an accept) will not block. TimeoutInfinite waits without limit.
  // Without a socket: ENetNotASocket.
  bool PollReadable(int milliseconds);
  // Waits until this handle's socket or the other's is readable, within the time. Answers
  // which are: ReadyThis, ReadyOther or both; 0 when the time ran out. Both descriptors stay
  // protected for the wait, so that a close from another thread ends it at once; a handle
  // without a socket counts as ready (its next receive tells that it was closed).
  static constexpr int ReadyThis = 1;
  static constexpr int ReadyOther = 2;
  int ReadableWithinEither(TNetSocketHandle& other, int milliseconds);

  // Copies IP, Port, PeerAddress, PeerPortNumber and IPVersion of a handle of the same class
  // (never the socket); other sources are refused by the collection item's copy.
  void CopyFrom(const TCollectionItem& source);
  void Assign(const TCollectionItem& source) override { CopyFrom(source); }
  std::string ClassName() const override { return "TNetSocketHandle"; }

 private:
  class TCallInFlight;
  struct TDeferredClose {
    RawSocket socket;
    bool reset;  // with a reset, else in the orderly way
  };
  void FinishCall();
  // Notes that the listening socket held was given up (under CloseLock).
  void ForgetListening();
  bool AcceptOn(RawSocket listening, const TNetSocketHandle* listener);
  // Notes a receive's result: 0 into room of at least one byte is the peer's end of stream.
  int NoteReceived(RawSocket socket, int count, std::size_t room);

  int client_port_min_ = 0;
  int client_port_max_ = 0;
  std::string ip_;
  TNetIPVersion ip_version_ = Net_IPv4;
  int port_ = 0;
  // IP and Port were answered by the system for the current socket.
  bool local_from_system_ = false;
  std::string peer_address_;
  int peer_port_ = 0;
  bool use_overlapped_ = false;

  mutable std::recursive_mutex close_lock_;
  std::atomic<RawSocket> socket_{InvalidRawSocket};
  // The current socket has received the peer's end of stream.
  std::atomic<bool> peer_finished_{false};
  // Option values the current socket is known to have; -1: unknown. Set by the owner, reset
  // by whichever thread releases the socket.
  std::atomic<int> known_no_delay_{-1};
  std::atomic<int> known_send_stall_limit_{-1};
  std::atomic<bool> local_address_wanted_{true};
  // Guarded by close_lock_:
  std::shared_ptr<TNetSocketList> read_wait_list_;
  int calls_in_flight_ = 0;
  std::vector<TDeferredClose> closes_deferred_;
  // The current socket listens (and is counted among this process's listeners).
  bool listening_ = false;
  int last_bind_error_ = 0;
};

// The bindings of a server: an owned collection of TNetSocketHandle.
class TNetSocketHandles : public TOwnedCollection {
 public:
  explicit TNetSocketHandles(void* owner);

  // A new binding with Port = DefaultPortNumber, empty IP, Net_IPv4, port range 0..0.
  TNetSocketHandle* AddBinding();
  // ERangeError outside 0..Count()-1.
  TNetSocketHandle* BindingAt(int index) const;
  int DefaultPortNumber() const { return default_port_number_; }
  void SetDefaultPortNumber(int value) { default_port_number_ = value; }

 private:
  int default_port_number_ = 0;
};

}  // namespace quenstral
