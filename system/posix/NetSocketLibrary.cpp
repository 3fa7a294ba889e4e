/*
 * Presents the POSIX and Linux socket calls with the results and error codes of the Windows socket
 * library. Calls that work on a socket or look up a name throw until Startup has run. A failing
 * system call returns a negative result, and Checked translates errno through one table into a
 * per-thread code that LastError gives back. Name look-ups instead return their own result, which
 * AddressInfoErrorCode translates, with the system error kept apart for SystemErrorOfLastLookup.
 * Blocking transfers are repeated after a signal, and writes to a closed peer yield an error
 * rather than a SIGPIPE.
 */
#include "system/NetSocketLibrary.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "system/NetException.h"
#include "system/NetSockAddr.h"

namespace quenstral {

// The neutral constants go to the system calls unconverted, so their values must equal the
// system's. These assertions stop the build on a platform where one differs.
static_assert(NetFamilyIPv4 == AF_INET && NetFamilyIPv6 == AF_INET6);
static_assert(NetSockStream == SOCK_STREAM && NetSockDatagram == SOCK_DGRAM);
static_assert(NetProtocolIP == IPPROTO_IP && NetProtocolTCP == IPPROTO_TCP &&
              NetProtocolUDP == IPPROTO_UDP && NetProtocolIPv6 == IPPROTO_IPV6);
static_assert(NetSocketLevel == SOL_SOCKET && NetOptionReuseAddress == SO_REUSEADDR &&
              NetOptionTCPNoDelay == TCP_NODELAY);
static_assert(NetIPMulticastTTL == IP_MULTICAST_TTL && NetIPMulticastLoop == IP_MULTICAST_LOOP &&
              NetIPAddMembership == IP_ADD_MEMBERSHIP && NetIPDropMembership == IP_DROP_MEMBERSHIP);
static_assert(NetIPv6MulticastHops == IPV6_MULTICAST_HOPS &&
              NetIPv6MulticastLoop == IPV6_MULTICAST_LOOP && NetIPv6JoinGroup == IPV6_JOIN_GROUP &&
              NetIPv6LeaveGroup == IPV6_LEAVE_GROUP);
static_assert(NetControlReadCount == FIONREAD && NetControlNonBlocking == FIONBIO);
static_assert(NetShutdownReceive == SHUT_RD && NetShutdownSend == SHUT_WR &&
              NetShutdownBoth == SHUT_RDWR);
static_assert(NetReceiveDontWait == MSG_DONTWAIT && NetReceivePeek == MSG_PEEK);
static_assert(NetOptionLinger == SO_LINGER && NetOptionSendTimeout == SO_SNDTIMEO &&
              NetSocketLevel == SOL_SOCKET);
static_assert(NetPollIn == POLLIN && NetPollPriority == POLLPRI && NetPollOut == POLLOUT &&
              NetPollError == POLLERR && NetPollHangUp == POLLHUP && NetPollInvalid == POLLNVAL);

namespace socketlib {
namespace {

std::atomic<bool> g_started{false};
// Kept per thread, like errno, so that one thread's failure cannot replace another's before it is
// read. A success does not clear it, so it is meaningful only after a failed call.
thread_local int t_lastError = 0;
// The errno of the calling thread's latest name look-up, needed when the result is EAI_SYSTEM.
thread_local int t_lookupErrno = 0;
// Replaces getaddrinfo for the whole process when set; null selects the system's function.
std::atomic<TAddressLookup> g_addressLookup{nullptr};

// The one table from the system's errors onto socket error codes. A row holds a socket error
// code, the errno values and look-up results that map onto it (0 fills unused slots), and, for
// a code that only this library raises and the system has no text for, the text the socket
// library of Windows gives for it. EAI_SYSTEM is told apart by the caller. The codes' fixed
// English descriptions are the same on every platform (SocketErrorDescription).
struct SocketErrorRow {
  int code;
  std::array<int, 2> errnoValues{};
  std::array<int, 2> lookupResults{};
  const char* libraryText = nullptr;
};
// clang-format off
constexpr SocketErrorRow SocketErrors[] = {
    {8, {}, {EAI_MEMORY}},
    {10004, {EINTR}},
    {10013, {EACCES, EPERM}},
    {10014, {EFAULT}},
    {10022, {EINVAL}, {EAI_BADFLAGS}},
    {10024, {EMFILE, ENFILE}},
    {10035, {EAGAIN, EWOULDBLOCK}},
    {10036, {EINPROGRESS}},
    {10037, {EALREADY}},
    {10038, {EBADF, ENOTSOCK}},
    {10039, {EDESTADDRREQ}},
    {10040, {EMSGSIZE}},
    {10041, {EPROTOTYPE}},
    {10042, {ENOPROTOOPT}},
    {10043, {EPROTONOSUPPORT}},
    {10044, {ESOCKTNOSUPPORT}, {EAI_SOCKTYPE}},
    {10045, {EOPNOTSUPP}},
    {10046, {EPFNOSUPPORT}},
    {10047, {EAFNOSUPPORT}, {EAI_FAMILY}},
    {10048, {EADDRINUSE}},
    {10049, {EADDRNOTAVAIL}},
    {10050, {ENETDOWN}},
    {10051, {ENETUNREACH}},
    {10052, {ENETRESET}},
    {10053, {ECONNABORTED}},
    {10054, {ECONNRESET, EPIPE}},
    {10055, {ENOBUFS, ENOMEM}},
    {10056, {EISCONN}},
    {10057, {ENOTCONN}},
    {10058, {ESHUTDOWN}},
    {10059, {ETOOMANYREFS}},
    {10060, {ETIMEDOUT}},
    {10061, {ECONNREFUSED}},
    {10062, {ELOOP}},
    {10063, {ENAMETOOLONG}},
    {10064, {EHOSTDOWN}},
    {10065, {EHOSTUNREACH}},
    {10066, {ENOTEMPTY}},
    {NetErrorNotInitialised, {}, {},
     "Either the application has not called WSAStartup, or WSAStartup failed."},
    {10109, {}, {EAI_SERVICE}},
    {11001, {}, {EAI_NONAME}},
    {11002, {}, {EAI_AGAIN}},
    {11003, {}, {EAI_FAIL}},
    // The host has no address of this family: "no data".
    {11004, {}, {EAI_ADDRFAMILY, EAI_NODATA}},
};
// clang-format on

bool Holds(const std::array<int, 2>& values, int value) {
  // Zero is refused first because it marks an unused slot and would otherwise match nearly every
  // row.
  return value != 0 && (values[0] == value || values[1] == value);
}

// Each code has one row and each errno value or look-up result one code, so that the first
// match is the only one.
constexpr bool EveryValueHasOneRow() {
  for (const auto& a : SocketErrors) {
    for (const auto& b : SocketErrors) {
      // A row is not compared with itself, so it may hold one value twice, as happens where EAGAIN
      // and EWOULDBLOCK are the same number.
      if (&a == &b) continue;
      if (a.code == b.code) return false;
      for (int x : a.errnoValues) {
        if (x != 0 && (x == b.errnoValues[0] || x == b.errnoValues[1])) return false;
      }
      for (int x : a.lookupResults) {
        if (x != 0 && (x == b.lookupResults[0] || x == b.lookupResults[1])) return false;
      }
    }
  }
  return true;
}
static_assert(EveryValueHasOneRow());

// Throws rather than recording an error, so a wrapper that calls it first never reaches the system
// before Startup. The name passed is the Windows function the wrapper stands for, and it appears
// in the message.
void RequireStarted(const char* function) {
  if (!g_started.load(std::memory_order_acquire)) {
    throw ENetWinsockStubError(std::string("Error on call Winsock2 library function ") + function,
                               NetErrorNotInitialised);
  }
}

// Stores the calling thread's error when the result shows a failure; answers the result.
template <class R>
R Checked(R result) {
  // Reads errno, so nothing that may change it can run between the failing call and this line.
  if (result < 0) t_lastError = SocketErrorCodeFor(errno);
  return result;
}

// Runs a call again while a signal interrupts it before it did anything. A handler installed
// without SA_RESTART (as test and profiling tools do) would otherwise turn every signal that
// lands on a blocked thread into a failed receive, send or accept.
template <class Call>
auto Uninterrupted(Call call) {
  for (;;) {
    auto result = call();
    // Only an interruption is repeated. Other failures leave with errno untouched, ready for
    // Checked.
    if (result >= 0 || errno != EINTR) return result;
  }
}

// For calls into a socket that take no flags (a file or a pipe sent on): while one lives, a
// gone peer's SIGPIPE stays pending on this thread only; Failed takes it back after an EPIPE,
// before the thread's signal mask is restored.
class TPipeSignalHeld {
 public:
  // Blocks SIGPIPE for this thread and remembers the earlier mask, so a caller that had it blocked
  // already finds it still blocked afterwards.
  TPipeSignalHeld() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
  }
  ~TPipeSignalHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TPipeSignalHeld(const TPipeSignalHeld&) = delete;
  TPipeSignalHeld& operator=(const TPipeSignalHeld&) = delete;

