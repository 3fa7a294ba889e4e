#include "system/windows/NetStackWindows.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Exception.h"
#include "system/NetException.h"
#include "system/NetSockAddr.h"
#include "system/windows/NetWinSock2.h"
#include "system/windows/NetWship6.h"

#include <iphlpapi.h>

namespace quenstral {

using namespace winsock2;

namespace {

constexpr WORD RequestedVersion = 0x0202;
constexpr int MaxLocalAddresses = 251;

// The socket list's set has the system's select-set layout.
static_assert(sizeof(TNetSocketListWindows::SocketSet) == sizeof(fd_set));
static_assert(offsetof(TNetSocketListWindows::SocketSet, Slots) == offsetof(fd_set, fd_array));
static_assert(sizeof(fd_set::fd_array) / sizeof(SOCKET) == SocketListCapacity);
static_assert(sizeof(std::uintptr_t) == sizeof(SOCKET));

TNetStack& Stack() {
  TNetStack* stack = GlobalStack();
  QUENSTRAL_ASSERT(stack != nullptr);
  return *stack;
}

// A new socket as a RawSocket. The library's handle values are small; one that does not fit
// 31 bits is closed and reported as a lack of resources rather than cut short.
RawSocket Narrowed(SOCKET socket) {
  if (socket == INVALID_SOCKET) return InvalidRawSocket;
  if (socket > static_cast<SOCKET>(0x7FFFFFFF)) {
    closesocketFn(socket);
    WSASetLastErrorFn(WSAENOBUFS);
    return InvalidRawSocket;
  }
  return static_cast<RawSocket>(socket);
}

// The socket error code for a result of the address-information look-up. Windows answers
// socket error codes itself; the small numbers are the portable look-up results. -1 means
// "the system's own error": the caller raises the operating-system error.
int LookupResultCode(int result) {
  switch (result) {
    case 0:
    case 1:
      return 0;
    case 2:
      return 11002;
    case 3:
      return 10022;
    case 4:
      return 11003;
    case 5:
      return 10047;
    case 6:
      return 8;
    case 7:
      return 11004;
    case 8:
      return 11001;
    case 9:
      return 10109;
    case 10:
      return 10044;
    case 11:
      return -1;
    default:
      return result;
  }
}

// The interface-address listing of the IP helper library, loaded on first use.
using GetAdaptersAddressesFunction = decltype(&::GetAdaptersAddresses);
GetAdaptersAddressesFunction AdaptersAddressesFunction() {
  static const GetAdaptersAddressesFunction function = [] {
    HMODULE library = LoadSystemLibrary("iphlpapi.dll");
    return library ? reinterpret_cast<GetAdaptersAddressesFunction>(
                         reinterpret_cast<void*>(::GetProcAddress(library, "GetAdaptersAddresses")))
                   : nullptr;
  }();
  return function;
}

// The local address the system would use to reach the destination.
int RouteSourceFor(const TNetRawAddress& destination, TNetRawAddress& source) {
  SOCKET s = socketFn(destination.Family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return -1;
  TNetRawAddress target = destination;
  if (target.Port == 0) target.Port = 9;  // any port: a datagram connect sends nothing
  sockaddr_storage storage;
  int length = ToSockAddr(target, storage);
  int result = connectFn(s, reinterpret_cast<sockaddr*>(&storage), length);
  if (result == 0) {
    int size = sizeof storage;
    result = getsocknameFn(s, reinterpret_cast<sockaddr*>(&storage), &size);
    if (result == 0) source = FromSockAddr(reinterpret_cast<sockaddr*>(&storage));
  }
  const int error = WSAGetLastErrorFn();
  closesocketFn(s);
  WSASetLastErrorFn(error);
  return result;
}

// Sockets shut down in both directions and not yet closed. Windows' shutdown does not wake
// a call blocked on the socket in another thread, and the socket handle closes a socket only
// after the calls in flight on it have ended (so that its number is not reused under them).
// The stack therefore cancels the pending calls when it shuts a socket down both ways, and
// answers later calls on it as the system answers them after a close wakes them: a receive
// gets the end of stream, a wait finds the socket readable, an accept fails.
class TShutDownSockets {
 public:
  // Once per socket, so that its close removes it for good: the number may name a new
  // socket after that.
  void Add(SOCKET socket) {
    std::lock_guard<std::mutex> guard(lock_);
    if (std::find(sockets_.begin(), sockets_.end(), socket) != sockets_.end()) return;
    sockets_.push_back(socket);
    count_.store(sockets_.size(), std::memory_order_release);
  }
  void Remove(SOCKET socket) {
    if (count_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    auto at = std::find(sockets_.begin(), sockets_.end(), socket);
    if (at == sockets_.end()) return;
    *at = sockets_.back();
    sockets_.pop_back();
    count_.store(sockets_.size(), std::memory_order_release);
  }
  bool Holds(SOCKET socket) {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(sockets_.begin(), sockets_.end(), socket) != sockets_.end();
  }

 private:
  std::mutex lock_;
  std::vector<SOCKET> sockets_;
  std::atomic<std::size_t> count_{0};
};

TShutDownSockets& ShutDownSockets() {
  static TShutDownSockets* sockets = new TShutDownSockets;  // used up to process end
  return *sockets;
}

// A wait with a time limit that a shutdown missed (it came just before the wait began) ends
// after this long and looks again.
constexpr int WaitSlice = 500;

// A datagram socket on loopback connected to itself, one per thread that waits without time
// limit: a shutdown sends it a byte to end that thread's wait (see TUnlimitedWaits). Made on
// first use; without one (the system refused it) such waits go in slices.
class TWakeSocket {
 public:
  TWakeSocket() : socket_(Open(port_)) {}
  ~TWakeSocket() {
    if (StillOpen()) closesocketFn(socket_.load());
  }
  TWakeSocket(const TWakeSocket&) = delete;
  TWakeSocket& operator=(const TWakeSocket&) = delete;

  bool Usable() const { return socket_.load() != INVALID_SOCKET; }
  SOCKET Socket() const { return socket_.load(); }
  // Whether the socket still exists: a clean-up of the socket library closes it, and its
  // number may then name another socket, which has another local address.
  bool StillOpen() const {
    int type = 0;
    int size = sizeof type;
    sockaddr_in self{};
    int selfSize = sizeof self;
    return Usable() &&
           getsockoptFn(socket_.load(), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                        &size) == 0 &&
           type == SOCK_DGRAM &&
           getsocknameFn(socket_.load(), reinterpret_cast<sockaddr*>(&self), &selfSize) == 0 &&
           self.sin_family == AF_INET && self.sin_addr.s_addr == htonlFn(INADDR_LOOPBACK) &&
           self.sin_port == port_.load();
  }
  // Makes a new socket in place of one a clean-up closed; the old number is left alone, as it
  // may name another socket by now. False when the system refuses a new one.
  bool Renew() {
    socket_.store(Open(port_));
    return Usable();
  }
  // From another thread: the waiting select finds the socket readable, even one that has
  // not begun yet.
  void Wake() const {
    const char byte = 0;
    if (Usable()) sendFn(socket_.load(), &byte, 1, 0);  // a full buffer leaves it readable too
  }
  // Takes every wake-up byte, without waiting.
  void Drain() const {
    char bytes[64];
    while (recvFn(socket_.load(), bytes, sizeof bytes, 0) > 0) {
    }
  }

 private:
  // The port it was bound to goes into port (network order).
  static SOCKET Open(std::atomic<u_short>& port) {
    const SOCKET made = socketFn(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (made == INVALID_SOCKET) return INVALID_SOCKET;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonlFn(INADDR_LOOPBACK);
    int size = sizeof self;
    u_long nonBlocking = 1;
    if (bindFn(made, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsocknameFn(made, reinterpret_cast<sockaddr*>(&self), &size) != 0 ||
        connectFn(made, reinterpret_cast<sockaddr*>(&self), size) != 0 ||
        ioctlsocketFn(made, FIONBIO, &nonBlocking) != 0) {
      closesocketFn(made);
      return INVALID_SOCKET;
    }
    port.store(self.sin_port);
    return made;
  }

  // Written by the owning thread, read by shutdowns in others.
  std::atomic<u_short> port_{0};  // before socket_, which Open fills in with it
  std::atomic<SOCKET> socket_;
};

// The calling thread's wake socket, or none. One a clean-up of the socket library closed is
// made anew first: its number may name another socket by now, and a select on that one (a
// listener with a connection waiting, say) would end at once, again and again.
TWakeSocket* ThreadWakeSocket() {
  thread_local TWakeSocket wake;
  if (wake.Usable() && !wake.StillOpen()) wake.Renew();
  return wake.Usable() ? &wake : nullptr;
}

// The waits without time limit in progress, each with the sockets it waits to read and its
// thread's wake socket. A shutdown both ways wakes every such wait on the socket: the
// shutdown itself wakes no select on Windows, and cancelling the select's pending call
// reaches only a select that has already begun, and only through its first socket. A wait
// registers before it looks for shut-down sockets and a shutdown marks its socket before it
// looks for waits, so each wait either sees the mark or gets the byte; a byte sent before
// its select began still ends that select. So these waits need no slices: an idle one never
// wakes.
class TUnlimitedWaits {
 public:
  struct TWait {
    const TWakeSocket* wake;
    TNetSocketListWindows::SocketSet watched;
  };
  void Add(TWait& wait) {
    std::lock_guard<std::mutex> guard(lock_);
    waits_.push_back(&wait);
  }
  void Remove(TWait& wait) {
    std::lock_guard<std::mutex> guard(lock_);
    waits_.erase(std::find(waits_.begin(), waits_.end(), &wait));
  }
  void WakeWaitsOn(SOCKET socket) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const TWait* wait : waits_) {
      const auto end = wait->watched.Slots.begin() + wait->watched.Count;
      if (std::find(wait->watched.Slots.begin(), end, socket) != end) wait->wake->Wake();
    }
  }

 private:
  std::mutex lock_;
  std::vector<TWait*> waits_;
};

TUnlimitedWaits& UnlimitedWaits() {
  static TUnlimitedWaits* waits = new TUnlimitedWaits;  // used up to process end
  return *waits;
}

// Keeps one wait registered for its lifetime.
class TUnlimitedWaitRegistration {
 public:
  TUnlimitedWaitRegistration(const TWakeSocket& wake,
                             const TNetSocketListWindows::SocketSet& watched)
      : wait_{&wake, watched} {
    UnlimitedWaits().Add(wait_);
  }
  ~TUnlimitedWaitRegistration() { UnlimitedWaits().Remove(wait_); }
  TUnlimitedWaitRegistration(const TUnlimitedWaitRegistration&) = delete;
  TUnlimitedWaitRegistration& operator=(const TUnlimitedWaitRegistration&) = delete;

 private:
  TUnlimitedWaits::TWait wait_;
};

// Takes one socket out of a select set (the last slot's socket moves into its place).
void RemoveFromSet(fd_set& set, SOCKET socket) {
  for (u_int i = 0; i < set.fd_count; ++i) {
    if (set.fd_array[i] == socket) {
      set.fd_array[i] = set.fd_array[--set.fd_count];
      return;
    }
  }
}

// Wakes the calls blocked on the socket in other threads and answers later calls as after a
// close (see TShutDownSockets), and ends the waits without limit that watch it (see
// TUnlimitedWaits): the socket is marked first, so that a wait beginning meanwhile sees it.
void WakeCallsOn(SOCKET socket) {
  ShutDownSockets().Add(socket);
  ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
  UnlimitedWaits().WakeWaitsOn(socket);
}

// A connect without a wake socket looks this often whether its socket was closed meanwhile.
constexpr int ConnectSlice = 50;

// Waits until the connect begun on the non-blocking socket has ended: 0 once connected,
// otherwise SOCKET_ERROR with the error set: the connect's own (a refused connect at once),
// WSAETIMEDOUT after the limit in milliseconds (0: none), WSAENOTSOCK once a close from another
// thread has shut the socket down. Registered as a wait on the socket, a close wakes it
// through the thread's wake socket; without one it looks in slices.
int AwaitConnect(SOCKET socket, DWORD limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
  TWakeSocket* wake = ThreadWakeSocket();
  TNetSocketListWindows::SocketSet watched;
  watched.Slots[watched.Count++] = socket;
  std::optional<TUnlimitedWaitRegistration> registration;
  if (wake) registration.emplace(*wake, watched);
  for (;;) {
    if (wake) wake->Drain();
    if (ShutDownSockets().Holds(socket)) {
      WSASetLastErrorFn(WSAENOTSOCK);
      return SOCKET_ERROR;
    }
    std::optional<int> left;
    if (limit != 0) {
      left = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
      if (*left == 0) {
        WSASetLastErrorFn(WSAETIMEDOUT);
        return SOCKET_ERROR;
      }
    }
    if (!wake) left = std::min(left.value_or(ConnectSlice), ConnectSlice);
    fd_set readable{};
    fd_set writable{};
    fd_set failed{};
    writable.fd_array[writable.fd_count++] = socket;
    failed.fd_array[failed.fd_count++] = socket;
    if (wake) readable.fd_array[readable.fd_count++] = wake->Socket();
    timeval time{};
    if (left) time = timeval{*left / 1000, (*left % 1000) * 1000};
    const int result =
        selectFn(0, wake ? &readable : nullptr, &writable, &failed, left ? &time : nullptr);
    if (result == SOCKET_ERROR) {
      const int error = WSAGetLastErrorFn();
      if (error == WSA_OPERATION_ABORTED) continue;  // cancelled by a close: look again
      if (error == WSAENOTSOCK && wake && !wake->StillOpen()) {
        // The socket library was started again since the wake socket was made.
        if (!wake->Renew()) {
          registration.reset();
          wake = nullptr;
        }
        continue;
      }
      WSASetLastErrorFn(error);
      return SOCKET_ERROR;
    }
    if (SetHolds(socket, failed)) {
      int error = 0;
      int size = sizeof error;
      getsockoptFn(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
      WSASetLastErrorFn(error != 0 ? error : WSAECONNREFUSED);
      return SOCKET_ERROR;
    }
    if (SetHolds(socket, writable)) return 0;
  }
}

// Frees an address-information list when it goes out of scope.
struct AddressInfoList {
  addrinfo* list = nullptr;
  ~AddressInfoList() {
    if (list && wship6::freeaddrinfoFn) wship6::freeaddrinfoFn(list);
  }
};

}  // namespace

std::unique_ptr<TNetStack> MakeWindowsStack() { return std::make_unique<TNetStackWindows>(); }
std::unique_ptr<TNetSocketList> MakeWindowsSocketList() {
  return std::make_unique<TNetSocketListWindows>();
}

std::unique_ptr<TNetStack> MakePlatformStack() { return MakeWindowsStack(); }
std::unique_ptr<TNetSocketList> MakePlatformSocketList() { return MakeWindowsSocketList(); }

bool TNetSocketList::WaitForSets(TNetSocketList* readList, TNetSocketList* writeList,
                                 TNetSocketList* errorList, int timeout) {
  return TNetSocketListWindows::WaitForSetsWindows(readList, writeList, errorList, timeout);
}

// ---- TNetStackWindows.

TNetStackWindows::TNetStackWindows() {
  if (!SocketLibraryStarted()) {
    WSADATA data{};
    if (winsock2::Startup(RequestedVersion, &data) != 0) throw ENetStackInitializationFailed();
    SetSocketLibraryStarted(true);
  }
}

TNetStackWindows::~TNetStackWindows() = default;

int TNetStackWindows::PlatformLookupCode(int lookupResult) {
  return LookupResultCode(lookupResult);
}

int TNetStackWindows::PlatformLookupSystemError() { return static_cast<int>(::GetLastError()); }

TNetRawAddress TNetStackWindows::FirstIPv6Address(const std::string& hostName, bool canonicalName) {
  if (!IPv6NameFunctionsLoaded()) throw ENetIPv6Unavailable();
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = canonicalName ? AI_CANONNAME : 0;
  AddressInfoList found;
  const int result = wship6::getaddrinfoFn(hostName.c_str(), nullptr, &hints, &found.list);
  if (result != 0) RaiseLookupFailure(result);
  for (const addrinfo* entry = found.list; entry; entry = entry->ai_next) {
    if (entry->ai_addr && entry->ai_family == AF_INET6) return FromSockAddr(entry->ai_addr);
  }
  RaiseForCode(11004);  // the name has no IPv6 address
}

std::string TNetStackWindows::NameToAddress(const std::string& hostName, TNetIPVersion ipVersion) {
  if (ipVersion == Net_IPv4) {
    const hostent* host = gethostbynameFn(hostName.c_str());
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list || !host->h_addr_list[0]) {
      if (!host) RaiseFromLastError();
      RaiseForCode(11004);
    }
    TNetRawAddress raw;
    raw.Family = AF_INET;
    std::memcpy(raw.Bytes.data(), host->h_addr_list[0], 4);
    return AddressToText(raw, Net_IPv4);
  }
  if (ipVersion == Net_IPv6) return AddressToText(FirstIPv6Address(hostName, false), Net_IPv6);
  RaiseUnsupportedIPVersion();
}

std::string TNetStackWindows::AddressToName(const std::string& address, TNetIPVersion ipVersion) {
  if (ipVersion == Net_IPv4) {
    const unsigned long binary = inet_addrFn(address.c_str());
    const hostent* host = gethostbyaddrFn(reinterpret_cast<const char*>(&binary), 4, AF_INET);
    if (!host) RaiseFromLastError();
    return host->h_name ? std::string(host->h_name) : std::string();
  }
  if (ipVersion == Net_IPv6) {
    const TNetRawAddress raw = FirstIPv6Address(address, true);
    sockaddr_storage storage;
    const int length = ToSockAddr(raw, storage);
    char host[1025] = {};
    // An address without a name gives "".
    wship6::getnameinfoFn(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr,
                          0, NI_NAMEREQD);
    return std::string(host);
  }
  RaiseUnsupportedIPVersion();
}

std::string TNetStackWindows::FetchLocalHostName() {
  char buffer[251] = {};
  gethostnameFn(buffer, 250);
  return std::string(buffer);
}

void TNetStackWindows::FillLocalAddresses() {
  own_addresses_->Clear();
  const hostent* host = gethostbynameFn(LocalHostName().c_str());
  if (!host) RaiseFromLastError();
  if (host->h_addrtype != AF_INET || !host->h_addr_list) return;
  for (int i = 0; host->h_addr_list[i]; ++i) {
    if (i >= MaxLocalAddresses) {
      throw ERangeError("Range check error: more than 251 local addresses");
    }
    TNetRawAddress raw;
    raw.Family = AF_INET;
    std::memcpy(raw.Bytes.data(), host->h_addr_list[i], 4);
    own_addresses_->Add(AddressToText(raw, Net_IPv4));
  }
}

void TNetStackWindows::SetAdapterListing(AdapterListing listing) {
  std::lock_guard guard(networks_lock_);
  adapter_listing_ = std::move(listing);
}

std::vector<TNetLocalNetwork> TNetStackWindows::LocalNetworks() {
  std::lock_guard guard(networks_lock_);
  AdapterListing listing = adapter_listing_;
  if (!listing) {
    const GetAdaptersAddressesFunction system = AdaptersAddressesFunction();
    if (system) {
      listing = [system](void* buffer, unsigned long* size) {
        constexpr ULONG Flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
        return system(AF_UNSPEC, Flags, nullptr, static_cast<IP_ADAPTER_ADDRESSES*>(buffer), size);
      };
    }
  }
  std::vector<std::uint64_t> buffer(16 * 1024 / sizeof(std::uint64_t));
  ULONG result = listing ? ERROR_BUFFER_OVERFLOW : ERROR_PROC_NOT_FOUND;
  // The list may grow between the calls; a few rounds settle it.
  for (int round = 0; listing && round < 4 && result == ERROR_BUFFER_OVERFLOW; ++round) {
    ULONG size = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
    result = listing(buffer.data(), &size);
    if (result == ERROR_BUFFER_OVERFLOW) buffer.resize(size / sizeof(std::uint64_t) + 1);
  }
  if (result != NO_ERROR && result != ERROR_NO_DATA) {
    // Adapters coming and going, or a system short of memory, can make one listing fail; the
    // last list read serves until the next one succeeds (and the private ranges apply
    // whatever the list holds).
    if (networks_read_) return last_networks_;
    throw ENetException(FormatText("Could not list the networks of this computer: %s",
                                   socketlib::SystemErrorText(static_cast<int>(result)).c_str()));
  }
  std::vector<TNetLocalNetwork> networks;
  if (result == NO_ERROR) {
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
      for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
        const sockaddr* raw = unicast->Address.lpSockaddr;
        if (!raw || (raw->sa_family != AF_INET && raw->sa_family != AF_INET6)) continue;
        const TNetRawAddress address = FromSockAddr(raw);
        const TNetIPVersion version = address.Family == AF_INET6 ? Net_IPv6 : Net_IPv4;
        networks.push_back({AddressToText(address, version),
                            static_cast<int>(unicast->OnLinkPrefixLength), version});
      }
    }
  }
  last_networks_ = networks;
  networks_read_ = true;
  return networks;
}

RawSocket TNetStackWindows::AcceptPeer(RawSocket listening, std::string& peerAddress, int& peerPort,
                                       TNetIPVersion /*ipVersion*/) {
  if (ShutDownSockets().Holds(ToSocket(listening))) {
    WSASetLastErrorFn(WSAENOTSOCK);
    return InvalidRawSocket;
  }
  sockaddr_storage storage{};
  int length = sizeof storage;
  const RawSocket accepted =
      Narrowed(acceptFn(ToSocket(listening), reinterpret_cast<sockaddr*>(&storage), &length));
  if (accepted == InvalidRawSocket) return InvalidRawSocket;
  PeerAddressOrNone(FromSockAddr(reinterpret_cast<sockaddr*>(&storage)), peerAddress, peerPort);
  return accepted;
}

void TNetStackWindows::BindSocket(RawSocket socket, const std::string& address, int port,
                                  TNetIPVersion ipVersion) {
  sockaddr_storage storage;
  const int length = ToSockAddr(MakeAddress(address, port, ipVersion, true), storage);
  CheckSocketResult(bindFn(ToSocket(socket), reinterpret_cast<sockaddr*>(&storage), length));
}

void TNetStackWindows::ConnectToAddress(RawSocket socket, const std::string& address, int port,
                                        TNetIPVersion ipVersion) {
  sockaddr_storage storage;
  const int length = ToSockAddr(MakeAddress(address, port, ipVersion, false), storage);
  const SOCKET s = ToSocket(socket);
  // A connect that a close came before does not begin.
  if (ShutDownSockets().Holds(s)) {
    WSASetLastErrorFn(WSAENOTSOCK);
    CheckSocketResult(SOCKET_ERROR);
  }
  // A blocking connect would wait out the system's handshake retries (about 21 s for a silent
  // host) whatever a close from another thread does; the socket's send limit bounds the wait
  // instead, as it bounds a connect on Linux.
  DWORD limit = 0;
  int size = sizeof limit;
  if (getsockoptFn(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&limit), &size) != 0) {
    limit = 0;
  }
  u_long nonBlocking = 1;
  CheckSocketResult(ioctlsocketFn(s, FIONBIO, &nonBlocking));
  int result = connectFn(s, reinterpret_cast<sockaddr*>(&storage), length);
  if (result == SOCKET_ERROR && WSAGetLastErrorFn() == WSAEWOULDBLOCK) {
    result = AwaitConnect(s, limit);
  }
  const int error = WSAGetLastErrorFn();
  u_long blocking = 0;
  ioctlsocketFn(s, FIONBIO, &blocking);
  WSASetLastErrorFn(error);
  CheckSocketResult(result);
}

