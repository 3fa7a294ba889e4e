// Feeds arbitrary bytes to a live HTTP proxy in this process, over loopback. Each input goes
// out on a fresh client connection, which then stops sending; the proxy must answer and
// close within a bounded time, every worker must end, and a well-formed request on a fresh
// connection must still be served. "@ORIGIN@" in an input stands for the address of a
// loopback origin server of our own; an input naming any other host or port in a request
// line is skipped, so nothing ever leaves this machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "proxy/NetHTTPProxyServer.h"
#include "system/NetSocketHandle.h"
#include "tests/support/ServerHelpers.h"
#include "tests/support/Signal.h"

namespace {

using namespace quenstral;
using Clock = std::chrono::steady_clock;
using testing::RemainingMs;

constexpr std::string_view Placeholder = "@ORIGIN@";
const std::string OriginAnswer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ProxyWireFuzz: %s\n", what);
  std::abort();
}

int Listen(int& port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(s, 64) != 0) {
    Fail("origin listener");
  }
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return s;
}

// Origin connections still being served; inputs wait for them to end, so that no origin
// thread holds memory when the fuzzer looks for leaks.
std::atomic<int> g_origin_busy{0};

// One origin connection: its head is read (up to the empty line, the peer's end, or a
// bounded time) and the fixed answer sent.
void ServeOriginConnection(int s) {
  timeval limit{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string head;
  char buffer[4096];
  while (head.size() < (1u << 20) && head.find("\r\n\r\n") == std::string::npos &&
         head.find("\n\n") == std::string::npos) {
    const ssize_t got = ::recv(s, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  std::string_view rest = OriginAnswer;
  while (!rest.empty()) {
    const ssize_t sent = ::send(s, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::close(s);
}

// The origin: every connection is served in a thread of its own. (Every wait in this file
// goes on after EINTR: the fuzzer's timer signal lands on any thread, every few seconds with
// a short -timeout.)
void ServeOrigin(int listener) {
  for (;;) {
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    g_origin_busy.fetch_add(1);
    std::thread([s] {
      ServeOriginConnection(s);
      g_origin_busy.fetch_sub(1);
    }).detach();
  }
}

struct Fixture {
  Fixture() {
    const int listener = Listen(originPort);
    origin = "127.0.0.1:" + std::to_string(originPort);
    std::thread(ServeOrigin, listener).detach();
    proxy = new TNetHTTPProxyServer();  // lives as long as the process
    TNetSocketHandle* binding = proxy->Bindings()->AddBinding();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    proxy->SetOriginSilenceLimit(2000);
    proxy->SetActive(true);
    proxyPort = binding->Port();
  }
  int originPort = 0;
  std::string origin;
  TNetHTTPProxyServer* proxy = nullptr;
  int proxyPort = 0;
};

Fixture& Live() {
  static Fixture fixture;
  return fixture;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// True when the target of a relaying line can only mean our origin. A tunnel target must be
// "127.0.0.1:<port>" exactly. A URI without "://" (and without backslashes, which the URI
// parser reads as slashes) has no host, so its relay fails before any connect; one with it
// must be "http://127.0.0.1:<port>", alone or followed by a path.
bool TargetIsOurOrigin(std::string_view target, bool tunnel, const std::string& origin) {
  if (tunnel) return target == origin;
  if (target.find_first_of("@\\") != std::string_view::npos) return false;
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return true;
  if (target.substr(0, scheme) != "http") return false;
  target.remove_prefix(scheme + 3);
  if (!target.starts_with(origin)) return false;
  target.remove_prefix(origin.size());
  return target.empty() || target[0] == '/';
}

// Every line that a relaying command could take must aim at our origin.
bool StaysLocal(std::string_view bytes, const std::string& origin) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (std::string_view method : {"GET", "POST", "CONNECT"}) {
      if (line.size() <= method.size() || !IEquals(line.substr(0, method.size()), method) ||
          line[method.size()] != ' ') {
        continue;
      }
      std::string_view target = line.substr(method.size() + 1);
      target = target.substr(0, target.find(' '));
      if (!TargetIsOurOrigin(target, method == "CONNECT", origin)) return false;
    }
  }
  return true;
}

int Connect(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (s < 0) Fail("socket for the proxy");
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
  // An interrupted connect goes on in the background: its outcome is waited for.
  if (errno != EINTR) Fail("connect to the proxy");
  pollfd entry{s, POLLOUT, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) Fail("connect to the proxy");
  return s;
}

// Sends the bytes while reading what comes back (so that neither side blocks the other),
// then (with endSending) ends the sending side, and reads until the proxy closes. At most
// `keep` bytes of the answer are kept; the proxy must close within the time. (The proxy
// takes a client's end of sending for its leaving: a request whose answer is wanted keeps
// its sending side open.)
std::string Exchange(int port, std::string_view bytes, bool endSending, std::size_t keep, std::chrono::seconds limit) {
  const int s = Connect(port);
  const auto deadline = Clock::now() + limit;
  std::string answer;
  bool sendingDone = false;
  char buffer[65536];
  for (;;) {
    if (!sendingDone && bytes.empty()) {
      if (endSending) ::shutdown(s, SHUT_WR);
      sendingDone = true;
    }
    pollfd entry{s, static_cast<short>(POLLIN | (sendingDone ? 0 : POLLOUT)), 0};
    const int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      std::fprintf(stderr, "ProxyWireFuzz: %zu bytes unsent, %zu bytes of answer: %s\n", bytes.size(), answer.size(),
                   answer.substr(0, 200).c_str());
      std::fprintf(stderr, "ProxyWireFuzz: %d client connections live in the proxy\n",
                   Live().proxy->LiveContexts()->Count());
      Fail("the proxy did not close the connection in time");
    }
    if (!sendingDone && (entry.revents & POLLOUT)) {
      const ssize_t sent = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        bytes = {};  // the proxy closed already
      }
    }
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (got > 0 && answer.size() < keep) answer.append(buffer, std::min(static_cast<std::size_t>(got), keep - answer.size()));
    }
  }
  ::close(s);
  return answer;
}

void WaitIdle(Fixture& fixture) {
  const bool idle = testing::WaitServerIdle(*fixture.proxy) &&
                    testing::WaitUntil([] { return g_origin_busy.load() == 0; }, std::chrono::seconds(10));
  if (!idle) Fail("a worker did not end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = Live();
  std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = input.find(Placeholder); at != std::string::npos; at = input.find(Placeholder, at)) {
    input.replace(at, Placeholder.size(), fixture.origin);
    at += fixture.origin.size();
  }
  if (!StaysLocal(input, fixture.origin)) return -1;  // not added to the corpus

  Exchange(fixture.proxyPort, input, true, 1 << 16, std::chrono::seconds(10));
  WaitIdle(fixture);
  const std::string answer =
      Exchange(fixture.proxyPort, "GET http://" + fixture.origin + "/check HTTP/1.0\r\n\r\n", false, 1 << 10, std::chrono::seconds(10));
  if (answer != OriginAnswer) {
    std::fprintf(stderr, "ProxyWireFuzz: got %zu bytes: %s\n", answer.size(), answer.c_str());
    Fail("a well-formed request was not served after the input");
  }
  WaitIdle(fixture);
  return 0;
}
