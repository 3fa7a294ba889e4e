#include "tests/support/ScriptedOrigin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Waits until the socket is readable; false when the time is up.
bool WaitReadable(int socket, Clock::time_point deadline) {
  pollfd entry{socket, POLLIN, 0};
  for (;;) {
    const int result = ::poll(&entry, 1, RemainingMs(deadline));
    if (result > 0) return true;
    if (result == 0) return false;
    if (errno != EINTR) return false;
  }
}

int MakeSocket(bool ipv6) {
  const int s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

int BindListener(const sockaddr_storage& where, socklen_t length, int& boundPort) {
  const bool ipv6 = where.ss_family == AF_INET6;
  const int s = MakeSocket(ipv6);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage address = where;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(s, 64) != 0) {
    ::close(s);
    return -1;
  }
  length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  boundPort = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return s;
}

int BindListener(bool ipv6, int port, int& boundPort) {
  sockaddr_storage address{};
  const socklen_t length = LoopbackAddress(ipv6, port, address);
  return BindListener(address, length, boundPort);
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

bool SendAllBytes(int socket, std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t sent = ::send(socket, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    offset += static_cast<std::size_t>(sent);
  }
  return true;
}

std::string ReceiveBytes(int socket, std::size_t count, bool& closed, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string text;
  closed = false;
  char buffer[65536];
  while (text.size() < count && WaitReadable(socket, deadline)) {
    const ssize_t got = ::recv(socket, buffer, std::min(sizeof buffer, count - text.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closed = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// ---------------------------------------------------------------- ScriptedOrigin

ScriptedOrigin::ScriptedOrigin(bool ipv6) {
  listener_ = BindListener(ipv6, 0, port_);
  if (listener_ < 0) throw std::runtime_error("the scripted origin could not listen");
  thread_ = std::thread([this] { Run(); });
}

ScriptedOrigin::ScriptedOrigin(const ListenAddress& where) {
  sockaddr_storage address{};
  const socklen_t length = NumericAddress(where.ip, 0, address);
  listener_ = BindListener(address, length, port_);
  if (listener_ < 0) throw std::runtime_error("the scripted origin could not listen on " + where.ip);
  thread_ = std::thread([this] { Run(); });
}

ScriptedOrigin::~ScriptedOrigin() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
  for (int s : kept_) ::close(s);
}

void ScriptedOrigin::SetScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<std::string> ScriptedOrigin::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedOrigin::WaitAccepted(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return accepted_.load() >= count; });
}

bool ScriptedOrigin::WaitRequests(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return static_cast<int>(requests_.size()) >= count; });
}

void ScriptedOrigin::Run() {
  while (!stop_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
      changed_.notify_all();
    }
    Serve(s);
  }
}

void ScriptedOrigin::Serve(int s) {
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
    const ssize_t got = ::recv(s, buffer, sizeof buffer, 0);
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
    SendAllBytes(s, std::string_view(script.answer).substr(0, half));
    std::this_thread::sleep_for(std::chrono::milliseconds(script.pauseMs));
    SendAllBytes(s, std::string_view(script.answer).substr(half));
  } else {
    SendAllBytes(s, script.answer);
  }
  if (script.generatedBody > 0) {
    std::string piece(1 << 20, '\0');
    std::int64_t sent = 0;
    bool ok = true;
    while (ok && sent < script.generatedBody && !stop_) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(piece.size(), script.generatedBody - sent));
      for (std::size_t i = 0; i < n; ++i) piece[i] = PatternByte(sent + static_cast<std::int64_t>(i));
      ok = SendAllBytes(s, std::string_view(piece).substr(0, n));
      sent += static_cast<std::int64_t>(n);
    }
  }
  if (script.keepOpen) {
    std::lock_guard lock(mutex_);
    kept_.push_back(s);
    return;
  }
  ::close(s);
}

// ---------------------------------------------------------------- RawClient

RawClient::RawClient(int port, bool ipv6) {
  socket_ = MakeSocket(ipv6);
  sockaddr_storage address{};
  const socklen_t length = LoopbackAddress(ipv6, port, address);
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(socket_);
    throw std::runtime_error("the raw client could not connect");
  }
}

RawClient::RawClient(const std::string& ip, int port, const std::string& sourceIp) {
  sockaddr_storage address{};
  const socklen_t length = NumericAddress(ip, port, address);
  socket_ = MakeSocket(address.ss_family == AF_INET6);
  if (!sourceIp.empty()) {
    sockaddr_storage source{};
    const socklen_t sourceLength = NumericAddress(sourceIp, 0, source);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&source), sourceLength) != 0) {
      ::close(socket_);
      throw std::runtime_error("the raw client could not bind to " + sourceIp);
    }
  }
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(socket_);
    throw std::runtime_error("the raw client could not connect to " + ip + ":" + std::to_string(port));
  }
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void RawClient::Send(std::string_view bytes) { SendAllBytes(socket_, bytes); }

void RawClient::ShutdownSend() { ::shutdown(socket_, SHUT_WR); }

bool RawClient::Fill(Clock::time_point deadline) {
  if (closed_ || !WaitReadable(socket_, deadline)) return false;
  char buffer[65536];
  const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
  if (got <= 0) {
    closed_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

std::string RawClient::Read(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pending_.size() < count && Fill(deadline)) {
  }
  std::string text = pending_.substr(0, count);
  pending_.erase(0, text.size());
  return text;
}

std::string RawClient::ReadAll(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Fill(deadline)) {
  }
  return std::exchange(pending_, {});
}

std::size_t RawClient::ReadInto(char* buffer, std::size_t capacity, std::chrono::milliseconds limit) {
  if (!pending_.empty()) {
    const std::size_t n = std::min(capacity, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  if (closed_ || !WaitReadable(socket_, Clock::now() + limit)) return 0;
  const ssize_t got = ::recv(socket_, buffer, capacity, 0);
  if (got <= 0) {
    closed_ = true;
    return 0;
  }
  return static_cast<std::size_t>(got);
}

std::string RawClient::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pending_.find('\n') == std::string::npos && Fill(deadline)) {
  }
  const std::size_t end = pending_.find('\n');
  const std::size_t size = end == std::string::npos ? pending_.size() : end + 1;
  std::string line = pending_.substr(0, size);
  pending_.erase(0, size);
  return line;
}

bool RawClient::StaysQuiet(std::chrono::milliseconds time) {
  if (!pending_.empty() || closed_) return false;
  pollfd entry{socket_, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(time.count())) == 0;
}

// ---------------------------------------------------------------- RawListener

RawListener::RawListener(bool ipv6, int port) { socket_ = BindListener(ipv6, port, port_); }

RawListener::~RawListener() {
  if (socket_ >= 0) ::close(socket_);
}

int RawListener::Accept(std::chrono::milliseconds limit) {
  if (socket_ < 0 || !WaitReadable(socket_, Clock::now() + limit)) return -1;
  return ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace quenstral::testing