int TNetStackWindows::ControlSocket(RawSocket socket, std::uint32_t command,
                                    std::uint32_t& argument) {
  u_long value = argument;
  const int result = ioctlsocketFn(ToSocket(socket), static_cast<long>(command), &value);
  argument = static_cast<std::uint32_t>(value);
  return result;
}

void TNetStackWindows::PeerAddressOf(RawSocket socket, std::string& address, int& port) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  CheckSocketResult(
      getpeernameFn(ToSocket(socket), reinterpret_cast<sockaddr*>(&storage), &length));
  AddressOf(FromSockAddr(reinterpret_cast<sockaddr*>(&storage)), address, port);
}

void TNetStackWindows::LocalAddressOf(RawSocket socket, std::string& address, int& port) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  CheckSocketResult(
      getsocknameFn(ToSocket(socket), reinterpret_cast<sockaddr*>(&storage), &length));
  AddressOf(FromSockAddr(reinterpret_cast<sockaddr*>(&storage)), address, port);
}

std::uint16_t TNetStackWindows::HostToNetwork16(std::uint16_t value) { return htonsFn(value); }
std::uint32_t TNetStackWindows::HostToNetwork32(std::uint32_t value) {
  return static_cast<std::uint32_t>(htonlFn(value));
}
std::uint16_t TNetStackWindows::NetworkToHost16(std::uint16_t value) { return ntohsFn(value); }
std::uint32_t TNetStackWindows::NetworkToHost32(std::uint32_t value) {
  return static_cast<std::uint32_t>(ntohlFn(value));
}

