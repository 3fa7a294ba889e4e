#include "system/NetSocketHandle.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <typeinfo>
#include <utility>

#include "runtime/Exception.h"
#include "system/NetException.h"
#include "system/NetStack.h"

namespace quenstral {

namespace {

TNetStack& Stack() {
  TNetStack* stack = GlobalStack();
  QUENSTRAL_ASSERT(stack != nullptr);
  return *stack;
}

// A receive asks for at most what an int counts.
int RoomLength(std::span<std::uint8_t> room) {
  return static_cast<int>(std::min<std::size_t>(room.size(), std::numeric_limits<int>::max()));
}

// The wildcard address (0.0.0.0 or ::), which a bound socket does not keep as its own and a
// connect replaces with a loopback address.
bool IsWildcardAddress(const std::string& text, TNetIPVersion ipVersion) {
  const TNetRawAddress raw = Stack().TextToAddress(text, ipVersion);
  for (std::uint8_t byte : raw.Bytes) {
    if (byte != 0) return false;
  }
  return true;
}

// Closes the socket with a reset: a lingering close with no time to linger. No shutdown before
// it, which would send the orderly end first.
void CloseWithReset(RawSocket socket) {
#if defined(_WIN32)
  const struct {
    std::uint16_t on;
    std::uint16_t seconds;
  } linger{1, 0};
#else
  const struct {
    int on;
    int seconds;
  } linger{1, 0};
#endif
  try {
    Stack().SetRawOption(socket, NetSocketLevel, NetOptionLinger, &linger, sizeof linger);
  } catch (const ENetException&) {  // closed all the same
  }
  Stack().PlatformClose(socket);
}

// The ports this process's listeners have listened on: for each port of an IP version, how
// many listen there now and when the last of them gave it up.
class TListenedPorts {
 public:
  void Listening(int port, TNetIPVersion ipVersion) {
    std::lock_guard<std::mutex> guard(lock_);
    ++ports_[{port, ipVersion}].listeners;
  }
  void GivenUp(int port, TNetIPVersion ipVersion) {
    std::lock_guard<std::mutex> guard(lock_);
    TPort& entry = ports_[{port, ipVersion}];
    if (entry.listeners > 0) --entry.listeners;
    entry.givenUp = std::chrono::steady_clock::now();
  }
  bool GivenUpWithin(int port, TNetIPVersion ipVersion, std::chrono::milliseconds time) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = ports_.find({port, ipVersion});
    return found != ports_.end() && found->second.listeners == 0 && found->second.givenUp &&
           std::chrono::steady_clock::now() - *found->second.givenUp <= time;
  }

 private:
  struct TPort {
    int listeners = 0;
    std::optional<std::chrono::steady_clock::time_point> givenUp;
  };
  std::mutex lock_;
  std::map<std::pair<int, TNetIPVersion>, TPort> ports_;
};

TListenedPorts& ListenedPorts() {
  static TListenedPorts* ports = new TListenedPorts;  // used up to process end
  return *ports;
}

}  // namespace

// Registers one call that passes the descriptor to the system; see the class comment.
class TNetSocketHandle::TCallInFlight {
 public:
  explicit TCallInFlight(TNetSocketHandle& handle) : handle_(handle) {
    std::lock_guard<std::recursive_mutex> guard(handle_.close_lock_);
    socket_ = handle_.socket_.load(std::memory_order_relaxed);
    if (socket_ != InvalidRawSocket) {
      ++handle_.calls_in_flight_;
      list_ = handle_.read_wait_list_;
    }
  }
  ~TCallInFlight() {
    if (socket_ != InvalidRawSocket) handle_.FinishCall();
  }
  TCallInFlight(const TCallInFlight&) = delete;
  TCallInFlight& operator=(const TCallInFlight&) = delete;

  RawSocket Socket() const { return socket_; }
  TNetSocketList* List() const { return list_.get(); }
  // True when the handle no longer holds the descriptor this call was made with.
  bool ClosedMeanwhile() const { return handle_.Socket() != socket_; }
  // Runs the call; a socket error caused by a close under it becomes ENetNotASocket.
  template <class F>
  auto Run(F&& call) -> decltype(call(RawSocket{})) {
    try {
      return call(socket_);
    } catch (const ENetSocketError& e) {
      if (socket_ != InvalidRawSocket && ClosedMeanwhile() && e.ErrorCode() != NetErrorNotASocket) {
        Stack().RaiseForCode(NetErrorNotASocket);
      }
      throw;
    }
  }

