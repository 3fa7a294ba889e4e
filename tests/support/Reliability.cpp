// Not on Windows: reads the process's threads and limits from /proc and setrlimit.
#include "tests/support/Loopback.h"
#include "tests/support/Reliability.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/server/NetScheduler.h"
#include "proxy/NetHTTPProxyServer.h"
#include "system/NetSocketHandle.h"
#include "tests/support/ScriptedOrigin.h"
#include "tests/support/ServerHelpers.h"
#include "tests/support/Signal.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUENSTRAL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUENSTRAL_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef QUENSTRAL_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#endif

namespace quenstral::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

void SetTimeLimits(int socket, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

bool LongRun() {
  const char* value = std::getenv("QUENSTRAL_LONG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void ReportResult(const std::string& key, const std::string& value) {
  std::printf("RELIABILITY %s %s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

void ReportResult(const std::string& key, std::int64_t value) { ReportResult(key, std::to_string(value)); }

std::int64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::int64_t>(limit.rlim_cur);
}

double ProcessCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int LiveThreadCount() { return static_cast<int>(StatusField("Threads")); }

std::string ThreadNames() {
  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += name + "; ";
  }
  return names;
}

std::int64_t ResidentKiB() { return StatusField("VmRSS"); }

std::int64_t HeapInUseBytes() {
#ifdef QUENSTRAL_SANITIZER_ALLOCATOR
  // A sanitizer's allocator serves every block; the C library's counts then stay empty.
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  // Every arena's blocks in use, and the large blocks mapped on their own.
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

bool SanitizerAllocator() {
#ifdef QUENSTRAL_SANITIZER_ALLOCATOR
  return true;
#else
  return false;
#endif
}

// ---------------------------------------------------------------- bytes and hashes

void TByteStream::Fill(char* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (left_ == 0) {
      // xorshift64*
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      word_ = state_ * 0x2545F4914F6CDD1DULL;
      left_ = 8;
    }
    data[i] = static_cast<char>(word_ & 0xff);
    word_ >>= 8;
    --left_;
  }
}

void TByteHash::Add(const char* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    value_ ^= static_cast<unsigned char>(data[i]);
    value_ *= 0x100000001b3ULL;
  }
}

std::uint64_t StreamHash(std::uint64_t seed, std::int64_t count) {
  TByteStream stream(seed);
  TByteHash hash;
  std::vector<char> piece(1 << 16);
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(piece.size())));
    stream.Fill(piece.data(), n);
    hash.Add(piece.data(), n);
    count -= static_cast<std::int64_t>(n);
  }
  return hash.Value();
}

// ---------------------------------------------------------------- raw sockets

bool WaitPeerClosed(int socket, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char sink[65536];
  for (;;) {
    pollfd entry{socket, POLLIN, 0};
    const int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(socket, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

void ResetOnClose(int socket) {
  linger now{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

int ConnectLoopback(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

PreparedClient::PreparedClient() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

PreparedClient::~PreparedClient() {
  if (socket_ >= 0) ::close(socket_);
}

bool PreparedClient::Connect(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return socket_ >= 0 && ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool PreparedClient::Send(const std::string& text) { return SendAll(socket_, text, std::chrono::seconds(5)); }

std::string PreparedClient::ReadAll(std::chrono::milliseconds limit, bool& closed) {
  return ReceiveBytes(socket_, 1 << 20, closed, limit);
}

bool PreparedClient::StaysQuiet(std::chrono::milliseconds time) {
  pollfd entry{socket_, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(time.count())) == 0;
}

bool PreparedClient::Echoes(const std::string& line, std::chrono::milliseconds limit) {
  if (!Send(line + "\r\n")) return false;
  pollfd entry{socket_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte = 0;
  return ::recv(socket_, &byte, 1, MSG_DONTWAIT) == 1;
}

void SmallAnswer(int socket, const std::string&) { SendAll(socket, SmallAnswerText); }

// ---------------------------------------------------------------- concurrent origin

TConcurrentOrigin::TConcurrentOrigin(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket() failed");
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The longest queue the system allows: thousands of relays may connect at once, and a full
  // queue makes the kernel drop or reset connections, which would look like the proxy's fault.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, SOMAXCONN) != 0) {
    ::close(listener_);
    throw std::runtime_error("origin listener failed");
  }
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TConcurrentOrigin::~TConcurrentOrigin() {
  stop_ = true;
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int s : live_) ::shutdown(s, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  ::close(listener_);
}

bool TConcurrentOrigin::WaitFinished(int count, std::chrono::milliseconds limit) {
  return testing::WaitUntil([&] { return finished_.load() >= count; }, limit);
}

void TConcurrentOrigin::Run() {
  while (!stop_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    ++accepted_;
    SetTimeLimits(s, 30);
    std::lock_guard lock(mutex_);
    live_.push_back(s);
    workers_.emplace_back([this, s] { Serve(s); });
  }
}

void TConcurrentOrigin::Serve(int socket) {
  std::string head;
  char c = 0;
  // Byte by byte, so that nothing after the empty line is taken from the handler.
  while (head.size() < (std::size_t{16} << 20) && !stop_) {
    const ssize_t got = ::recv(socket, &c, 1, 0);
    if (got <= 0) break;
    head.push_back(c);
    if (head.ends_with("\n\n") || head.ends_with("\r\n\r\n")) break;
  }
  try {
    handler_(socket, head);
  } catch (...) {  // a handler's failure is the test's to see in what the client gets
  }
  {
    std::lock_guard lock(mutex_);
    live_.erase(std::find(live_.begin(), live_.end(), socket));
    ::close(socket);
  }
  ++finished_;
}

// ---------------------------------------------------------------- proxy

TProxyUnderTest::TProxyUnderTest(const std::function<void(TNetHTTPProxyServer&)>& setUp)
    : server_(std::make_unique<TNetHTTPProxyServer>()) {
  AddLoopbackBinding(*server_->Bindings());
  server_->SetNameResolver(ResolveWithoutTheNetwork);
  if (setUp) setUp(*server_);
  server_->SetActive(true);
}

TProxyUnderTest::~TProxyUnderTest() { server_->SetActive(false); }

int TProxyUnderTest::Port() const { return server_->Bindings()->BindingAt(0)->Port(); }

int TProxyUnderTest::LiveConnections() { return server_->LiveContexts()->Count(); }

bool TProxyUnderTest::WaitIdle(std::chrono::milliseconds limit) { return WaitServerIdle(*server_, limit); }

bool TProxyUnderTest::WaitSettled(std::chrono::milliseconds limit) {
  return testing::WaitUntil(
      [&] {
        return server_->Scheduler()->LiveYarns()->Count() == LiveConnections() + server_->Bindings()->Count();
      },
      limit);
}

std::string GetRequest(const std::string& authority, const std::string& path) {
  return "GET http://" + authority + path + " HTTP/1.0\r\nHost: " + authority + "\r\n\r\n";
}

}  // namespace quenstral::testing