void TNetStackWindows::ListenSocket(RawSocket socket, int backlog) {
  CheckSocketResult(listenFn(ToSocket(socket), backlog));
}

int TNetStackWindows::ReceiveDatagramInfo(RawSocket socket, TBytes& buffer, TNetPacketInfo& info,
                                          TNetIPVersion ipVersion) {
  if (buffer.empty()) throw ERangeError("Range check error: empty receive buffer");
  info = TNetPacketInfo{};
  // The extended receive is an extension function of the library, asked for on every call.
  LPFN_WSARECVMSG receiveMessage = nullptr;
  GUID id = WSAID_WSARECVMSG;
  DWORD returned = 0;
  if (WSAIoctlFn(ToSocket(socket), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id,
                 &receiveMessage, sizeof receiveMessage, &returned, nullptr, nullptr) != 0 ||
      !receiveMessage) {
    // Without it, a plain datagram receive that reports the sender only.
    int port = 0;
    const int count = ReceiveDatagram(socket, buffer, info.SourceIP, port, ipVersion);
    info.SourcePort = static_cast<std::uint16_t>(port);
    info.SourceIPVersion = ipVersion;
    return count;
  }
  sockaddr_storage sender{};
  WSABUF data{static_cast<ULONG>(buffer.size()), reinterpret_cast<char*>(buffer.data())};
  alignas(WSACMSGHDR) char control[256] = {};
  WSAMSG message{};
  message.name = reinterpret_cast<sockaddr*>(&sender);
  message.namelen = sizeof sender;
  message.lpBuffers = &data;
  message.dwBufferCount = 1;
  message.Control = WSABUF{sizeof control, control};
  DWORD count = 0;
  CheckSocketResult(receiveMessage(ToSocket(socket), &message, &count, nullptr, nullptr));
  const TNetRawAddress source = FromSockAddr(reinterpret_cast<sockaddr*>(&sender));
  int port = 0;
  AddressOf(source, info.SourceIP, port);
  info.SourcePort = static_cast<std::uint16_t>(port);
  info.SourceIPVersion = source.Family == AF_INET6 ? Net_IPv6 : Net_IPv4;
  for (WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message); header;
       header = WSA_CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO packet;
      std::memcpy(&packet, WSA_CMSG_DATA(header), sizeof packet);
      TNetRawAddress destination;
      destination.Family = AF_INET;
      std::memcpy(destination.Bytes.data(), &packet.ipi_addr, 4);
      info.DestIPVersion = Net_IPv4;
      info.DestIP = AddressToText(destination, Net_IPv4);
      info.DestInterface = packet.ipi_ifindex;
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO packet;
      std::memcpy(&packet, WSA_CMSG_DATA(header), sizeof packet);
      TNetRawAddress destination;
      destination.Family = AF_INET6;
      std::memcpy(destination.Bytes.data(), &packet.ipi6_addr, 16);
      info.DestIPVersion = Net_IPv6;
      info.DestIP = AddressToText(destination, Net_IPv6);
      info.DestInterface = packet.ipi6_ifindex;
    } else if ((header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_HOPLIMIT) ||
               (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_HOPLIMIT)) {
      info.TTL = *reinterpret_cast<const std::uint8_t*>(WSA_CMSG_DATA(header));
    }
  }
  return static_cast<int>(count);
}