 private:
  TNetSocketHandle& handle_;
  RawSocket socket_ = InvalidRawSocket;
  std::shared_ptr<TNetSocketList> list_;
};

void TNetSocketHandle::FinishCall() {
  std::vector<TDeferredClose> toClose;
  std::lock_guard<std::recursive_mutex> guard(close_lock_);
  if (--calls_in_flight_ == 0) toClose.swap(closes_deferred_);
  for (const TDeferredClose& close : toClose) {
    if (close.reset) {
      CloseWithReset(close.socket);
    } else {
      Stack().ShutdownAndClose(close.socket);
    }
  }
}

bool TNetSocketHandle::ListenerGaveUpPortWithin(int port, TNetIPVersion ipVersion,
                                                std::chrono::milliseconds time) {
  return ListenedPorts().GivenUpWithin(port, ipVersion, time);
}

void TNetSocketHandle::ForgetListening() {
  if (!listening_) return;
  listening_ = false;
  ListenedPorts().GivenUp(port_, ip_version_);
}

TNetSocketHandle::TNetSocketHandle(TNetSocketHandles* collection) {
  ResetBinding(true);
  client_port_min_ = 0;
  client_port_max_ = 0;
  if (collection) port_ = collection->DefaultPortNumber();
}

TNetSocketHandle::~TNetSocketHandle() {
  try {
    ReleaseSocket();
  } catch (...) {
    // A destructor never throws; the descriptor is gone in any case.
  }
}

TNetSocketList* TNetSocketHandle::ReadWaitList() const {
  std::lock_guard<std::recursive_mutex> guard(close_lock_);
  return read_wait_list_.get();
}

void TNetSocketHandle::SetIPVersion(TNetIPVersion value) {
  if (value == ip_version_) return;
  if (SocketAllocated()) throw ENetCannotSetIPVersionWhenConnected();
  ip_version_ = value;
}

void TNetSocketHandle::OpenSocket(int socketType, int protocol) {
  ReleaseSocket();
  if (SocketAllocated()) ResetBinding(true);
  AdoptSocket(Stack().NewSocket(socketType, protocol, ip_version_, use_overlapped_));
}

void TNetSocketHandle::ReleaseSocket() {
  std::lock_guard<std::recursive_mutex> guard(close_lock_);
  const RawSocket socket = Socket();
  if (socket == InvalidRawSocket) return;
  // Forget the descriptor first, so that nothing below can lead to a second close.
  const bool peerFinished = peer_finished_.load(std::memory_order_relaxed);
  AdoptSocket(InvalidRawSocket);
  if (calls_in_flight_ == 0) {
    // After the peer's end of stream, a close alone sends the FIN a shutdown would send.
    if (peerFinished) {
      Stack().PlatformClose(socket);
    } else {
      Stack().ShutdownAndClose(socket);
    }
  } else {
    // Wake the calls in flight; the last of them closes the descriptor.
    closes_deferred_.push_back({socket, false});
    Stack().PlatformShutdown(socket, NetShutdownBoth);
  }
}

void TNetSocketHandle::AdoptSocket(RawSocket socket) {
  std::shared_ptr<TNetSocketList> list;
  if (socket != InvalidRawSocket) {
    list = TNetSocketList::NewSocketList();
    list->AddSocket(socket);
  }
  std::lock_guard<std::recursive_mutex> guard(close_lock_);
  ForgetListening();
  socket_.store(socket, std::memory_order_release);
  peer_finished_.store(false, std::memory_order_relaxed);
  read_wait_list_ = std::move(list);
  known_no_delay_ = -1;
  known_send_stall_limit_ = -1;
  local_address_wanted_ = true;
}

void TNetSocketHandle::ResetBinding(bool resetLocal) {
  AdoptSocket(InvalidRawSocket);
  local_from_system_ = false;
  if (resetLocal) {
    ip_.clear();
    port_ = 0;
  }
  peer_address_.clear();
  peer_port_ = 0;
  ip_version_ = Net_IPv4;
}

void TNetSocketHandle::BindLocal() {
  if (port_ != 0 || client_port_min_ == 0 || client_port_max_ == 0) {
    if (!TryBindLocal()) throw ENetCouldNotBindSocket();
    return;
  }
  if (client_port_min_ > client_port_max_) {
    throw ENetInvalidPortRange(
        FormatText("Invalid Port Range (%d - %d)", client_port_min_, client_port_max_));
  }
  if (!BindInPortRange()) {
    throw ENetCanNotBindPortInRange(
        FormatText("Can not bind in port range (%d - %d)", client_port_min_, client_port_max_));
  }
}