  // Records the failure (errno) as the wrapper's last error; -1.
  long Failed(int failure) {
    if (failure == EPIPE) {
      const timespec none{0, 0};
      // The zero timeout makes this a check without waiting: it consumes a pending SIGPIPE and
      // ends when there is none. Left pending, the signal would be delivered as soon as the
      // destructor unblocks it.
      while (::sigtimedwait(&pipe_only_, nullptr, &none) == SIGPIPE) {
      }
    }
    // Taking the signal back changes errno, so the original failure is put back for Checked to
    // translate.
    errno = failure;
    return Checked(-1L);
  }

 private:
  sigset_t pipe_only_;
  sigset_t previous_;
};

// A blocking connect that a signal interrupts goes on in the background and cannot be
// started again; its outcome is waited for here, as the uninterrupted call would have.
int FinishInterruptedConnect(RawSocket socket) {
  pollfd entry{socket, POLLOUT, 0};
  // Waits without a time limit until the socket is writable, which is how the system reports that
  // a connect has ended, whether well or badly.
  if (Uninterrupted([&] { return ::poll(&entry, 1, -1); }) < 0) return -1;
  // Writability alone does not tell success from failure; SO_ERROR holds the outcome. It is copied
  // into errno so that the caller sees the same form of failure as from connect itself.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int ConnectUninterrupted(RawSocket socket, const sockaddr* address, socklen_t length) {
  const int result = ::connect(socket, address, length);
  // Uninterrupted is not used here, because a second connect on the same socket would report an
  // attempt already under way instead of its outcome.
  if (result == 0 || errno != EINTR) return result;
  return FinishInterruptedConnect(socket);
}

}  // namespace

int Startup(std::uint16_t /*requestedVersion*/) {
  // The system's sockets need no start-up of their own; only the state is kept.
  g_started.store(true, std::memory_order_release);
  return 0;
}

// Calls are not counted: a single Cleanup ends the started state however often Startup ran, and
// later socket calls throw.
void Cleanup() { g_started.store(false, std::memory_order_release); }

bool Started() { return g_started.load(std::memory_order_acquire); }

int LastError() { return t_lastError; }

// ECONNRESET and EPIPE both become 10054, for example. An errno value without a row comes back
// unchanged.
int SocketErrorCodeFor(int errnoValue) {
  for (const auto& row : SocketErrors) {
    if (Holds(row.errnoValues, errnoValue)) return row.code;
  }
  return errnoValue;
}

// Answers -1 for EAI_SYSTEM, which says only that errno has the cause; the caller then asks
// SystemErrorOfLastLookup. EAI_AGAIN, for example, becomes 11002, and a result without a row comes
// back unchanged.
int AddressInfoErrorCode(int lookupResult) {
  if (lookupResult == EAI_SYSTEM) return -1;
  for (const auto& row : SocketErrors) {
    if (Holds(row.lookupResults, lookupResult)) return row.code;
  }
  return lookupResult;
}

int SystemErrorOfLastLookup() { return t_lookupErrno; }

// The table's own text comes first, since the system has none for such a code; other codes are
// looked up as errno values.
std::string SystemErrorText(int code) {
  for (const auto& row : SocketErrors) {
    if (row.code == code && row.libraryText) return row.libraryText;
  }
  char buffer[256] = {};
  // This form of strerror_r may return a fixed string and leave the buffer unused, so the returned
  // pointer is read, not the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}

RawSocket Socket(int family, int type, int protocol) {
  RequireStarted("socket");
  // The close-on-exec flag is set as the socket is created. Setting it in a second call would
  // leave a moment in which another thread's fork and exec could inherit the descriptor.
  RawSocket s = Checked(::socket(family, type | SOCK_CLOEXEC, protocol));
  if (s >= 0 && family == AF_INET6) {
    // IPv6 sockets carry IPv6 only, so that IPv4 and IPv6 wildcard bindings of one port do
    // not collide.
    int on = 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  return s;
}

int Bind(RawSocket socket, const TNetRawAddress& address) {
  RequireStarted("bind");
  sockaddr_storage storage;
  socklen_t length = ToSockAddr(address, storage);
  return Checked(::bind(socket, reinterpret_cast<sockaddr*>(&storage), length));
}

int Connect(RawSocket socket, const TNetRawAddress& address) {
  RequireStarted("connect");
  sockaddr_storage storage;
  socklen_t length = ToSockAddr(address, storage);
  // A connect on a non-blocking socket that is still under way counts as a failure here, with
  // EINPROGRESS recorded as 10036.
  return Checked(ConnectUninterrupted(socket, reinterpret_cast<sockaddr*>(&storage), length));
}

int Listen(RawSocket socket, int backlog) {
  RequireStarted("listen");
  return Checked(::listen(socket, backlog));
}

RawSocket Accept(RawSocket socket, TNetRawAddress* peer) {
  RequireStarted("accept");
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  RawSocket s = Checked(Uninterrupted([&] {
    return ::accept4(socket, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
  }));
  // The peer is written only for an accepted connection, and a caller that does not need it passes
  // null.
  if (s >= 0 && peer) *peer = FromSockAddr(reinterpret_cast<sockaddr*>(&storage));
  return s;
}

int Shutdown(RawSocket socket, int how) {
  RequireStarted("shutdown");
  return Checked(::shutdown(socket, how));
}

// An interrupted close is not repeated: Linux has released the descriptor by then, and a second
// close could hit a new one that another thread has just been given under the same number.
int Close(RawSocket socket) {
  RequireStarted("closesocket");
  return Checked(::close(socket));
}

// May send fewer bytes than asked, and the count says how many. MSG_NOSIGNAL makes a gone peer
// show up as EPIPE, recorded as 10054, instead of a signal that ends the process by default.
long Send(RawSocket socket, const void* buffer, std::size_t length, int flags) {
  RequireStarted("send");
  return Checked(static_cast<long>(
      Uninterrupted([&] { return ::send(socket, buffer, length, flags | MSG_NOSIGNAL); })));
}

long Receive(RawSocket socket, void* buffer, std::size_t length, int flags) {
  RequireStarted("recv");
  return Checked(
      static_cast<long>(Uninterrupted([&] { return ::recv(socket, buffer, length, flags); })));
}

long ReceiveFrom(RawSocket socket, void* buffer, std::size_t length, int flags,
                 TNetRawAddress& sender) {
  RequireStarted("recvfrom");
  sockaddr_storage storage{};
  socklen_t addressLength = sizeof storage;
  long result = Checked(static_cast<long>(Uninterrupted([&] {
    return ::recvfrom(socket, buffer, length, flags, reinterpret_cast<sockaddr*>(&storage),
                      &addressLength);
  })));
  // A result of 0 is a valid empty datagram, so its sender is filled in as well.
  if (result >= 0) sender = FromSockAddr(reinterpret_cast<sockaddr*>(&storage));
  return result;
}

long SendTo(RawSocket socket, const void* buffer, std::size_t length, int flags,
            const TNetRawAddress& target) {
  RequireStarted("sendto");
  sockaddr_storage storage;
  socklen_t addressLength = ToSockAddr(target, storage);
  return Checked(static_cast<long>(Uninterrupted([&] {
    return ::sendto(socket, buffer, length, flags | MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr*>(&storage), addressLength);
  })));
}

// Receives one datagram together with the destination address, interface and hop limit that the
// system attaches as control messages. Those arrive only if the matching options were switched on
// for the socket, so HasDestination and HasHopLimit tell whether the fields were filled.
int ReceiveMessage(RawSocket socket, void* buffer, std::size_t length, TNetReceivedMessage& out) {
  RequireStarted("WSARecvMsg");
  sockaddr_storage storage{};
  iovec vector{buffer, length};
  // Aligned for cmsghdr because the CMSG macros read headers directly from this buffer.
  alignas(cmsghdr) unsigned char control[256];
  msghdr message{};
  message.msg_name = &storage;
  message.msg_namelen = sizeof storage;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  long result =
      Checked(static_cast<long>(Uninterrupted([&] { return ::recvmsg(socket, &message, 0); })));
  // Reset before the failure test, so that details of an earlier datagram do not survive a failed
  // receive; Count is then -1.
  out = TNetReceivedMessage{};
  out.Count = static_cast<int>(result);
  if (result < 0) return -1;
  out.Sender = FromSockAddr(reinterpret_cast<sockaddr*>(&storage));
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied rather than read through a cast pointer, since the payload of a control message is
      // not guaranteed to be aligned for its type.
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      out.HasDestination = true;
      out.Destination.Family = AF_INET;
      std::memcpy(out.Destination.Bytes.data(), &info.ipi_addr, 4);
      out.InterfaceIndex = static_cast<std::uint32_t>(info.ipi_ifindex);
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      out.HasDestination = true;
      out.Destination.Family = AF_INET6;
      std::memcpy(out.Destination.Bytes.data(), &info.ipi6_addr, 16);
      out.InterfaceIndex = info.ipi6_ifindex;
    } else if ((header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) ||
               (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_HOPLIMIT)) {
      int hops = 0;
      // The system passes the hop limit as an int, although its value fits the one byte it is
      // stored in.
      std::memcpy(&hops, CMSG_DATA(header), sizeof hops);
      out.HasHopLimit = true;
      out.HopLimit = static_cast<std::uint8_t>(hops);
    }
  }
  return out.Count;
}

int SetOption(RawSocket socket, int level, int name, const void* value, std::uint32_t length) {
  RequireStarted("setsockopt");
  return Checked(::setsockopt(socket, level, name, value, length));
}

int GetOption(RawSocket socket, int level, int name, void* value, std::uint32_t* length) {
  RequireStarted("getsockopt");
  // On entry the length is the room at value, and afterwards the size the system reports. The copy
  // bridges the caller's integer type and socklen_t.
  socklen_t size = *length;
  int result = Checked(::getsockopt(socket, level, name, value, &size));
  *length = size;
  return result;
}

int LocalName(RawSocket socket, TNetRawAddress& address) {
  RequireStarted("getsockname");
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  int result = Checked(::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length));
  // On failure the caller's address keeps its earlier content.
  if (result == 0) address = FromSockAddr(reinterpret_cast<sockaddr*>(&storage));
  return result;
}

int PeerName(RawSocket socket, TNetRawAddress& address) {
  RequireStarted("getpeername");
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  int result = Checked(::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length));
  if (result == 0) address = FromSockAddr(reinterpret_cast<sockaddr*>(&storage));
  return result;
}