bool TNetStackWindows::IPv6Supported() {
  DWORD size = 0;
  WSAEnumProtocolsFn(nullptr, nullptr, &size);
  if (size == 0) return false;
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  auto* protocols = reinterpret_cast<WSAPROTOCOL_INFOA*>(buffer.data());
  const int count = WSAEnumProtocolsFn(nullptr, protocols, &size);
  if (count == SOCKET_ERROR) return false;
  for (int i = 0; i < count; ++i) {
    if (protocols[i].iAddressFamily == AF_INET6) return true;
  }
  return false;
}

int TNetStackWindows::PlatformRouteSource(const TNetRawAddress& destination,
                                          TNetRawAddress& source) {
  return RouteSourceFor(destination, source);
}

int TNetStackWindows::PlatformClose(RawSocket socket) {
  ShutDownSockets().Remove(ToSocket(socket));
  return closesocketFn(ToSocket(socket));
}

int TNetStackWindows::PlatformReceive(RawSocket socket, void* buffer, int length, int flags) {
  if (ShutDownSockets().Holds(ToSocket(socket))) return 0;
  if (flags & NetReceiveDontWait) {
    flags &= ~NetReceiveDontWait;
    // The library has no flag for it: answer would-block unless a receive finds something.
    TNetSocketListWindows::SocketSet set;
    set.Count = 1;
    set.Slots[0] = ToSocket(socket);
    fd_set readable;
    std::memcpy(&readable, &set, sizeof readable);
    timeval none{0, 0};
    const int ready = selectFn(0, &readable, nullptr, nullptr, &none);
    if (ready == SOCKET_ERROR) return SOCKET_ERROR;
    if (ready == 0) {
      WSASetLastErrorFn(WSAEWOULDBLOCK);
      return SOCKET_ERROR;
    }
  }
  const int result = recvFn(ToSocket(socket), static_cast<char*>(buffer), length, flags);
  if (result == SOCKET_ERROR && ShutDownSockets().Holds(ToSocket(socket))) return 0;
  return result;
}