bool TNetSocketHandle::TryBindLocal() {
  try {
    TCallInFlight call(*this);
    call.Run([&](RawSocket s) { Stack().BindSocket(s, ip_, port_, ip_version_); });
    RefreshLocalAddress();
    last_bind_error_ = 0;
    return true;
  } catch (const ENetSocketError& e) {
    last_bind_error_ = e.ErrorCode();
    return false;
  } catch (const Exception&) {
    last_bind_error_ = -1;
    return false;
  }
}

bool TNetSocketHandle::BindInPortRange() {
  if (client_port_min_ > client_port_max_) return false;
  for (int port = client_port_max_; port >= client_port_min_; --port) {
    port_ = port;
    if (TryBindLocal()) return true;
  }
  return false;
}

void TNetSocketHandle::ListenWithBacklog(int backlog) {
  TCallInFlight call(*this);
  call.Run([&](RawSocket s) { Stack().ListenSocket(s, backlog); });
  std::lock_guard<std::recursive_mutex> guard(close_lock_);
  if (!listening_ && !call.ClosedMeanwhile()) {
    listening_ = true;
    ListenedPorts().Listening(port_, ip_version_);
  }
}

void TNetSocketHandle::SetOption(int level, int optionName, std::int32_t value) {
  const bool noDelay = level == NetProtocolTCP && optionName == NetOptionTCPNoDelay;
  const int wanted = value != 0 ? 1 : 0;
  if (noDelay && known_no_delay_ == wanted && SocketAllocated()) return;
  TCallInFlight call(*this);
  call.Run([&](RawSocket s) { Stack().SetIntOption(s, level, optionName, value); });
  if (noDelay) known_no_delay_ = wanted;
}

bool TNetSocketHandle::AcceptFrom(RawSocket listening) { return AcceptOn(listening, nullptr); }

bool TNetSocketHandle::AcceptOn(RawSocket listening, const TNetSocketHandle* listener) {
  ResetBinding(true);
  const RawSocket accepted = Stack().AcceptPeer(listening, peer_address_, peer_port_, ip_version_);
  if (accepted == InvalidRawSocket) return false;
  // The connection's own family, which the accept reports in the address form.
  ip_version_ = peer_address_.find(':') != std::string::npos ? Net_IPv6 : Net_IPv4;
  AdoptSocket(accepted);
#if !defined(_WIN32)
  // Linux gives an accepted socket the listening socket's options; Windows does not.
  if (listener) {
    known_no_delay_.store(listener->known_no_delay_.load());
    known_send_stall_limit_.store(listener->known_send_stall_limit_.load());
  }
#endif
  // A connection accepted on a listener bound to one address (not the wildcard) has that
  // address and port as its local end; otherwise ask the system.
  if (listener && listener->local_from_system_ && listener->ip_version_ == ip_version_ &&
      listener->port_ != 0 && !IsWildcardAddress(listener->ip_, ip_version_)) {
    ip_ = listener->ip_;
    port_ = listener->port_;
    local_from_system_ = true;
  } else {
    RefreshLocalAddress();
  }
  // The accept has reported the peer's address; ask the system only when it could not.
  if (peer_address_.empty()) RefreshPeerAddress();
  return true;
}

bool TNetSocketHandle::AcceptFrom(TNetSocketHandle& listening) {
  TCallInFlight call(listening);
  if (call.Socket() == InvalidRawSocket) {
    ResetBinding(true);
    return false;
  }
  return AcceptOn(call.Socket(), &listening);
}

void TNetSocketHandle::ConnectPeer() {
  {
    // Not under CloseLock: a connect may take long, and another thread may close meanwhile.
    TCallInFlight call(*this);
    call.Run(
        [&](RawSocket s) { Stack().ConnectToAddress(s, peer_address_, peer_port_, ip_version_); });
  }
  std::lock_guard<std::recursive_mutex> guard(close_lock_);
  if (SocketAllocated()) {
    if (local_address_wanted_) RefreshLocalAddress();
    // The connection's peer is the address connected to, in the system's own form; only a
    // connect to the wildcard address reaches another one (a loopback address).
    if (IsWildcardAddress(peer_address_, ip_version_)) {
      RefreshPeerAddress();
    } else {
      peer_address_ =
          Stack().AddressToText(Stack().TextToAddress(peer_address_, ip_version_), ip_version_);
    }
  }
}

