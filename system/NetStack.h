#pragma once

// The process-wide socket stack, the one way into the operating system's sockets for every
// layer above, and the socket lists that readiness waits run on.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/StringList.h"
#include "runtime/Text.h"
#include "system/NetGlobal.h"
#include "system/NetSocketLibrary.h"

namespace quenstral {

class TNetSocketList;

// What the extended datagram receive reports about one datagram.
struct TNetPacketInfo {
  std::string SourceIP;
  std::uint16_t SourcePort = 0;
  TNetIPVersion SourceIPVersion = Net_IPv4;
  std::string DestIP;
  TNetIPVersion DestIPVersion = Net_IPv4;
  std::uint32_t DestInterface = 0;
  std::uint8_t TTL = 0;
};

// The process-wide socket stack: the one object through which the system talks to the
// operating system's sockets. It creates, binds, connects, accepts, closes and configures
// sockets, moves bytes, resolves names, converts addresses between binary and text forms
// (IPv4 dotted decimal; IPv6 eight upper-case groups without leading zeros and without "::")
// and byte order. Every failing checked call raises ENetSocketError (ENetNotASocket for code
// 10038) with the platform's code and the two-line message "Socket Error # <code>\r\n<text>".
//
// This class declares the operations and gives the bodies that need no platform; the BSD base
// combines platform operations, and the platform's stack (TNetStackPosix on Linux,
// TNetStackWindows on Windows) makes the platform calls. Only that stack is instantiated, once,
// as GlobalStack(), between the first AcquireStack and the last ReleaseStack.
//
// Thread safety: socket operations keep no per-call state in the object; any thread may call
// them at any time. LocalAddressList refills one shared list and is for one caller at a time.
// One address of this machine's interfaces with the length of its network prefix.
struct TNetLocalNetwork {
  std::string Address;
  int PrefixLength = 0;
  TNetIPVersion IPVersion = Net_IPv4;
};

class TNetStack {
 public:
  TNetStack() = default;
  virtual ~TNetStack();
  TNetStack(const TNetStack&) = delete;
  TNetStack& operator=(const TNetStack&) = delete;