int SetNonBlocking(RawSocket socket, bool nonBlocking) {
  RequireStarted("ioctlsocket");
  int value = nonBlocking ? 1 : 0;
  return Checked(::ioctl(socket, FIONBIO, &value));
}

int Control(RawSocket socket, std::uint32_t request, std::uint32_t* argument) {
  RequireStarted("ioctlsocket");
  // Only the two requests with a known int argument are let through. Another request fails with
  // the code for EINVAL, 10022, without reaching the system.
  if (request != FIONREAD && request != FIONBIO) {
    t_lastError = SocketErrorCodeFor(EINVAL);
    return -1;
  }
  int value = static_cast<int>(*argument);
  int result = Checked(::ioctl(socket, request, &value));
  // For FIONREAD this brings back the number of bytes waiting; a failed call leaves the argument
  // as it was.
  if (result == 0) *argument = static_cast<std::uint32_t>(value);
  return result;
}

namespace {

// One poll over count entries with room for Room of them on this thread's stack. Waits on one
// or a few sockets (every read of a connection) get a small frame, so that a thread idle in
// such a wait keeps few stack pages; only waits on more sockets pay for full lists.
template <std::size_t Room>
[[gnu::noinline]] int PollWithRoom(TNetPollEntry* entries, std::size_t count,
                                   int timeoutMilliseconds) {
  // Not initialised on purpose of size: only the first count entries are filled and read, and the
  // heap list takes over when count exceeds Room.
  std::array<pollfd, Room> local;
  std::vector<pollfd> large;
  pollfd* fds = local.data();
  if (count > local.size()) {
    large.resize(count);
    fds = large.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    fds[i] = pollfd{entries[i].Socket, entries[i].Events, 0};
  }
  using Clock = std::chrono::steady_clock;
  // Fixed once before the loop, so that repeated signals cannot stretch the wait. It has no effect
  // for a negative timeout, which waits without limit.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  int left = timeoutMilliseconds;
  int result;
  for (;;) {
    result = ::poll(fds, static_cast<nfds_t>(count), left < 0 ? -1 : left);
    if (result >= 0 || errno != EINTR) break;
    if (timeoutMilliseconds >= 0) {
      // Rounded up so that the wait does not end early: a 1000 ms wait interrupted after 300.4 ms
      // goes on for 700 ms, not 699. Once the deadline has passed, 0 makes one last check without
      // waiting.
      auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = rest > 0 ? static_cast<int>(rest) : 0;
    }
  }
  Checked(result);
  // The caller's entries are written after a timeout or failure too. The events were set to 0
  // beforehand, so an old readiness is not left standing.
  for (std::size_t i = 0; i < count; ++i) entries[i].ReadyEvents = fds[i].revents;
  return result;
}

}  // namespace