int TNetStackWindows::PlatformSend(RawSocket socket, const void* buffer, int length, int flags) {
  return CheckSocketResult(
      sendFn(ToSocket(socket), static_cast<const char*>(buffer), length, flags));
}

int TNetStackWindows::PlatformShutdown(RawSocket socket, int how) {
  const int result = shutdownFn(ToSocket(socket), how);
  if (how == NetShutdownBoth) {
    const int error = WSAGetLastErrorFn();
    WakeCallsOn(ToSocket(socket));
    WSASetLastErrorFn(error);
  }
  return result;
}

int TNetStackWindows::WakeCallsBeforeReset(RawSocket socket) {
  // The shutdown itself wakes nothing on Windows, and would send the orderly end.
  WakeCallsOn(ToSocket(socket));
  return 0;
}

void TNetStackWindows::SetRawOption(RawSocket socket, int level, int optionName, const void* value,
                                    int length) {
  CheckSocketResult(
      setsockoptFn(ToSocket(socket), level, optionName, static_cast<const char*>(value), length));
}

int TNetStackWindows::PlatformServicePort(const std::string& serviceName) {
  const servent* found = getservbynameFn(serviceName.c_str(), nullptr);
  return found ? ntohsFn(static_cast<u_short>(found->s_port)) : -1;
}

