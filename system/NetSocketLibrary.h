#pragma once

// The platform numbers and neutral address forms shared by the socket layer and everything
// above it, and the binding to the operating system's socket library.
//
// On Linux the binding is the socketlib wrappers below (posix/NetSocketLibrary.cpp), the only
// caller of the POSIX socket functions. The functions are bound at build time; the library
// start-up and clean-up calls and the "library started" state are kept, and a wrapper called
// before start-up raises ENetWinsockStubError "Error on call Winsock2 library function <name>"
// with code 10093, as a call before start-up must. On Windows the binding is
// windows/NetWinSock2 (the socket library loaded at run time and bound function by function)
// with windows/NetWship6 (the IPv6 name functions), and the stack calls them directly; of the
// wrappers only the few that shared code calls exist there (windows/NetSocketLibrary.cpp).
//
// Platform numbers: the names below are what code above the platform units uses; their values
// are the platform's own and are checked against the system headers in the platform's .cpp.
// Socket error codes are Windows' numbers on both platforms: on Windows the system reports
// them; on Linux every errno value is mapped onto them, in one table.
//
// Error codes on Linux: every failing wrapper stores, for the calling thread, the socket error
// code of the failure (e.g. ECONNREFUSED -> 10061); LastError() reads it back. Name look-ups
// answer their own result, translated by AddressInfoErrorCode.
//
// Thread safety: every wrapper may be called from any thread; the start-up state is atomic.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "system/NetGlobal.h"

struct addrinfo;