int Poll(TNetPollEntry* entries, std::size_t count, int timeoutMilliseconds) {
  RequireStarted("select");
  // Room for three full socket lists on this thread's stack: a wait does not allocate.
  if (count <= SmallPollRoom)
    return PollWithRoom<SmallPollRoom>(entries, count, timeoutMilliseconds);
  return PollWithRoom<3 * 64>(entries, count, timeoutMilliseconds);
}

// Opens a non-blocking pipe and returns the capacity it really has, which may be more or less than
// asked, or -1. On success the caller owns both ends and closes them with ClosePipeEnd.
int OpenPipe(int (&ends)[2], int capacity) {
  if (Checked(::pipe2(ends, O_CLOEXEC | O_NONBLOCK)) < 0) return -1;
  // A larger pipe moves more per call; where the system refuses, the pipe keeps its size.
  int held = ::fcntl(ends[1], F_SETPIPE_SZ, capacity);
  if (held <= 0) held = Checked(::fcntl(ends[1], F_GETPIPE_SZ));
  // Without a known capacity the call counts as failed, so both ends are closed here and the
  // caller must not use them. The error was already recorded by Checked, before close can change
  // errno.
  if (held <= 0) {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  return held;
}

void ClosePipeEnd(int end) { ::close(end); }

// Moves bytes from the socket into the pipe without copying them through this process. The count
// may be below length, and 0 means the peer has ended its stream.
long SpliceIn(RawSocket socket, int pipeWrite, std::size_t length) {
  RequireStarted("recv");
  return Checked(static_cast<long>(Uninterrupted([&] {
    return ::splice(socket, nullptr, pipeWrite, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  })));
}

// Moves exactly length bytes from the pipe to the socket, repeating after partial moves. The pipe
// must already hold that many: for 100 bytes moved as 60 and then 40 the loop runs twice and
// answers 100.
long SpliceOut(int pipeRead, RawSocket socket, std::size_t length) {
  RequireStarted("send");
  TPipeSignalHeld held;
  std::size_t moved = 0;
  while (moved < length) {
    // The pipe holds the bytes already: only the socket may make the call wait.
    const ssize_t count = ::splice(pipeRead, nullptr, socket, nullptr, length - moved,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (count < 0 && errno == EINTR) continue;
    // A failure answers -1 even if earlier rounds moved bytes, so the caller cannot tell how much
    // the peer got. A count of 0 sets no errno and is reported as EPIPE, recorded as 10054.
    if (count <= 0) return held.Failed(count < 0 ? errno : EPIPE);
    moved += static_cast<std::size_t>(count);
  }
  return static_cast<long>(moved);
}

int HostName(char* buffer, std::size_t length) {
  RequireStarted("gethostname");
  return Checked(::gethostname(buffer, length));
}

// Takes effect for later LookupHost calls on every thread; null restores the system's look-up.
void SetAddressLookup(TAddressLookup lookup) { g_addressLookup.store(lookup); }

// Resolves a host into addresses of exactly the given family. The answer is 0 or a look-up result
// for AddressInfoErrorCode; LastError is not changed. The address list is emptied even on failure,
// while canonicalName is written only when the system supplies one.
int LookupHost(const std::string& host, int family, bool wantCanonicalName,
               std::vector<TNetRawAddress>& addresses, std::string* canonicalName) {
  RequireStarted("getaddrinfo");
  addrinfo hints{};
  hints.ai_family = family;
  // Restricting the type to streams keeps the system from listing an address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = wantCanonicalName ? AI_CANONNAME : 0;
  addrinfo* list = nullptr;
  // Cleared so that the value saved afterwards cannot be left over from some earlier call.
  errno = 0;
  const TAddressLookup lookup = g_addressLookup.load();
  int result = lookup ? lookup(host.c_str(), nullptr, &hints, &list)
                      : ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  t_lookupErrno = errno;
  addresses.clear();
  if (result == 0) {
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
      if (entry->ai_addr && entry->ai_family == family)
        addresses.push_back(FromSockAddr(entry->ai_addr));
    }
    if (canonicalName && list && list->ai_canonname) *canonicalName = list->ai_canonname;
    // A look-up that succeeds without a usable address is turned into a failure, which maps to
    // 11004, so 0 guarantees at least one address.
    if (addresses.empty()) result = EAI_NODATA;
  }
  // This also frees the list of a replacement look-up, which must therefore allocate it in the way
  // freeaddrinfo expects.
  if (list) ::freeaddrinfo(list);
  return result;
}

// Finds the host name for an address. NI_NAMEREQD makes an address without a name fail, where the
// system would otherwise answer with the address as text. The name is empty on failure.
int LookupName(const TNetRawAddress& address, std::string& hostName) {
  RequireStarted("getnameinfo");
  sockaddr_storage storage;
  socklen_t length = ToSockAddr(address, storage);
  char host[1025] = {};
  errno = 0;
  int result = ::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host,
                             nullptr, 0, NI_NAMEREQD);
  t_lookupErrno = errno;
  hostName = result == 0 ? std::string(host) : std::string();
  return result;
}

int ServicePort(const std::string& name) {
  RequireStarted("getservbyname");
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  // The call can return 0 and still find nothing, so the found pointer is tested as well. The null
  // protocol accepts an entry of whichever protocol comes first.
  if (::getservbyname_r(name.c_str(), nullptr, &entry, buffer, sizeof buffer, &found) != 0 ||
      !found) {
    return -1;
  }
  // The system stores the port in network byte order: port 80 reads as 0x5000 on a little-endian
  // machine until it is converted.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

bool ServiceNames(int port, std::vector<std::string>& names) {
  RequireStarted("getservbyport");
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  names.clear();
  if (::getservbyport_r(htons(static_cast<std::uint16_t>(port)), nullptr, &entry, buffer,
                        sizeof buffer, &found) != 0 ||
      !found) {
    return false;
  }
  // The entry's strings lie in the local buffer, so they are copied into the list before the
  // function returns. The official name comes first, then the aliases.
  names.emplace_back(found->s_name);
  for (char** alias = found->s_aliases; alias && *alias; ++alias) names.emplace_back(*alias);
  return true;
}

// Lets the system choose the route by connecting a temporary datagram socket, then reads which
// local address it was bound to. A missing route shows up as a failed connect.
int RouteSourceFor(const TNetRawAddress& destination, TNetRawAddress& source) {
  RequireStarted("WSAIoctl");
  RawSocket s = Checked(::socket(destination.Family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s < 0) return -1;
  TNetRawAddress target = destination;
  if (target.Port == 0) target.Port = 9;  // any port: a datagram connect sends nothing
  sockaddr_storage storage;
  socklen_t length = ToSockAddr(target, storage);
  int result = Checked(::connect(s, reinterpret_cast<sockaddr*>(&storage), length));
  if (result == 0) {
    socklen_t size = sizeof storage;
    result = Checked(::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &size));
    // The address is the useful part; the port is one the system picked for the temporary socket,
    // which is closed next.
    if (result == 0) source = FromSockAddr(reinterpret_cast<sockaddr*>(&storage));
  }
  ::close(s);
  return result;
}

// Lists the IPv4 and IPv6 addresses of the interfaces, one item per address, so an interface may
// appear several times. It works without Startup.
int InterfaceAddresses(std::vector<TNetInterfaceAddress>& addresses) {
  addresses.clear();
  ifaddrs* list = nullptr;
  if (Checked(::getifaddrs(&list)) < 0) return -1;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // The system lists interfaces without an address too, with a null pointer here.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    TNetInterfaceAddress item;
    item.Address = FromSockAddr(entry->ifa_addr);
    // The prefix is the count of leading one bits of the mask.
    if (entry->ifa_netmask != nullptr) {
      const TNetRawAddress mask = FromSockAddr(entry->ifa_netmask);
      const std::size_t bytes = family == AF_INET ? 4 : 16;
      for (std::size_t b = 0; b < bytes && mask.Bytes[b] != 0; ++b) {
        item.PrefixLength += std::popcount(mask.Bytes[b]);
        if (mask.Bytes[b] != 0xFF) break;
      }
    }
    addresses.push_back(item);
  }
  ::freeifaddrs(list);
  return 0;
}

std::uint16_t HostToNetwork16(std::uint16_t value) { return htons(value); }
std::uint32_t HostToNetwork32(std::uint32_t value) { return htonl(value); }
std::uint16_t NetworkToHost16(std::uint16_t value) { return ntohs(value); }
std::uint32_t NetworkToHost32(std::uint32_t value) { return ntohl(value); }

// Sends a file's content from the kernel's file cache straight to the socket and answers the
// file's size. The answer is 0 for an empty file, one that cannot be opened and a send that breaks
// off; of these only the broken send records an error.
std::int64_t SendWholeFile(RawSocket socket, const std::string& fileName) {
  RequireStarted("TransmitFile");
  int file = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  struct stat info {};
  std::int64_t size = 0;
  if (::fstat(file, &info) == 0) {
    // The size is taken once, so bytes appended to the file during the send are not included.
    size = info.st_size;
    // The file sender takes no flags.
    TPipeSignalHeld held;
    off_t offset = 0;
    while (offset < info.st_size) {
      // The system advances offset by the bytes it took, so it must not be added to here. One call
      // may take only part of a large file, hence the loop, and after a signal the send resumes at
      // the same place.
      ssize_t sent =
          ::sendfile(socket, file, &offset, static_cast<std::size_t>(info.st_size - offset));
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        held.Failed(errno);
        size = 0;
        break;
      }
    }
  }
  ::close(file);
  return size;
}

}  // namespace socketlib
}  // namespace quenstral