  virtual std::string NameToAddress(const std::string& hostName,
                                    TNetIPVersion ipVersion = Net_IPv4) = 0;
  virtual std::string FetchLocalHostName() = 0;
  virtual void FillLocalAddresses() = 0;
  virtual std::string FirstLocalAddress() = 0;
  virtual TStringList* LocalAddressList() = 0;
  // Every IPv4 and IPv6 address of this machine's interfaces, read anew on each call.
  virtual std::vector<TNetLocalNetwork> LocalNetworks() = 0;
  // Accepts one pending connection; -1 on failure, which is not raised.
  virtual RawSocket AcceptPeer(RawSocket listening, std::string& peerAddress, int& peerPort,
                               TNetIPVersion ipVersion = Net_IPv4) = 0;
  virtual void BindSocket(RawSocket socket, const std::string& address, int port,
                          TNetIPVersion ipVersion = Net_IPv4) = 0;
  virtual void ConnectToAddress(RawSocket socket, const std::string& address, int port,
                                TNetIPVersion ipVersion = Net_IPv4) = 0;
  // Ends the connection in order and closes: on Windows a shutdown of the sending side, then
  // the close; on Linux the close alone, which sends the same. No result is checked.
  virtual void ShutdownAndClose(RawSocket socket) = 0;
  virtual int ControlSocket(RawSocket socket, std::uint32_t command, std::uint32_t& argument) = 0;
  virtual void PeerAddressOf(RawSocket socket, std::string& address, int& port) = 0;
  virtual void LocalAddressOf(RawSocket socket, std::string& address, int& port) = 0;
  virtual std::string AddressToName(const std::string& address,
                                    TNetIPVersion ipVersion = Net_IPv4) = 0;
  virtual std::uint16_t HostToNetwork16(std::uint16_t value) = 0;
  virtual std::uint32_t HostToNetwork32(std::uint32_t value) = 0;
  virtual std::uint64_t HostToNetwork64(std::uint64_t value) = 0;
  virtual IPv6Words HostToNetworkIPv6(const IPv6Words& words);
  virtual void ListenSocket(RawSocket socket, int backlog) = 0;
  virtual RawSocket NewSocket(int socketType, int protocol, TNetIPVersion ipVersion = Net_IPv4,
                              bool overlapped = false) = 0;
  virtual std::uint16_t NetworkToHost16(std::uint16_t value) = 0;
  virtual std::uint32_t NetworkToHost32(std::uint32_t value) = 0;
  virtual std::uint64_t NetworkToHost64(std::uint64_t value) = 0;
  virtual IPv6Words NetworkToHostIPv6(const IPv6Words& words);
  virtual std::int32_t GetIntOption(RawSocket socket, int level, int optionName) = 0;
  virtual void SetIntOption(RawSocket socket, int level, int optionName, std::int32_t value) = 0;
  virtual int ReceiveBytes(RawSocket socket, TBytes& buffer) = 0;
  // A size of -1 sends from the offset to the end; answers what the platform took.
  virtual int SendBytes(RawSocket socket, const TBytes& buffer, int offset = 0, int size = -1) = 0;
  virtual int ReceiveDatagram(RawSocket socket, TBytes& buffer, std::string& address, int& port,
                              TNetIPVersion ipVersion = Net_IPv4) = 0;
  virtual int SendDatagram(RawSocket socket, const TBytes& buffer, const std::string& address,
                           int port, TNetIPVersion ipVersion = Net_IPv4) = 0;
  virtual int ReceiveDatagramInfo(RawSocket socket, TBytes& buffer, TNetPacketInfo& info,
                                  TNetIPVersion ipVersion = Net_IPv4) = 0;
  virtual bool IPv6Supported() = 0;
  virtual void SetMulticastHops(RawSocket socket, int hops, TNetIPVersion ipVersion) = 0;
  virtual void SetMulticastLoopback(RawSocket socket, bool loopback, TNetIPVersion ipVersion) = 0;
  virtual void LeaveMulticastGroup(RawSocket socket, const std::string& group,
                                   TNetIPVersion ipVersion) = 0;
  virtual void JoinMulticastGroup(RawSocket socket, const std::string& group,
                                  TNetIPVersion ipVersion) = 0;
  virtual std::uint16_t InternetChecksum(const TBytes& buffer);
  // Writes the checksum into the packet at the offset (IPv6: over the pseudo-header too).
  virtual void StoreChecksum(const std::string& destination, TNetIPVersion ipVersion,
                             TBytes& packet, int offset) = 0;
  virtual int PlatformClose(RawSocket socket) = 0;
  virtual int PlatformReceive(RawSocket socket, void* buffer, int length, int flags) = 0;
  virtual int PlatformSend(RawSocket socket, const void* buffer, int length, int flags) = 0;
  virtual int PlatformShutdown(RawSocket socket, int how) = 0;
  // Wakes the calls blocked on the socket in other threads, as a shutdown both ways does, for
  // a connection that is about to be closed with a reset: the peer is to see the reset, not an
  // orderly end first. Windows wakes them without the shutdown; Linux has nothing but the
  // shutdown to wake them (its orderly end then comes before the reset).
  virtual int WakeCallsBeforeReset(RawSocket socket);
  virtual bool IPVersionUsable(TNetIPVersion ipVersion) = 0;
  virtual void SetRawOption(RawSocket socket, int level, int optionName, const void* value,
                            int length) = 0;
  virtual int ServicePortOf(const std::string& serviceName) = 0;
  // A new list the caller owns; none when the look-up failed.
  virtual std::unique_ptr<TStringList> ServiceNamesOf(int port) = 0;
  virtual int PlatformReceiveFrom(RawSocket socket, void* buffer, int length, int flags,
                                  std::string& address, int& port, TNetIPVersion ipVersion) = 0;
  virtual int PlatformSendTo(RawSocket socket, const void* buffer, int length, int flags,
                             const std::string& address, int port, TNetIPVersion ipVersion) = 0;
  virtual RawSocket PlatformSocket(int family, int socketType, int protocol, bool overlapped) = 0;
  virtual std::string SocketErrorText(int code) = 0;
  virtual int PlatformLastError() = 0;
  virtual void PlatformGetOption(RawSocket socket, int level, int optionName, void* buffer,
                                 int& length) = 0;
  virtual void SetBlockingMode(RawSocket socket, bool blocking) = 0;
  virtual bool IsWouldBlock(int result) = 0;
  // Relays inside the system (Linux): a pipe between a socket that receives and one that
  // sends, and the moves into and out of it (as socketlib's OpenPipe, SpliceIn, SpliceOut).
  // Where the platform has none, the pipe cannot be opened.
  virtual int OpenRelayPipe(int (&ends)[2], int capacity);
  virtual void CloseRelayPipe(const int (&ends)[2]);
  virtual int PlatformSpliceIn(RawSocket socket, int pipeWrite, int length);
  virtual int PlatformSpliceOut(int pipeRead, RawSocket socket, int length);

  // Address texts and resolution.
  std::string AddressToText(const TNetRawAddress& address, TNetIPVersion ipVersion);
  TNetRawAddress TextToAddress(const std::string& text, TNetIPVersion ipVersion);
  bool IsIPv4Text(std::string text);
  std::string ResolveToAddress(const std::string& host, TNetIPVersion ipVersion = Net_IPv4);
  bool IsIPv4MulticastGroup(const std::string& text);
  bool IsIPv6MulticastGroup(const std::string& text);
  std::string CanonicalIPv6(const std::string& text) { return CanonicalIPv6Text(text); }