bool TNetStackWindows::PlatformServiceNames(int port, std::vector<std::string>& names) {
  const servent* found = getservbyportFn(htonsFn(static_cast<u_short>(port)), nullptr);
  if (!found) return false;
  names.emplace_back(found->s_name);
  for (char** alias = found->s_aliases; alias && *alias; ++alias) names.emplace_back(*alias);
  return true;
}

int TNetStackWindows::PlatformReceiveFrom(RawSocket socket, void* buffer, int length, int flags,
                                          std::string& address, int& port,
                                          TNetIPVersion /*ipVersion*/) {
  sockaddr_storage storage{};
  int size = sizeof storage;
  const int result = recvfromFn(ToSocket(socket), static_cast<char*>(buffer), length, flags,
                                reinterpret_cast<sockaddr*>(&storage), &size);
  if (result >= 0) AddressOf(FromSockAddr(reinterpret_cast<sockaddr*>(&storage)), address, port);
  return result;
}

int TNetStackWindows::PlatformSendTo(RawSocket socket, const void* buffer, int length, int flags,
                                     const std::string& address, int port,
                                     TNetIPVersion ipVersion) {
  sockaddr_storage storage;
  const int size = ToSockAddr(MakeAddress(address, port, ipVersion, false), storage);
  return CheckDatagramSent(sendtoFn(ToSocket(socket), static_cast<const char*>(buffer), length,
                                    flags, reinterpret_cast<sockaddr*>(&storage), size),
                           length);
}

