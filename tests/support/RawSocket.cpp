/*
 * Gives tests blocking-style socket calls that end within a time limit. A thin set of functions
 * hides the platform differences, and the client and the listener are built on it. The client's
 * reads mostly go through Fill, which appends one receive to pending_; each read then cuts its own
 * part off the front and leaves the rest for the next. Multi-step calls fix one deadline at the
 * start and poll for what remains of it. A receive that finds the end or an error sets closed_,
 * after which further reads serve only what is buffered.
 */
#include "tests/support/RawSocket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tests/support/Signal.h"

namespace quenstral::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The few socket calls whose form differs between the platforms. Sockets are kept as int on
// both: Windows' socket values are small handle numbers.
#ifdef _WIN32
using ssize_t = int;
constexpr int SendFlags = 0;
constexpr int ShutSend = SD_SEND;
constexpr int ShutBoth = SD_BOTH;
constexpr int CloseOnExec = 0;

// The socket library is started once for the fixtures, beside the program's own start.
void StartSocketLibrary() {
  // A function-local static is initialised once even when threads race here. A failed start is
  // remembered too, so later calls throw again instead of retrying.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
}
SOCKET Native(int socket) { return static_cast<SOCKET>(socket); }
int PollOne(int socket, short events, int timeoutMs) {
  WSAPOLLFD entry{Native(socket), events, 0};
  return ::WSAPoll(&entry, 1, timeoutMs);
}
// Winsock has no signal interruption to retry after, and a failed connect on these blocking
// sockets is final, so both answers are fixed.
bool Interrupted() { return false; }
bool InProgress() { return false; }
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
int NewSocket(int family, int type) {
  const SOCKET s = ::socket(family, type, 0);
  // Maps the unsigned INVALID_SOCKET to -1, so that shared code can test for a negative value on
  // both platforms.
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int CloseSocket(int socket) { return ::closesocket(Native(socket)); }
int AcceptConnection(int listener) {
  const SOCKET s = ::accept(Native(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
ssize_t ReceiveSome(int socket, char* buffer, std::size_t size) {
  // Winsock takes the length as an int; the cap keeps a larger size_t from turning negative.
  // Receiving less than asked is normal for the callers.
  return ::recv(Native(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
}
ssize_t SendSome(int socket, const char* bytes, std::size_t size) {
  return ::send(Native(socket), bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 30)),
                SendFlags);
}
#else
// MSG_NOSIGNAL makes a send to a vanished peer fail with an error instead of ending the process by
// SIGPIPE. MSG_DONTWAIT makes it take what fits now, so that a full buffer cannot hold the caller
// past its deadline.
constexpr int SendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
constexpr int ShutSend = SHUT_WR;
constexpr int ShutBoth = SHUT_RDWR;
// Keeps the descriptor out of programs the process executes, where an inherited copy would hold
// the connection open after the close here.
constexpr int CloseOnExec = SOCK_CLOEXEC;

void StartSocketLibrary() {}
int Native(int socket) { return socket; }
int PollOne(int socket, short events, int timeoutMs) {
  pollfd entry{socket, events, 0};
  return ::poll(&entry, 1, timeoutMs);
}
bool Interrupted() { return errno == EINTR; }
// A connect interrupted by a signal goes on in the background.
bool InProgress() { return errno == EINTR || errno == EINPROGRESS; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
int NewSocket(int family, int type) { return ::socket(family, type, 0); }
int CloseSocket(int socket) { return ::close(socket); }
// An accepted socket does not inherit close-on-exec from its listener, so it is asked for again
// here.
int AcceptConnection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
ssize_t ReceiveSome(int socket, char* buffer, std::size_t size) {
  return ::recv(socket, buffer, size, 0);
}
ssize_t SendSome(int socket, const char* bytes, std::size_t size) {
  return ::send(socket, bytes, size, SendFlags);
}
#endif

// Waits until the socket is readable; false when the time is up.
bool WaitReadable(int socket, Clock::time_point deadline) {
  for (;;) {
    // The remaining time is worked out anew on each turn, so that signals cannot stretch the wait.
    // A hang-up or an error also gives a positive result; the receive that follows then reports
    // it.
    const int result = PollOne(socket, POLLIN, RemainingMs(deadline));
    if (result > 0) return true;
    if (result == 0) return false;
    if (!Interrupted()) return false;
  }
}

int MakeSocket(bool ipv6) {
  StartSocketLibrary();
  const int s = NewSocket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | CloseOnExec);
  if (s < 0) throw std::runtime_error("socket() failed");
  return s;
}

// Fills in the loopback address of the family with the port; answers its length.
socklen_t LoopbackAddress(bool ipv6, int port, sockaddr_storage& address) {
  address = {};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&address);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  return sizeof(sockaddr_in);
}

// Fills in a numeric IPv4 or IPv6 address with the port; answers its length.
socklen_t NumericAddress(const std::string& ip, int port, sockaddr_storage& address) {
  address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  throw std::runtime_error("not a numeric address: " + ip);
}

// Answers the listening socket, or -1 with boundPort untouched when the address cannot be bound or
// listened on. Port 0 lets the system choose, and boundPort then receives its choice.
int BindListener(const sockaddr_storage& where, socklen_t length, int& boundPort,
                 int backlog = 64) {
  const bool ipv6 = where.ss_family == AF_INET6;
  const int s = MakeSocket(ipv6);
  const int one = 1;
  ::setsockopt(Native(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
               sizeof one);
  // A copy, because getsockname below overwrites it with the address really bound.
  sockaddr_storage address = where;
  if (::bind(Native(s), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(Native(s), backlog) != 0) {
    CloseSocket(s);
    return -1;
  }
  // getsockname reads this as the room available and writes back the length used, so it must hold
  // the full size again.
  length = sizeof address;
  ::getsockname(Native(s), reinterpret_cast<sockaddr*>(&address), &length);
  boundPort = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return s;
}

int BindListener(bool ipv6, int port, int& boundPort, int backlog = 64) {
  sockaddr_storage address{};
  const socklen_t length = LoopbackAddress(ipv6, port, address);
  return BindListener(address, length, boundPort, backlog);
}

// Connects the socket; a connect that goes on in the background (after a signal) is waited
// for. False when it failed.
bool ConnectSocket(int socket, const sockaddr_storage& address, socklen_t length) {
  if (::connect(Native(socket), reinterpret_cast<const sockaddr*>(&address), length) == 0)
    return true;
  if (!InProgress()) return false;
  // The socket turns writable when the background connect ends, whether it succeeded or not;
  // SO_ERROR below tells which.
  while (PollOne(socket, POLLOUT, 10000) < 0 && Interrupted()) {
  }
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                      &size) == 0 &&
         error == 0;
}

// Sends every byte; false when the peer went away or the time is up first.
bool SendAll(int socket, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    const int ready = PollOne(socket, POLLOUT, RemainingMs(deadline));
    if (ready < 0 && Interrupted()) continue;
    if (ready <= 0) return false;
    const ssize_t sent = SendSome(socket, bytes.data(), bytes.size());
    // Room seen by the poll may be gone by the time of the send; that leads back to polling, not
    // to a failure.
    if (sent < 0 && (Interrupted() || WouldBlock())) continue;
    if (sent <= 0) return false;
    // A send may take only a part: of 10 bytes with 4 taken, the next turn offers the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The end of a head in the text: the position after its empty line, or npos.
std::size_t HeadEnd(const std::string& text) {
  const std::size_t crlf = text.find("\r\n\r\n");
  const std::size_t lf = text.find("\n\n");
  // The earlier ending wins. In "A\n\nB\r\n\r\n" the LF pair is at 1 and the CRLF pair at 4, so
  // the head ends at 3. CRLF CRLF itself holds no two adjacent LFs, so it is not mistaken for the
  // short form.
  if (lf != std::string::npos && (crlf == std::string::npos || lf < crlf)) return lf + 2;
  // npos is tested before adding, since npos + 4 would wrap round to 3 and look like a position.
  return crlf == std::string::npos ? crlf : crlf + 4;
}

}  // namespace

// ---- TRawClient

TRawClient::TRawClient(int port, bool ipv6) {
  socket_ = MakeSocket(ipv6);
  sockaddr_storage address{};
  const socklen_t length = LoopbackAddress(ipv6, port, address);
  if (!ConnectSocket(socket_, address, length)) {
    // The destructor does not run for an object whose constructor throws, so the socket is closed
    // here.
    CloseSocket(socket_);
    throw std::runtime_error("the raw client could not connect");
  }
}

TRawClient::TRawClient(const std::string& ip, int port, const std::string& sourceIp) {
  sockaddr_storage address{};
  // Parsed before the socket is made: the family decides which kind is needed, and a bad address
  // throws with nothing to close.
  const socklen_t length = NumericAddress(ip, port, address);
  socket_ = MakeSocket(address.ss_family == AF_INET6);
  if (!sourceIp.empty()) {
    sockaddr_storage source{};
    // Source port 0 leaves the choice of port to the system.
    const socklen_t sourceLength = NumericAddress(sourceIp, 0, source);
    if (::bind(Native(socket_), reinterpret_cast<sockaddr*>(&source), sourceLength) != 0) {
      CloseSocket(socket_);
      throw std::runtime_error("the raw client could not bind to " + sourceIp);
    }
  }
  if (!ConnectSocket(socket_, address, length)) {
    CloseSocket(socket_);
    throw std::runtime_error("the raw client could not connect to " + ip + ":" +
                             std::to_string(port));
  }
}

TRawClient::TRawClient(Adopted adopted) : socket_(adopted.socket) {}

TRawClient::TRawClient(Unconnected) {
  try {
    socket_ = MakeSocket(false);
  } catch (const std::runtime_error&) {
    // Keeps the promise not to throw when no socket can be had; Connect then answers false.
    socket_ = -1;
  }
}

TRawClient::~TRawClient() { Close(); }

bool TRawClient::Connect(int port) {
  sockaddr_storage address{};
  const socklen_t length = LoopbackAddress(false, port, address);
  return socket_ >= 0 && ConnectSocket(socket_, address, length);
}

void TRawClient::Close() {
  if (socket_ >= 0) CloseSocket(socket_);
  // Marks the socket as gone, so that a second Close, or the destructor after one, does not close
  // a number the system may have given out again.
  socket_ = -1;
}

bool TRawClient::Send(std::string_view bytes, std::chrono::milliseconds limit) {
  return SendAll(socket_, bytes, limit);
}

bool TRawClient::SendWhileReading(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[65536];
  while (!bytes.empty() && !closed_) {
    // Waits for either direction. The two polls with no waiting time below then find out which one
    // is ready, so that neither the receive nor the send is tried for nothing.
    const int ready = PollOne(socket_, POLLIN | POLLOUT, RemainingMs(deadline));
    if (ready < 0 && Interrupted()) continue;
    if (ready <= 0) return false;
    if (PollOne(socket_, POLLIN, 0) > 0) {
      const ssize_t got = ReceiveSome(socket_, buffer, sizeof buffer);
      if (got <= 0) {
        closed_ = true;
        // A receive of 0 is the orderly end of the stream; a negative one is an error and counts
        // as a reset.
        reset_ = got < 0;
        break;
      }
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
    if (PollOne(socket_, POLLOUT, 0) > 0) {
      const ssize_t sent = SendSome(socket_, bytes.data(), bytes.size());
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      } else if (!Interrupted() && !WouldBlock()) {
        break;  // the peer closed already
      }
    }
  }
  // Also reached when the peer closed with bytes still unsent, so true does not prove that
  // everything went out.
  return true;
}

void TRawClient::ShutdownSend() { ::shutdown(Native(socket_), ShutSend); }

void TRawClient::Shutdown() { ::shutdown(Native(socket_), ShutBoth); }

void TRawClient::ResetOnClose() {
  // Lingering switched on with a time of zero: the close drops unsent data and resets the
  // connection.
  const linger none{1, 0};
  ::setsockopt(Native(socket_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&none),
               sizeof none);
}

// Takes in one receive of at most 64 KiB. False means the time was up or the connection ended;
// only the latter sets closed_, so after a mere timeout a caller may read again.
bool TRawClient::Fill(Clock::time_point deadline) {
  if (closed_ || !WaitReadable(socket_, deadline)) return false;
  char buffer[65536];
  const ssize_t got = ReceiveSome(socket_, buffer, sizeof buffer);
  if (got <= 0) {
    closed_ = true;
    reset_ = got < 0;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

std::string TRawClient::Read(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pending_.size() < count && Fill(deadline)) {
  }
  // Fill may have brought more than was asked for: with 10 bytes buffered and a count of 4, 4 are
  // returned and 6 stay for the next read.
  std::string text = pending_.substr(0, count);
  pending_.erase(0, text.size());
  return text;
}

std::string TRawClient::ReadAll(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Fill(deadline)) {
  }
  // Hands over the buffer and leaves it empty, also when the time ran out before the close.
  return std::exchange(pending_, {});
}

std::size_t TRawClient::ReadInto(char* buffer, std::size_t capacity,
                                 std::chrono::milliseconds limit) {
  // Buffered bytes go first to keep the stream's order, and they are not topped up from the
  // socket: 3 buffered bytes with a capacity of 100 give 3 at once.
  if (!pending_.empty()) {
    const std::size_t n = std::min(capacity, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  if (closed_ || !WaitReadable(socket_, Clock::now() + limit)) return 0;
  // Receives straight into the caller's buffer, past pending_, which is empty here. The capacity
  // must be above 0, because a receive of no bytes answers 0 just like the end of the stream.
  const ssize_t got = ReceiveSome(socket_, buffer, capacity);
  if (got <= 0) {
    closed_ = true;
    reset_ = got < 0;
    return 0;
  }
  return static_cast<std::size_t>(got);
}

std::string TRawClient::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pending_.find('\n') == std::string::npos && Fill(deadline)) {
  }
  const std::size_t end = pending_.find('\n');
  // Without an LF the whole remainder is returned, so a result not ending in LF tells the caller
  // that the line was cut short.
  const std::size_t size = end == std::string::npos ? pending_.size() : end + 1;
  std::string line = pending_.substr(0, size);
  pending_.erase(0, size);
  return line;
}

std::string TRawClient::ReadHead(std::chrono::milliseconds limit, std::size_t maxBytes) {
  const auto deadline = Clock::now() + limit;
  // The search covers the whole buffer each time, so an empty line split between two receives is
  // still found. The limit is checked only between receives, so the buffer can pass maxBytes by
  // nearly one receive.
  while (HeadEnd(pending_) == std::string::npos && pending_.size() < maxBytes && Fill(deadline)) {
  }
  // When no empty line was found, HeadEnd gives npos and the minimum turns it into everything
  // buffered.
  const std::size_t end = std::min(HeadEnd(pending_), pending_.size());
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end);
  return head;
}

bool TRawClient::StaysQuiet(std::chrono::milliseconds time) {
  if (!pending_.empty() || closed_) return false;
  // Only polls and takes nothing, so bytes that break the quiet remain for the next read. A close
  // makes the socket readable as well and so answers false.
  return PollOne(socket_, POLLIN, static_cast<int>(time.count())) == 0;
}

bool TRawClient::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Fill(deadline)) pending_.clear();
  // Drops what was buffered before the call when the loop never ran, as on a connection already
  // known to be closed.
  pending_.clear();
  return closed_;
}

// ---- TRawListener

TRawListener::TRawListener(bool ipv6, int port, int backlog) {
  // An address that cannot be bound does not throw: socket_ stays -1 and port_ 0, which
  // Listening() shows. The authority is built afterwards because it needs the port really bound.
  socket_ = BindListener(ipv6, port, port_, backlog);
  authority_ = std::string(ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

TRawListener::TRawListener(const TListenAddress& where, int backlog) {
  sockaddr_storage address{};
  const socklen_t length = NumericAddress(where.ip, 0, address);
  socket_ = BindListener(address, length, port_, backlog);
  const bool ipv6 = address.ss_family == AF_INET6;
  // The brackets keep an IPv6 address's own colons apart from the port's: "::1" with port 8080
  // becomes "[::1]:8080".
  authority_ = (ipv6 ? "[" + where.ip + "]:" : where.ip + ":") + std::to_string(port_);
}

TRawListener::~TRawListener() {
  if (socket_ >= 0) CloseSocket(socket_);
}

std::string TRawListener::Authority() const { return authority_; }

std::unique_ptr<TRawClient> TRawListener::Accept(std::chrono::milliseconds limit) {
  if (socket_ < 0 || !WaitReadable(socket_, Clock::now() + limit)) return nullptr;
  const int accepted = AcceptConnection(socket_);
  if (accepted < 0) return nullptr;
  // The new client owns the accepted socket and closes it, independently of this listener's life.
  return std::make_unique<TRawClient>(TRawClient::Adopted{accepted});
}

bool RunningUnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function and Windows' own does not, so its presence is the test.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace quenstral::testing