void TNetSocketHandle::SetPeerAddress(std::string address, int port, TNetIPVersion ipVersion) {
  peer_address_ = std::move(address);
  peer_port_ = port;
  ip_version_ = ipVersion;
}

void TNetSocketHandle::SetLocalAddress(std::string address, int port, TNetIPVersion ipVersion) {
  ip_ = std::move(address);
  port_ = port;
  ip_version_ = ipVersion;
}

void TNetSocketHandle::RefreshLocalAddress() {
  TCallInFlight call(*this);
  call.Run([&](RawSocket s) { Stack().LocalAddressOf(s, ip_, port_); });
  local_from_system_ = call.Socket() != InvalidRawSocket;
}

void TNetSocketHandle::RefreshPeerAddress() {
  TCallInFlight call(*this);
  call.Run([&](RawSocket s) { Stack().PeerAddressOf(s, peer_address_, peer_port_); });
}

int TNetSocketHandle::SendChunk(const TBytes& buffer, int offset, int size) {
  TCallInFlight call(*this);
  return call.Run([&](RawSocket s) { return Stack().SendBytes(s, buffer, offset, size); });
}

int TNetSocketHandle::NoteReceived(RawSocket socket, int count, std::size_t room) {
  if (count != 0 || room == 0) return count;
  // Only for the socket still held: a close under the receive also answers 0.
  std::lock_guard<std::recursive_mutex> guard(close_lock_);
  if (Socket() == socket) peer_finished_.store(true, std::memory_order_relaxed);
  return count;
}

int TNetSocketHandle::ReceiveChunk(TBytes& buffer) {
  return ReceiveChunk(std::span<std::uint8_t>(buffer));
}

int TNetSocketHandle::ReceiveChunkNow(TBytes& buffer) {
  return ReceiveChunkNow(std::span<std::uint8_t>(buffer));
}

int TNetSocketHandle::ReceiveChunk(std::span<std::uint8_t> room) {
  if (room.empty()) throw ERangeError("Range check error: empty receive buffer");
  TCallInFlight call(*this);
  return NoteReceived(call.Socket(), call.Run([&](RawSocket s) {
    return Stack().CheckSocketResult(Stack().PlatformReceive(s, room.data(), RoomLength(room), 0));
  }),
                      room.size());
}

int TNetSocketHandle::ReceiveChunkNow(std::span<std::uint8_t> room) {
  if (room.empty()) throw ERangeError("Range check error: empty receive buffer");
  TCallInFlight call(*this);
  return NoteReceived(call.Socket(), call.Run([&](RawSocket s) {
    const int count = Stack().PlatformReceive(s, room.data(), RoomLength(room), NetReceiveDontWait);
    return Stack().IsWouldBlock(count) ? -1 : count;
  }),
                      room.size());
}

int TNetSocketHandle::ReceiveIntoPipe(TNetRelayPipe& pipe, int limit) {
  limit = std::clamp(limit, 1, pipe.Room());
  TCallInFlight call(*this);
  const int count = NoteReceived(call.Socket(), call.Run([&](RawSocket s) {
    const int moved = Stack().PlatformSpliceIn(s, pipe.ends_[1], limit);
    return Stack().IsWouldBlock(moved) ? -1 : moved;
  }),
                                 static_cast<std::size_t>(limit));
  if (count > 0) pipe.held_ += count;
  return count;
}

void TNetSocketHandle::SendFromPipe(TNetRelayPipe& pipe) {
  if (pipe.held_ == 0) return;
  TCallInFlight call(*this);
  call.Run([&](RawSocket s) { return Stack().PlatformSpliceOut(pipe.ends_[0], s, pipe.held_); });
  pipe.held_ = 0;
}

// ---- Relay pipe

namespace {

// Large enough that a bulk transfer moves in a few large pieces, as the copying relay's
// largest buffer does.
constexpr int RelayPipeCapacity = 256 * 1024;

}  // namespace

std::unique_ptr<TNetRelayPipe> TNetRelayPipe::Open() {
  int ends[2] = {-1, -1};
  const int capacity = Stack().OpenRelayPipe(ends, RelayPipeCapacity);
  if (capacity <= 0) return nullptr;
  return std::unique_ptr<TNetRelayPipe>(new TNetRelayPipe(ends, capacity));
}

TNetRelayPipe::~TNetRelayPipe() { Stack().CloseRelayPipe(ends_); }

int TNetSocketHandle::ReceiveDatagramFrom(TBytes& buffer, std::string& address, int& port,
                                          TNetIPVersion ipVersion) {
  TCallInFlight call(*this);
  return call.Run(
      [&](RawSocket s) { return Stack().ReceiveDatagram(s, buffer, address, port, ipVersion); });
}

