#include "tests/support/ScriptedOrigin.h"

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
#include <cctype>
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
constexpr int CloseOnExec = 0;

// The socket library is started once for the fixtures, beside the program's own start.
void StartSocketLibrary() {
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
bool Interrupted() { return false; }
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
int NewSocket(int family, int type) {
  const SOCKET s = ::socket(family, type, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int CloseSocket(int socket) { return ::closesocket(Native(socket)); }
int AcceptConnection(int listener) {
  const SOCKET s = ::accept(Native(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
ssize_t ReceiveSome(int socket, char* buffer, std::size_t size) {
  return ::recv(Native(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
}
ssize_t SendSome(int socket, const char* bytes, std::size_t size) {
  return ::send(Native(socket), bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), SendFlags);
}
#else
constexpr int SendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
constexpr int ShutSend = SHUT_WR;
constexpr int CloseOnExec = SOCK_CLOEXEC;

void StartSocketLibrary() {}
int Native(int socket) { return socket; }
int PollOne(int socket, short events, int timeoutMs) {
  pollfd entry{socket, events, 0};
  return ::poll(&entry, 1, timeoutMs);
}
bool Interrupted() { return errno == EINTR; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
int NewSocket(int family, int type) { return ::socket(family, type, 0); }
int CloseSocket(int socket) { return ::close(socket); }
int AcceptConnection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
ssize_t ReceiveSome(int socket, char* buffer, std::size_t size) { return ::recv(socket, buffer, size, 0); }
ssize_t SendSome(int socket, const char* bytes, std::size_t size) {
  return ::send(socket, bytes, size, SendFlags);
}
#endif

// Waits until the socket is readable; false when the time is up.
bool WaitReadable(int socket, Clock::time_point deadline) {
  for (;;) {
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

int BindListener(const sockaddr_storage& where, socklen_t length, int& boundPort, int backlog = 64) {
  const bool ipv6 = where.ss_family == AF_INET6;
  const int s = MakeSocket(ipv6);
  const int one = 1;
  ::setsockopt(Native(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_storage address = where;
  if (::bind(Native(s), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(Native(s), backlog) != 0) {
    CloseSocket(s);
    return -1;
  }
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

// The value of Content-Length in a request head, or 0.
int ContentLength(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return 0;
  try {
    return std::max(0, std::stoi(lower.substr(at + 16)));
  } catch (...) {
    return 0;
  }
}

}  // namespace

bool SendAll(int socket, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    const int ready = PollOne(socket, POLLOUT, RemainingMs(deadline));
    if (ready < 0 && Interrupted()) continue;
    if (ready <= 0) return false;
    const ssize_t sent = SendSome(socket, bytes.data(), bytes.size());
    if (sent < 0 && (Interrupted() || WouldBlock())) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string ReceiveBytes(int socket, std::size_t count, bool& closed, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string text;
  closed = false;
  char buffer[65536];
  while (text.size() < count && WaitReadable(socket, deadline)) {
    const ssize_t got = ReceiveSome(socket, buffer, std::min(sizeof buffer, count - text.size()));
    if (got < 0 && Interrupted()) continue;
    if (got <= 0) {
      closed = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

void CloseRawSocket(int socket) { CloseSocket(socket); }

// ---------------------------------------------------------------- TScriptedOrigin

TScriptedOrigin::TScriptedOrigin(bool ipv6) {
  listener_ = BindListener(ipv6, 0, port_);
  if (listener_ < 0) throw std::runtime_error("the scripted origin could not listen");
  thread_ = std::thread([this] { Run(); });
}

TScriptedOrigin::TScriptedOrigin(const TListenAddress& where) {
  sockaddr_storage address{};
  const socklen_t length = NumericAddress(where.ip, 0, address);
  listener_ = BindListener(address, length, port_);
  if (listener_ < 0) throw std::runtime_error("the scripted origin could not listen on " + where.ip);
  thread_ = std::thread([this] { Run(); });
}

TScriptedOrigin::~TScriptedOrigin() {
  stop_ = true;
  thread_.join();
  CloseSocket(listener_);
  for (int s : kept_) CloseSocket(s);
}

void TScriptedOrigin::SetScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<std::string> TScriptedOrigin::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TScriptedOrigin::WaitAccepted(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return accepted_.load() >= count; });
}

bool TScriptedOrigin::WaitRequests(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return static_cast<int>(requests_.size()) >= count; });
}

void TScriptedOrigin::Run() {
  while (!stop_) {
    if (PollOne(listener_, POLLIN, 50) <= 0) continue;
    const int s = AcceptConnection(listener_);
    if (s < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
      changed_.notify_all();
    }
    Serve(s);
  }
}

void TScriptedOrigin::Serve(int s) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string received;
  char buffer[65536];
  std::size_t headEnd = std::string::npos;
  std::size_t wanted = 0;
  for (;;) {
    if (headEnd == std::string::npos) {
      std::size_t at = received.find("\r\n\r\n");
      std::size_t size = 4;
      const std::size_t bare = received.find("\n\n");
      if (bare != std::string::npos && (at == std::string::npos || bare < at)) {
        at = bare;
        size = 2;
      }
      if (at != std::string::npos) {
        headEnd = at + size;
        const int body = script.requestBodyBytes >= 0 ? script.requestBodyBytes
                                                      : ContentLength(received.substr(0, headEnd));
        wanted = headEnd + static_cast<std::size_t>(body);
      }
    }
    if (headEnd != std::string::npos && received.size() >= wanted) break;
    if (stop_ || !WaitReadable(s, deadline)) break;
    const ssize_t got = ReceiveSome(s, buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(received);
    changed_.notify_all();
  }
  if (script.silent) {
    std::lock_guard lock(mutex_);
    kept_.push_back(s);
    return;
  }
  if (script.pauseMs > 0 && script.answer.size() > 1) {
    const std::size_t half = script.answer.size() / 2;
    SendAll(s, std::string_view(script.answer).substr(0, half));
    std::this_thread::sleep_for(std::chrono::milliseconds(script.pauseMs));
    SendAll(s, std::string_view(script.answer).substr(half));
  } else {
    SendAll(s, script.answer);
  }
  if (script.generatedBody > 0) {
    std::string piece(1 << 20, '\0');
    std::int64_t sent = 0;
    bool ok = true;
    while (ok && sent < script.generatedBody && !stop_) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(piece.size(), script.generatedBody - sent));
      for (std::size_t i = 0; i < n; ++i) piece[i] = PatternByte(sent + static_cast<std::int64_t>(i));
      ok = SendAll(s, std::string_view(piece).substr(0, n));
      sent += static_cast<std::int64_t>(n);
    }
  }
  if (script.keepOpen) {
    std::lock_guard lock(mutex_);
    kept_.push_back(s);
    return;
  }
  CloseSocket(s);
}

// ---------------------------------------------------------------- TRawClient

TRawClient::TRawClient(int port, bool ipv6) {
  socket_ = MakeSocket(ipv6);
  sockaddr_storage address{};
  const socklen_t length = LoopbackAddress(ipv6, port, address);
  if (::connect(Native(socket_), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    CloseSocket(socket_);
    throw std::runtime_error("the raw client could not connect");
  }
}

TRawClient::TRawClient(const std::string& ip, int port, const std::string& sourceIp) {
  sockaddr_storage address{};
  const socklen_t length = NumericAddress(ip, port, address);
  socket_ = MakeSocket(address.ss_family == AF_INET6);
  if (!sourceIp.empty()) {
    sockaddr_storage source{};
    const socklen_t sourceLength = NumericAddress(sourceIp, 0, source);
    if (::bind(Native(socket_), reinterpret_cast<sockaddr*>(&source), sourceLength) != 0) {
      CloseSocket(socket_);
      throw std::runtime_error("the raw client could not bind to " + sourceIp);
    }
  }
  if (::connect(Native(socket_), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    CloseSocket(socket_);
    throw std::runtime_error("the raw client could not connect to " + ip + ":" + std::to_string(port));
  }
}

TRawClient::TRawClient(Adopted adopted) : socket_(adopted.socket) {}

TRawClient::~TRawClient() { Close(); }

void TRawClient::Close() {
  if (socket_ >= 0) CloseSocket(socket_);
  socket_ = -1;
}

bool TRawClient::Send(std::string_view bytes) { return SendAll(socket_, bytes); }

void TRawClient::ShutdownSend() { ::shutdown(Native(socket_), ShutSend); }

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
  std::string text = pending_.substr(0, count);
  pending_.erase(0, text.size());
  return text;
}

std::string TRawClient::ReadAll(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Fill(deadline)) {
  }
  return std::exchange(pending_, {});
}

std::size_t TRawClient::ReadInto(char* buffer, std::size_t capacity, std::chrono::milliseconds limit) {
  if (!pending_.empty()) {
    const std::size_t n = std::min(capacity, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  if (closed_ || !WaitReadable(socket_, Clock::now() + limit)) return 0;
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
  const std::size_t size = end == std::string::npos ? pending_.size() : end + 1;
  std::string line = pending_.substr(0, size);
  pending_.erase(0, size);
  return line;
}

bool TRawClient::StaysQuiet(std::chrono::milliseconds time) {
  if (!pending_.empty() || closed_) return false;
  return PollOne(socket_, POLLIN, static_cast<int>(time.count())) == 0;
}

// ---------------------------------------------------------------- TRawListener

TRawListener::TRawListener(bool ipv6, int port, int backlog) {
  socket_ = BindListener(ipv6, port, port_, backlog);
}

TRawListener::~TRawListener() {
  if (socket_ >= 0) CloseSocket(socket_);
}

int TRawListener::Accept(std::chrono::milliseconds limit) {
  if (socket_ < 0 || !WaitReadable(socket_, Clock::now() + limit)) return -1;
  return AcceptConnection(socket_);
}

bool RunningUnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace quenstral::testing