RawSocket TNetStackWindows::PlatformSocket(int family, int socketType, int protocol,
                                           bool overlapped) {
  const SOCKET made =
      overlapped ? WSASocketFn(family, socketType, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED)
                 : socketFn(family, socketType, protocol);
  const RawSocket s = Narrowed(made);
  if (s != InvalidRawSocket && family == AF_INET6) {
    // IPv6 sockets carry IPv6 only, so that IPv4 and IPv6 wildcard bindings of one port do
    // not collide (the system's default already; said here so that no setting changes it).
    DWORD on = 1;
    setsockoptFn(made, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  }
  return s;
}

int TNetStackWindows::PlatformLastError() { return WSAGetLastErrorFn(); }

void TNetStackWindows::PlatformGetOption(RawSocket socket, int level, int optionName, void* buffer,
                                         int& length) {
  CheckSocketResult(
      getsockoptFn(ToSocket(socket), level, optionName, static_cast<char*>(buffer), &length));
}

void TNetStackWindows::SetBlockingMode(RawSocket socket, bool blocking) {
  u_long value = blocking ? 0 : 1;
  CheckSocketResult(ioctlsocketFn(ToSocket(socket), FIONBIO, &value));
}

// ---- TNetSocketListWindows.

bool TNetSocketListWindows::ContainsSocket(RawSocket socket) {
  fd_set set;
  {
    std::lock_guard<std::recursive_mutex> guard(list_lock_);
    std::memcpy(&set, &set_, sizeof set);
  }
  return SetHolds(ToSocket(socket), set);
}

bool TNetSocketListWindows::SelectOnSets(SocketSet* readSet, SocketSet* writeSet,
                                         SocketSet* errorSet, int timeout) {
  SocketSet* given[3] = {readSet, writeSet, errorSet};
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
  // A wait without limit on sockets to read is woken by a shutdown through its thread's wake
  // socket and selects without a time limit; other waits go in slices.
  TWakeSocket* wake = timeout == TimeoutInfinite && readSet && readSet->Count > 0 &&
                              readSet->Count < SocketListCapacity
                          ? ThreadWakeSocket()
                          : nullptr;
  std::optional<TUnlimitedWaitRegistration> registration;
  if (wake) registration.emplace(*wake, *readSet);
  for (;;) {
    // Bytes for an earlier wait of this thread, or for a shutdown looked for just below.
    if (wake) wake->Drain();
    // A socket shut down both ways is readable at once, as after a close.
    SocketSet shutDown;
    if (readSet) {
      for (std::uint32_t i = 0; i < readSet->Count; ++i) {
        if (ShutDownSockets().Holds(readSet->Slots[i])) {
          shutDown.Slots[shutDown.Count++] = readSet->Slots[i];
        }
      }
    }
    int left = 0;
    if (shutDown.Count == 0) {
      left =
          timeout == TimeoutInfinite
              ? WaitSlice
              : static_cast<int>(std::max<std::int64_t>(
                    0,
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    }
    const int slice = std::min(left, WaitSlice);
    fd_set sets[3];
    fd_set* passed[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
      if (!given[i]) continue;
      std::memcpy(&sets[i], given[i], sizeof sets[i]);
      passed[i] = &sets[i];
    }
    if (wake) sets[0].fd_array[sets[0].fd_count++] = wake->Socket();
    timeval limit{slice / 1000, (slice % 1000) * 1000};
    const bool unlimited = wake && shutDown.Count == 0;
    int result = selectFn(0, passed[0], passed[1], passed[2], unlimited ? nullptr : &limit);
    if (result == SOCKET_ERROR && WSAGetLastErrorFn() == WSA_OPERATION_ABORTED) {
      continue;  // cancelled by a shutdown: look again
    }
    if (result == SOCKET_ERROR && wake && WSAGetLastErrorFn() == WSAENOTSOCK) {
      // The socket library was cleaned up and started again since the wake socket was made:
      // a new one, or slices without one. A closed socket of the caller's fails as before.
      if (!wake->StillOpen()) {
        if (!wake->Renew()) wake = nullptr;
        continue;
      }
      WSASetLastErrorFn(WSAENOTSOCK);
    }
    Stack().CheckSocketResult(result);
    if (wake && SetHolds(wake->Socket(), sets[0])) {
      RemoveFromSet(sets[0], wake->Socket());
      if (--result == 0 && shutDown.Count == 0) continue;  // woken by a shutdown: look again
    }
    if (result == 0 && shutDown.Count == 0 && (timeout == TimeoutInfinite || left > slice)) {
      continue;  // the next slice
    }
    for (int i = 0; i < 3; ++i) {
      if (given[i]) std::memcpy(static_cast<void*>(given[i]), &sets[i], sizeof sets[i]);
    }
    for (std::uint32_t i = 0; i < shutDown.Count; ++i) {
      if (!std::count(readSet->Slots.begin(), readSet->Slots.begin() + readSet->Count,
                      shutDown.Slots[i])) {
        readSet->Slots[readSet->Count++] = shutDown.Slots[i];
        ++result;
      }
    }
    return result > 0;
  }
}

bool TNetSocketListWindows::WaitReadable(int timeout) {
  return WaitReadableOn<&SelectOnSets>(timeout);
}

bool TNetSocketListWindows::WaitReadableList(std::unique_ptr<TNetSocketList>& result, int timeout) {
  return WaitReadableListOn<&SelectOnSets>(result, timeout);
}

bool TNetSocketListWindows::WaitForSetsWindows(TNetSocketList* readList, TNetSocketList* writeList,
                                               TNetSocketList* errorList, int timeout) {
  return WaitForSetsOn<&SelectOnSets>(readList, writeList, errorList, timeout);
}

}  // namespace quenstral