void TNetSocketHandle::SetSendStallLimit(int milliseconds) {
  const int limit = std::max(milliseconds, 0);
  if (limit == known_send_stall_limit_ && SocketAllocated()) return;
  TCallInFlight call(*this);
  call.Run([&](RawSocket s) {
#if defined(_WIN32)
    const std::uint32_t value = static_cast<std::uint32_t>(limit);  // milliseconds
#else
    struct {
      long seconds;
      long microseconds;
    } value{limit / 1000, (limit % 1000) * 1000L};
#endif
    Stack().SetRawOption(s, NetSocketLevel, NetOptionSendTimeout, &value, sizeof value);
  });
  known_send_stall_limit_ = limit;
}

void TNetSocketHandle::ResetConnection() noexcept {
  try {
    std::lock_guard<std::recursive_mutex> guard(close_lock_);
    const RawSocket socket = Socket();
    if (socket == InvalidRawSocket) return;
    AdoptSocket(InvalidRawSocket);
    if (calls_in_flight_ == 0) {
      CloseWithReset(socket);
    } else {
      // Wake the calls in flight; the last of them resets the connection.
      closes_deferred_.push_back({socket, true});
      Stack().WakeCallsBeforeReset(socket);
    }
  } catch (...) {  // the descriptor is gone in any case
  }
}

int TNetSocketHandle::PeekNow() {
  TCallInFlight call(*this);
  if (call.Socket() == InvalidRawSocket) Stack().RaiseForCode(NetErrorNotASocket);
  return call.Run([&](RawSocket s) {
    std::uint8_t byte = 0;
    const int count = Stack().PlatformReceive(s, &byte, 1, NetReceivePeek | NetReceiveDontWait);
    return Stack().IsWouldBlock(count) ? -1 : count;
  });
}

void TNetSocketHandle::ShutdownSending() noexcept {
  TCallInFlight call(*this);
  if (call.Socket() != InvalidRawSocket) Stack().PlatformShutdown(call.Socket(), NetShutdownSend);
}

bool TNetSocketHandle::ReadableWithin(int milliseconds) {
  if (!SocketAllocated()) throw ENetConnClosedGracefully();
  return PollReadable(milliseconds);
}

bool TNetSocketHandle::PollReadable(int milliseconds) {
  TCallInFlight call(*this);
  if (!call.List()) Stack().RaiseForCode(NetErrorNotASocket);
  return call.Run([&](RawSocket) { return call.List()->WaitReadable(milliseconds); });
}

int TNetSocketHandle::ReadableWithinEither(TNetSocketHandle& other, int milliseconds) {
  TCallInFlight mine(*this);
  TCallInFlight theirs(other);
  const int closed = (mine.Socket() == InvalidRawSocket ? ReadyThis : 0) |
                     (theirs.Socket() == InvalidRawSocket ? ReadyOther : 0);
  if (closed != 0) return closed;
  std::unique_ptr<TNetSocketList> both = TNetSocketList::NewSocketList();
  both->AddSocket(mine.Socket());
  both->AddSocket(theirs.Socket());
  std::unique_ptr<TNetSocketList> ready;
  if (!both->WaitReadableList(ready, milliseconds)) return 0;
  return (ready->ContainsSocket(mine.Socket()) ? ReadyThis : 0) |
         (ready->ContainsSocket(theirs.Socket()) ? ReadyOther : 0);
}

void TNetSocketHandle::CopyFrom(const TCollectionItem& source) {
  if (typeid(source) != typeid(*this)) {
    TCollectionItem::Assign(source);
    return;
  }
  const auto& other = static_cast<const TNetSocketHandle&>(source);
  ip_ = other.ip_;
  port_ = other.port_;
  peer_address_ = other.peer_address_;
  peer_port_ = other.peer_port_;
  ip_version_ = other.ip_version_;
}

// ---- TNetSocketHandles.

TNetSocketHandles::TNetSocketHandles(void* owner)
    : TOwnedCollection(owner, [this] { return std::make_unique<TNetSocketHandle>(this); }) {}

TNetSocketHandle* TNetSocketHandles::AddBinding() {
  auto* binding = static_cast<TNetSocketHandle*>(Add());
  binding->SetPort(default_port_number_);
  return binding;
}

TNetSocketHandle* TNetSocketHandles::BindingAt(int index) const {
  return static_cast<TNetSocketHandle*>(Items(index));
}

}  // namespace quenstral