namespace quenstral {

constexpr int NetFamilyIPv4 = 2;
constexpr int NetSockStream = 1;
constexpr int NetSockDatagram = 2;
constexpr int NetProtocolIP = 0;
constexpr int NetProtocolTCP = 6;
constexpr int NetProtocolUDP = 17;
constexpr int NetProtocolIPv6 = 41;
constexpr int NetOptionTCPNoDelay = 1;  // at the TCP level
constexpr int NetShutdownReceive = 0;
constexpr int NetShutdownSend = 1;
constexpr int NetShutdownBoth = 2;
// Receive flag: look at what waits without taking it.
constexpr int NetReceivePeek = 2;

#if defined(_WIN32)
// Whether a listener asks for address reuse when the choice is left to the system: not on
// Windows, where the option would let another program bind the same port beside it.
constexpr bool NetSystemReusesAddresses = false;
// Whether a listener that does not reuse addresses holds its port for itself alone: on
// Windows, where without the exclusive-use option another program of the same user could bind
// the port beside it (on a more specific address) and take its connections.
constexpr bool NetSystemBindsExclusively = true;
constexpr int NetFamilyIPv6 = 23;
constexpr int NetSocketLevel = 0xFFFF;    // socket-level options
constexpr int NetOptionReuseAddress = 4;  // address reuse at the socket level
constexpr int NetOptionExclusiveAddressUse = ~NetOptionReuseAddress;  // the port for us alone
constexpr int NetOptionLinger = 0x0080;       // socket level: what a close does with unsent bytes
constexpr int NetOptionSendTimeout = 0x1005;  // socket level: how long a send may block
constexpr int NetIPMulticastTTL = 10;         // IPv4 level
constexpr int NetIPMulticastLoop = 11;
constexpr int NetIPAddMembership = 12;
constexpr int NetIPDropMembership = 13;
constexpr int NetIPv6MulticastHops = 10;  // IPv6 level
constexpr int NetIPv6MulticastLoop = 11;
constexpr int NetIPv6JoinGroup = 12;
constexpr int NetIPv6LeaveGroup = 13;
// Receive flag: answer at once (would-block error) when nothing is waiting. The system has no
// such flag; the Windows stack takes this bit off and checks readiness first.
constexpr int NetReceiveDontWait = 0x40000000;
constexpr std::uint32_t NetControlReadCount = 0x4004667F;
constexpr std::uint32_t NetControlNonBlocking = 0x8004667E;
#else
// Whether a listener asks for address reuse when the choice is left to the system: on Linux,
// where the option only lets it bind over connections left in TIME_WAIT.
constexpr bool NetSystemReusesAddresses = true;
// Linux never lets another user's socket bind beside a listener; no option is asked for.
constexpr bool NetSystemBindsExclusively = false;
constexpr int NetOptionExclusiveAddressUse = 0;  // none
constexpr int NetFamilyIPv6 = 10;
constexpr int NetSocketLevel = 1;         // socket-level options
constexpr int NetOptionReuseAddress = 2;  // address reuse at the socket level
constexpr int NetOptionLinger = 13;       // socket level: what a close does with unsent bytes
constexpr int NetOptionSendTimeout = 21;  // socket level: how long a send may block
constexpr int NetIPMulticastTTL = 33;     // IPv4 level
constexpr int NetIPMulticastLoop = 34;
constexpr int NetIPAddMembership = 35;
constexpr int NetIPDropMembership = 36;
constexpr int NetIPv6MulticastHops = 18;  // IPv6 level
constexpr int NetIPv6MulticastLoop = 19;
constexpr int NetIPv6JoinGroup = 20;
constexpr int NetIPv6LeaveGroup = 21;
// Receive flag: answer at once (would-block error) when nothing is waiting.
constexpr int NetReceiveDontWait = 0x40;
constexpr std::uint32_t NetControlReadCount = 0x541B;
constexpr std::uint32_t NetControlNonBlocking = 0x5421;
#endif

// Socket error codes the layer treats by name.
constexpr int NetErrorBadFile = 10009;
constexpr int NetErrorInvalidArgument = 10022;
constexpr int NetErrorTooManyFiles = 10024;
constexpr int NetErrorWouldBlock = 10035;
constexpr int NetErrorNotASocket = 10038;
constexpr int NetErrorMessageSize = 10040;
constexpr int NetErrorAddressFamily = 10047;
constexpr int NetErrorNoBufferSpace = 10055;
constexpr int NetErrorNotInitialised = 10093;
constexpr int NetErrorHostNotFound = 11001;

// An address in neutral form: family, address bytes in network order, port in host order.
struct TNetRawAddress {
  int Family = 0;
  std::array<std::uint8_t, 16> Bytes{};  // 4 used for IPv4, 16 for IPv6
  std::uint16_t Port = 0;
  std::uint32_t ScopeId = 0;
};

#if !defined(_WIN32)
// Readiness flags of one poll entry.
constexpr short NetPollIn = 0x001;
constexpr short NetPollPriority = 0x002;
constexpr short NetPollOut = 0x004;
constexpr short NetPollError = 0x008;
constexpr short NetPollHangUp = 0x010;
constexpr short NetPollInvalid = 0x020;

struct TNetPollEntry {
  RawSocket Socket = InvalidRawSocket;
  short Events = 0;
  short ReadyEvents = 0;
};

// Waits on at most this many entries keep their copies in a small stack frame.
inline constexpr std::size_t SmallPollRoom = 4;

#endif

// Control data of one received datagram, as the extended receive reports it.
struct TNetReceivedMessage {
  int Count = -1;
  TNetRawAddress Sender;
  bool HasDestination = false;
  TNetRawAddress Destination;
  std::uint32_t InterfaceIndex = 0;
  bool HasHopLimit = false;
  std::uint8_t HopLimit = 0;
};

namespace socketlib {

// ---- On every platform.

// The library's clean-up call, made once at process end when the library was started. On
// Linux it ends the started state; later wrappers raise the not-started error again.
void Cleanup();
// The operating system's text for an error code (an errno value on Linux, a system or socket
// error code on Windows); for a code that only the socket library raises (10093, a call before
// start-up) and the system has no text for, the text Windows gives.
std::string SystemErrorText(int code);
// Sends a whole file over the socket; answers the file's size, or 0 when anything failed.
std::int64_t SendWholeFile(RawSocket socket, const std::string& fileName);

#if !defined(_WIN32)
// ---- The POSIX binding.

// Start-up: answers 0; a second call after a successful one does nothing and answers 0.
int Startup(std::uint16_t requestedVersion);
bool Started();

// The calling thread's code of the last failure of a wrapper.
int LastError();
// Maps an errno value onto a socket error code; unknown values are returned unchanged.
int SocketErrorCodeFor(int errnoValue);
// Maps a look-up result onto a socket error code; -1 means "system error": the caller raises
// the operating system's error for SystemErrorOfLastLookup().
int AddressInfoErrorCode(int lookupResult);
int SystemErrorOfLastLookup();

// Sockets. Results as the system's calls: -1 on failure (LastError() then tells why).
RawSocket Socket(int family, int type, int protocol);
int Bind(RawSocket socket, const TNetRawAddress& address);
int Connect(RawSocket socket, const TNetRawAddress& address);
int Listen(RawSocket socket, int backlog);
RawSocket Accept(RawSocket socket, TNetRawAddress* peer);
int Shutdown(RawSocket socket, int how);
int Close(RawSocket socket);
// Sends never raise SIGPIPE: a peer that has gone gives a failure instead.
long Send(RawSocket socket, const void* buffer, std::size_t length, int flags);
long Receive(RawSocket socket, void* buffer, std::size_t length, int flags);
long ReceiveFrom(RawSocket socket, void* buffer, std::size_t length, int flags,
                 TNetRawAddress& sender);
long SendTo(RawSocket socket, const void* buffer, std::size_t length, int flags,
            const TNetRawAddress& target);
// Receives one datagram with its control data (destination address, interface, hop limit).
int ReceiveMessage(RawSocket socket, void* buffer, std::size_t length, TNetReceivedMessage& out);
int SetOption(RawSocket socket, int level, int name, const void* value, std::uint32_t length);
int GetOption(RawSocket socket, int level, int name, void* value, std::uint32_t* length);
int LocalName(RawSocket socket, TNetRawAddress& address);
int PeerName(RawSocket socket, TNetRawAddress& address);
// Non-blocking I/O control: value 1 switches to non-blocking, 0 back to blocking.
int SetNonBlocking(RawSocket socket, bool nonBlocking);
// The socket I/O control for the read-count (NetControlReadCount) and non-blocking
// (NetControlNonBlocking) requests; any other request fails with "Invalid argument.".
int Control(RawSocket socket, std::uint32_t request, std::uint32_t* argument);
// Waits on the entries; timeout in milliseconds, negative waits without limit. Interrupted
// waits resume with the time left.
int Poll(TNetPollEntry* entries, std::size_t count, int timeoutMilliseconds);

// Relays inside the system: bytes move from a socket into a pipe and from the pipe out to
// another socket without being copied through the program.
// A pipe for that, both ends non-blocking and closed on exec, asked to hold capacity bytes;
// answers the bytes it holds (at least one page), or -1.
int OpenPipe(int (&ends)[2], int capacity);
void ClosePipeEnd(int end);
// Moves up to length bytes that have arrived on the socket into the pipe: the count, 0 at the
// peer's end of stream, -1 on failure (would-block when the pipe has no room).
long SpliceIn(RawSocket socket, int pipeWrite, std::size_t length);
// Moves length bytes from the pipe out to the socket, waiting as a send does: the count, or
// -1 when a send fails (a peer that has gone gives a failure, never SIGPIPE).
long SpliceOut(int pipeRead, RawSocket socket, std::size_t length);

// Names and services.
int HostName(char* buffer, std::size_t length);
// Addresses of a host for one family (stream sockets); canonicalName, when given, receives
// the canonical name. Answers the look-up result (0 when found).
int LookupHost(const std::string& host, int family, bool wantCanonicalName,
               std::vector<TNetRawAddress>& addresses, std::string* canonicalName);
// The function the host look-ups above go through: the system's getaddrinfo unless replaced.
// A replacement answers as getaddrinfo does; a list it answers is released with freeaddrinfo,
// so one that finds addresses takes them from the system's function. Tests put in one that
// fails at once, so that none of their look-ups leaves the machine; nullptr puts the
// system's back.
using TAddressLookup = int (*)(const char* host, const char* service, const addrinfo* hints,
                               addrinfo** found);
void SetAddressLookup(TAddressLookup lookup);
// Host name of an address, name required. Answers the look-up result (0 when found).
int LookupName(const TNetRawAddress& address, std::string& hostName);
// Port (host order) of a service name, -1 when unknown.
int ServicePort(const std::string& name);
// Official name and aliases of a port's service; false when unknown.
bool ServiceNames(int port, std::vector<std::string>& names);
// The local address the system would use to reach the destination.
int RouteSourceFor(const TNetRawAddress& destination, TNetRawAddress& source);
// The IPv4 and IPv6 addresses of this machine's interfaces, each with the length of its
// network prefix. Answers 0, or -1 when the system cannot list them.
struct TNetInterfaceAddress {
  TNetRawAddress Address;
  int PrefixLength = 0;
};
int InterfaceAddresses(std::vector<TNetInterfaceAddress>& addresses);

// Byte order.
std::uint16_t HostToNetwork16(std::uint16_t value);
std::uint32_t HostToNetwork32(std::uint32_t value);
std::uint16_t NetworkToHost16(std::uint16_t value);
std::uint32_t NetworkToHost32(std::uint32_t value);
#endif

}  // namespace socketlib
}  // namespace quenstral
