/*
 * Connects the program's socket stack and socket lists to the system's sockets by forwarding to
 * socketlib and converting its results. Text addresses become raw ones through MakeAddress on the
 * way in, and AddressOf or AddressToText turn raw ones back into text on the way out. Some methods
 * check the call's result here, while others hand it back raw, so a caller must know which kind it
 * uses. Waits on socket lists meet in PollOnSets, which picks a stack frame size and leaves
 * PollOnSetsWithRoom to poll and then shrink each set to its ready sockets. Building a stack also
 * relies on a shared flag that records whether the socket library was started.
 */
#include "system/posix/NetStackPosix.h"

#include <algorithm>
#include <cstring>

#include "runtime/Exception.h"
#include "system/NetException.h"

namespace quenstral {

namespace {

constexpr std::uint16_t RequestedVersion = 0x0202;
// The most IPv4 addresses FillLocalAddresses accepts: 251 pass, 252 raise a range error.
constexpr int MaxLocalAddresses = 251;

// Raises the socket error for a code, through the stack when there is one.
[[noreturn]] void RaiseCode(int code) {
  // The throws below serve when no stack exists, and they keep the noreturn promise should
  // RaiseForCode come back.
  if (TNetStack* stack = GlobalStack()) stack->RaiseForCode(code);
  if (code == NetErrorNotASocket) throw ENetNotASocket(code, SocketErrorMessage(code));
  throw ENetSocketError(code, SocketErrorMessage(code));
}

}  // namespace

std::unique_ptr<TNetStack> MakePosixStack() { return std::make_unique<TNetStackPosix>(); }
std::unique_ptr<TNetSocketList> MakePosixSocketList() {
  return std::make_unique<TNetSocketListPosix>();
}

std::unique_ptr<TNetStack> MakePlatformStack() { return MakePosixStack(); }
std::unique_ptr<TNetSocketList> MakePlatformSocketList() { return MakePosixSocketList(); }

// The base class's static is defined here, so linking this file is what ties the platform-neutral
// wait to poll.
bool TNetSocketList::WaitForSets(TNetSocketList* readList, TNetSocketList* writeList,
                                 TNetSocketList* errorList, int timeout) {
  return TNetSocketListPosix::WaitForSetsPosix(readList, writeList, errorList, timeout);
}

// Constant here, so the ENetIPv6Unavailable checks in NameToAddress and AddressToName let IPv6
// through.
bool IPv6NameFunctionsLoaded() { return true; }

// ---- TNetStackPosix.

TNetStackPosix::TNetStackPosix() {
  if (!SocketLibraryStarted()) {
    if (socketlib::Startup(RequestedVersion) != 0) throw ENetStackInitializationFailed();
    // Set only after Startup has succeeded: a failed start throws with the flag still clear, and
    // the next stack built tries again.
    SetSocketLibraryStarted(true);
  }
}

TNetStackPosix::~TNetStackPosix() = default;

std::string TNetStackPosix::NameToAddress(const std::string& hostName, TNetIPVersion ipVersion) {
  if (ipVersion != Net_IPv4 && ipVersion != Net_IPv6) RaiseUnsupportedIPVersion();
  if (ipVersion == Net_IPv6 && !IPv6NameFunctionsLoaded()) throw ENetIPv6Unavailable();
  std::vector<TNetRawAddress> addresses;
  int result = socketlib::LookupHost(hostName, FamilyOf(ipVersion), false, addresses, nullptr);
  if (result != 0) RaiseLookupFailure(result);
  // Only the first address found is used. front() needs a non-empty vector, so this relies on
  // LookupHost returning non-zero when it finds nothing.
  return AddressToText(addresses.front(), ipVersion);
}

std::string TNetStackPosix::AddressToName(const std::string& address, TNetIPVersion ipVersion) {
  std::string name;
  if (ipVersion == Net_IPv4) {
    int result = socketlib::LookupName(MakeAddress(address, 0, Net_IPv4, false), name);
    // An IPv4 address whose name look-up fails raises, whereas the IPv6 branch raises only when
    // the address itself cannot be resolved.
    if (result != 0) RaiseLookupFailure(result);
  } else if (ipVersion == Net_IPv6) {
    if (!IPv6NameFunctionsLoaded()) throw ENetIPv6Unavailable();
    std::vector<TNetRawAddress> addresses;
    int result = socketlib::LookupHost(address, NetFamilyIPv6, true, addresses, nullptr);
    if (result != 0) RaiseLookupFailure(result);
    socketlib::LookupName(addresses.front(), name);  // an address without a name gives ""
  } else {
    RaiseUnsupportedIPVersion();
  }
  return name;
}

std::string TNetStackPosix::FetchLocalHostName() {
  // One byte longer than the 250 handed to HostName and zero-filled, so the text stays terminated
  // even if a name takes up all 250.
  char buffer[251] = {};
  socketlib::HostName(buffer, 250);
  return std::string(buffer);
}

void TNetStackPosix::FillLocalAddresses() {
  // Cleared before the look-up, so a failure or an excess of addresses leaves the list empty
  // instead of holding old entries.
  own_addresses_->Clear();
  std::vector<TNetRawAddress> addresses;
  int result = socketlib::LookupHost(LocalHostName(), NetFamilyIPv4, false, addresses, nullptr);
  if (result != 0) RaiseLookupFailure(result);
  if (addresses.size() > MaxLocalAddresses) {
    throw ERangeError("Range check error: more than 251 local addresses");
  }
  for (const auto& address : addresses) own_addresses_->Add(AddressToText(address, Net_IPv4));
}

std::vector<TNetLocalNetwork> TNetStackPosix::LocalNetworks() {
  std::vector<socketlib::TNetInterfaceAddress> found;
  CheckSocketResult(socketlib::InterfaceAddresses(found));
  std::vector<TNetLocalNetwork> networks;
  networks.reserve(found.size());
  for (const auto& entry : found) {
    // Any family other than IPv6 is labelled IPv4, so InterfaceAddresses must deliver only these
    // two.
    const TNetIPVersion version = entry.Address.Family == NetFamilyIPv6 ? Net_IPv6 : Net_IPv4;
    networks.push_back({AddressToText(entry.Address, version), entry.PrefixLength, version});
  }
  return networks;
}

RawSocket TNetStackPosix::AcceptPeer(RawSocket listening, std::string& peerAddress, int& peerPort,
                                     TNetIPVersion /*ipVersion*/) {
  TNetRawAddress peer;
  RawSocket accepted = socketlib::Accept(listening, &peer);
  // A failed accept is returned, not raised, and leaves peerAddress and peerPort as the caller set
  // them.
  if (accepted == InvalidRawSocket) return InvalidRawSocket;
  PeerAddressOrNone(peer, peerAddress, peerPort);
  return accepted;
}

void TNetStackPosix::BindSocket(RawSocket socket, const std::string& address, int port,
                                TNetIPVersion ipVersion) {
  CheckSocketResult(socketlib::Bind(socket, MakeAddress(address, port, ipVersion, true)));
}

void TNetStackPosix::ConnectToAddress(RawSocket socket, const std::string& address, int port,
                                      TNetIPVersion ipVersion) {
  CheckSocketResult(socketlib::Connect(socket, MakeAddress(address, port, ipVersion, false)));
}

int TNetStackPosix::ControlSocket(RawSocket socket, std::uint32_t command,
                                  std::uint32_t& argument) {
  // The argument goes by address so that Control can write its answer there. The result code is
  // not checked here, so the caller must test it before using the argument.
  return socketlib::Control(socket, command, &argument);
}

void TNetStackPosix::PeerAddressOf(RawSocket socket, std::string& address, int& port) {
  TNetRawAddress raw;
  CheckSocketResult(socketlib::PeerName(socket, raw));
  AddressOf(raw, address, port);
}

void TNetStackPosix::LocalAddressOf(RawSocket socket, std::string& address, int& port) {
  TNetRawAddress raw;
  CheckSocketResult(socketlib::LocalName(socket, raw));
  AddressOf(raw, address, port);
}

std::uint16_t TNetStackPosix::HostToNetwork16(std::uint16_t value) {
  return socketlib::HostToNetwork16(value);
}
std::uint32_t TNetStackPosix::HostToNetwork32(std::uint32_t value) {
  return socketlib::HostToNetwork32(value);
}
std::uint16_t TNetStackPosix::NetworkToHost16(std::uint16_t value) {
  return socketlib::NetworkToHost16(value);
}
std::uint32_t TNetStackPosix::NetworkToHost32(std::uint32_t value) {
  return socketlib::NetworkToHost32(value);
}

void TNetStackPosix::ListenSocket(RawSocket socket, int backlog) {
  CheckSocketResult(socketlib::Listen(socket, backlog));
}

int TNetStackPosix::ReceiveDatagramInfo(RawSocket socket, TBytes& buffer, TNetPacketInfo& info,
                                        TNetIPVersion /*ipVersion*/) {
  // A receive with no room would still take a datagram off the queue and lose its content, so an
  // empty buffer is refused first.
  if (buffer.empty()) throw ERangeError("Range check error: empty receive buffer");
  TNetReceivedMessage message;
  int count = socketlib::ReceiveMessage(socket, buffer.data(), buffer.size(), message);
  CheckSocketResult(count);
  // Reset after the check, so fields this message does not supply hold their defaults and not
  // values from an earlier packet.
  info = TNetPacketInfo{};
  int port = 0;
  AddressOf(message.Sender, info.SourceIP, port);
  info.SourcePort = static_cast<std::uint16_t>(port);
  info.SourceIPVersion = message.Sender.Family == NetFamilyIPv6 ? Net_IPv6 : Net_IPv4;
  if (message.HasDestination) {
    // The version has to be set before the next line, which uses it to turn the destination into
    // text.
    info.DestIPVersion = message.Destination.Family == NetFamilyIPv6 ? Net_IPv6 : Net_IPv4;
    info.DestIP = AddressToText(message.Destination, info.DestIPVersion);
    info.DestInterface = message.InterfaceIndex;
  }
  if (message.HasHopLimit) info.TTL = message.HopLimit;
  // The buffer keeps its size; only its first count bytes belong to this datagram.
  return count;
}

bool TNetStackPosix::IPv6Supported() { return IPVersionUsable(Net_IPv6); }

int TNetStackPosix::PlatformRouteSource(const TNetRawAddress& destination, TNetRawAddress& source) {
  return socketlib::RouteSourceFor(destination, source);
}

int TNetStackPosix::PlatformClose(RawSocket socket) { return socketlib::Close(socket); }

int TNetStackPosix::PlatformReceive(RawSocket socket, void* buffer, int length, int flags) {
  // The length must not be negative, since the cast would turn -1 into a huge size. Narrowing the
  // result loses nothing, because the count cannot exceed length, itself an int.
  return static_cast<int>(
      socketlib::Receive(socket, buffer, static_cast<std::size_t>(length), flags));
}

int TNetStackPosix::PlatformSend(RawSocket socket, const void* buffer, int length, int flags) {
  // Checked here, unlike PlatformReceive. The send is not repeated for a remainder, so the count
  // may be below length and the caller must send the rest.
  return CheckSocketResult(
      static_cast<int>(socketlib::Send(socket, buffer, static_cast<std::size_t>(length), flags)));
}

int TNetStackPosix::OpenRelayPipe(int (&ends)[2], int capacity) {
  return socketlib::OpenPipe(ends, capacity);
}

void TNetStackPosix::CloseRelayPipe(const int (&ends)[2]) {
  // Call once per pair: the array keeps its old numbers, and a second close could hit a descriptor
  // the system has since given to something else.
  socketlib::ClosePipeEnd(ends[0]);
  socketlib::ClosePipeEnd(ends[1]);
}

int TNetStackPosix::PlatformSpliceIn(RawSocket socket, int pipeWrite, int length) {
  // First half of a relay: bytes go from the socket into the pipe, and PlatformSpliceOut moves
  // them on to the other socket. This result is returned raw, that one is checked.
  return static_cast<int>(socketlib::SpliceIn(socket, pipeWrite, static_cast<std::size_t>(length)));
}

int TNetStackPosix::PlatformSpliceOut(int pipeRead, RawSocket socket, int length) {
  return CheckSocketResult(
      static_cast<int>(socketlib::SpliceOut(pipeRead, socket, static_cast<std::size_t>(length))));
}

int TNetStackPosix::PlatformShutdown(RawSocket socket, int how) {
  if (how == NetShutdownBoth) {
    // A shutdown both ways wakes the calls blocked on the socket in other threads, but not a
    // connect that has not yet begun: that one would start afterwards and wait out the
    // system's handshake retries (minutes) for a peer that does not answer. The send limit
    // bounds a connect's wait, so it is cut to the least first; a connect that began before
    // the shutdown is woken by it. Nothing is sent on a socket shut down both ways, so the
    // limit serves nothing else any more.
    const struct {
      // Seconds then microseconds, the order of the system's timeval. The value is 0 and 1 because
      // zero in both would mean no limit at all.
      long seconds;
      long microseconds;
    } least{0, 1};
    socketlib::SetOption(socket, NetSocketLevel, NetOptionSendTimeout, &least, sizeof least);
  }
  return socketlib::Shutdown(socket, how);
}

void TNetStackPosix::SetRawOption(RawSocket socket, int level, int optionName, const void* value,
                                  int length) {
  CheckSocketResult(
      socketlib::SetOption(socket, level, optionName, value, static_cast<std::uint32_t>(length)));
}

int TNetStackPosix::PlatformServicePort(const std::string& serviceName) {
  return socketlib::ServicePort(serviceName);
}

bool TNetStackPosix::PlatformServiceNames(int port, std::vector<std::string>& names) {
  return socketlib::ServiceNames(port, names);
}

int TNetStackPosix::PlatformLookupCode(int lookupResult) {
  return socketlib::AddressInfoErrorCode(lookupResult);
}

int TNetStackPosix::PlatformLookupSystemError() { return socketlib::SystemErrorOfLastLookup(); }

int TNetStackPosix::PlatformReceiveFrom(RawSocket socket, void* buffer, int length, int flags,
                                        std::string& address, int& port,
                                        TNetIPVersion /*ipVersion*/) {
  TNetRawAddress sender;
  int result = static_cast<int>(
      socketlib::ReceiveFrom(socket, buffer, static_cast<std::size_t>(length), flags, sender));
  // The sender is filled in only on success, which includes 0, since an empty datagram still has a
  // sender. On failure address and port stay untouched.
  if (result >= 0) AddressOf(sender, address, port);
  return result;
}

int TNetStackPosix::PlatformSendTo(RawSocket socket, const void* buffer, int length, int flags,
                                   const std::string& address, int port, TNetIPVersion ipVersion) {
  TNetRawAddress target = MakeAddress(address, port, ipVersion, false);
  // The check is also given the requested length, because a datagram sent short cannot be
  // completed: a second send would be a separate datagram.
  return CheckDatagramSent(static_cast<int>(socketlib::SendTo(
                               socket, buffer, static_cast<std::size_t>(length), flags, target)),
                           length);
}

RawSocket TNetStackPosix::PlatformSocket(int family, int socketType, int protocol,
                                         bool /*overlapped*/) {
  return socketlib::Socket(family, socketType, protocol);
}

int TNetStackPosix::PlatformLastError() { return socketlib::LastError(); }

void TNetStackPosix::PlatformGetOption(RawSocket socket, int level, int optionName, void* buffer,
                                       int& length) {
  // The length works both ways: the buffer's room going in, the option's size coming out. It is
  // written back only after the check.
  auto size = static_cast<std::uint32_t>(length);
  CheckSocketResult(socketlib::GetOption(socket, level, optionName, buffer, &size));
  length = static_cast<int>(size);
}

void TNetStackPosix::SetBlockingMode(RawSocket socket, bool blocking) {
  // The control switches non-blocking mode on, so the flag is inverted: blocking gives 0,
  // non-blocking gives 1.
  std::uint32_t value = blocking ? 0 : 1;
  CheckSocketResult(socketlib::Control(socket, NetControlNonBlocking, &value));
}

// ---- TNetSocketListPosix.

bool TNetSocketListPosix::PollOnSets(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet,
                                     int timeout) {
  // A wait on a single socket (every read of a connection) gets a small frame: a thread idle
  // in it keeps few stack pages.
  std::size_t count = 0;
  for (const SocketSet* set : {readSet, writeSet, errorSet}) {
    if (set) count += set->Count;
  }
  // PollOnSetsWithRoom is marked noinline for this choice: inlined, the larger array could sit in
  // this frame even for a single socket. With 64 slots a list, three full sets need 192 entries.
  if (count <= SmallPollRoom)
    return PollOnSetsWithRoom<SmallPollRoom>(readSet, writeSet, errorSet, timeout);
  return PollOnSetsWithRoom<3 * SocketListCapacity>(readSet, writeSet, errorSet, timeout);
}

// Room must be at least the sum of the sets' counts, as the filling loop has no bounds check;
// PollOnSets ensures this.
template <std::size_t Room>
bool TNetSocketListPosix::PollOnSetsWithRoom(SocketSet* readSet, SocketSet* writeSet,
                                             SocketSet* errorSet, int timeout) {
  struct Kind {
    SocketSet* set;
    // The events asked of poll, while the next field is the mask tested afterwards. Poll reports
    // hang-ups and errors unasked, so those appear only in the mask.
    short events;
    short ready;
  };
  // What counts as ready follows the select sets: a socket is readable when a receive will
  // not block (data, the peer's close or an error), writable likewise, and in the error set
  // on an error or urgent data.
  const Kind kinds[3] = {
      {readSet, NetPollIn, NetPollIn | NetPollHangUp | NetPollError},
      {writeSet, NetPollOut, NetPollOut | NetPollHangUp | NetPollError},
      {errorSet, NetPollPriority, NetPollPriority | NetPollError},
  };
  std::array<TNetPollEntry, Room> entries;
  std::size_t count = 0;
  for (const Kind& kind : kinds) {
    if (!kind.set) continue;
    for (std::uint32_t i = 0; i < kind.set->Count; ++i) {
      // A socket in two sets gets an entry for each, so its answers stay separate.
      entries[count++] = TNetPollEntry{kind.set->Slots[i], kind.events, 0};
    }
  }
  // Any negative timeout becomes -1, a wait without limit; 0 returns at once.
  int result = socketlib::Poll(entries.data(), count, timeout < 0 ? -1 : timeout);
  // Raised before any set is changed, so after a failed poll the sets still hold their sockets.
  if (result < 0) RaiseCode(socketlib::LastError());
  // Runs on across the sets in the order they were filled, skipping null ones alike. With two read
  // sockets and one write socket, the write socket's answer is at index 2.
  std::size_t at = 0;
  int ready = 0;
  bool invalid = false;
  for (const Kind& kind : kinds) {
    if (!kind.set) continue;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < kind.set->Count; ++i, ++at) {
      const short got = entries[at].ReadyEvents;
      if (got & NetPollInvalid) invalid = true;
      // In place: a slot is only ever moved to a lower or the same position.
      if (got & kind.ready) kind.set->Slots[kept++] = entries[at].Socket;
    }
    // Clears the slots left behind. From 5, 7, 9 with 5 and 9 ready, the loop leaves 5, 9, 9; this
    // zeroes the last and Count becomes 2. Count must change only afterwards, since the loop and
    // this fill use the old one. After a timeout each set ends up empty.
    std::fill(kind.set->Slots.begin() + kept, kind.set->Slots.begin() + kind.set->Count,
              RawSocket{});
    kind.set->Count = kept;
    ready += static_cast<int>(kept);
  }
  // A closed descriptor in a set fails the wait, as a wait on a non-socket must.
  if (invalid) RaiseCode(NetErrorNotASocket);
  return ready > 0;
}

// The base class templates handle the lists and take PollOnSets as a template argument, so the
// three waits below share one polling routine.
bool TNetSocketListPosix::WaitReadable(int timeout) { return WaitReadableOn<&PollOnSets>(timeout); }

bool TNetSocketListPosix::WaitReadableList(std::unique_ptr<TNetSocketList>& result, int timeout) {
  return WaitReadableListOn<&PollOnSets>(result, timeout);
}

bool TNetSocketListPosix::WaitForSetsPosix(TNetSocketList* readList, TNetSocketList* writeList,
                                           TNetSocketList* errorList, int timeout) {
  return WaitForSetsOn<&PollOnSets>(readList, writeList, errorList, timeout);
}

}  // namespace quenstral