  // Error helpers: codes and texts come from PlatformLastError and SocketErrorText.
  int CheckSocketResult(int result);
  int CheckSocketResultExcept(int result, std::initializer_list<int> tolerated);
  [[noreturn]] void RaiseFromLastError();
  [[noreturn]] void RaiseForCode(int code);
  [[noreturn]] void RaiseUnsupportedIPVersion();

  const std::string& LocalHostName() const { return local_host_name_; }
  void SetLocalHostName(std::string name) { local_host_name_ = std::move(name); }

 protected:
  static int FamilyOf(TNetIPVersion ipVersion);
  std::unique_ptr<TStringList> own_addresses_;

 private:
  std::string local_host_name_;
};

// The general message for a socket error code: "Socket Error # %d\r\n%s" with the fixed
// English description of the code (empty for codes without one).
std::string SocketErrorMessage(int code);
// The description alone.
std::string SocketErrorDescription(int code);

// Capacity of a socket list.
constexpr int SocketListCapacity = 64;

// A small fixed-capacity set of sockets for readiness waits. Waits run on a private copy of
// the set, so the list's lock is not held while waiting and other threads may add or remove
// sockets meanwhile.
// Thread safety: every operation holds ListLock while it touches the set.
class TNetSocketList {
 public:
  TNetSocketList() = default;
  virtual ~TNetSocketList() = default;
  TNetSocketList(const TNetSocketList&) = delete;
  TNetSocketList& operator=(const TNetSocketList&) = delete;

  // ENetStackSetSizeExceeded "Set Size Exceeded." for an index outside 0..count-1.
  virtual RawSocket SocketAt(int index) = 0;
  // ENetStackSetSizeExceeded when the list already holds 64 sockets; duplicates are kept.
  virtual void AddSocket(RawSocket socket) = 0;
  virtual std::unique_ptr<TNetSocketList> CloneList() = 0;
  virtual int SocketCount() = 0;
  // The last slot's socket moves into the vacated slot.
  virtual void RemoveSocket(RawSocket socket) = 0;
  virtual void ClearSockets() = 0;
  virtual bool ContainsSocket(RawSocket socket) = 0;
  // Timeout in milliseconds; TimeoutInfinite waits without limit, 0 polls.
  virtual bool WaitReadable(int timeout) = 0;
  // As WaitReadable; the ready sockets are copied into the result list (made when absent).
  virtual bool WaitReadableList(std::unique_ptr<TNetSocketList>& result, int timeout) = 0;

  // One wait over up to three lists; afterwards each list holds only its ready sockets.
  static bool WaitForSets(TNetSocketList* readList, TNetSocketList* writeList,
                          TNetSocketList* errorList, int timeout);
  static std::unique_ptr<TNetSocketList> NewSocketList();

  std::recursive_mutex& ListLock() { return list_lock_; }

 protected:
  std::recursive_mutex list_lock_;
};

// ---- Process-wide stack.

using TNetStackFactory = std::unique_ptr<TNetStack> (*)();
using TNetSocketListFactory = std::unique_ptr<TNetSocketList> (*)();

// The platform's stack and socket list (the POSIX ones on Linux, the Windows ones on Windows):
// the build links exactly one platform's units, which define these two and
// TNetSocketList::WaitForSets.
std::unique_ptr<TNetStack> MakePlatformStack();
std::unique_ptr<TNetSocketList> MakePlatformSocketList();

// The stack and socket-list classes instantiated by CreateGlobalStack and NewSocketList.
TNetStackFactory GlobalStackClass();
void SetGlobalStackClass(TNetStackFactory factory);
TNetSocketListFactory GlobalSocketListClass();

// The one stack, or none while no user holds it.
TNetStack* GlobalStack();
// Usage references: the first AcquireStack creates the stack, the last ReleaseStack frees it.
void AcquireStack();
void ReleaseStack();
int StackUsageCount();
// ENetException "Stack Class is undefined." / "Stack already created.".
void CreateGlobalStack();
// Whether the socket library's start-up call has been made in this process.
bool SocketLibraryStarted();
void SetSocketLibraryStarted(bool started);
// Whether the IPv6 name functions (address- and name-information look-ups) are at hand: always
// on Linux, where they are part of the system library; on Windows when they were found at
// program start.
bool IPv6NameFunctionsLoaded();

// Whole-file sending: answers the file's size, or 0 when the send failed.
using TNetServeFileHook = std::int64_t (*)(RawSocket socket, const std::string& fileName);
TNetServeFileHook ServeFileHook();

// Holds a stack usage reference for its lifetime.
class TNetStackUser {
 public:
  TNetStackUser() { AcquireStack(); }
  ~TNetStackUser() { ReleaseStack(); }
  TNetStackUser(const TNetStackUser&) = delete;
  TNetStackUser& operator=(const TNetStackUser&) = delete;
};

}  // namespace quenstral
