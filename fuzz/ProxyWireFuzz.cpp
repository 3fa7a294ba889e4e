// Feeds arbitrary bytes to a live HTTP proxy in this process, over loopback. Each input goes
// out on a fresh client connection, which then stops sending; the proxy must answer and
// close within a bounded time, every worker must end, and a well-formed request on a fresh
// connection must still be served. "@ORIGIN@" in an input stands for the address of a
// loopback origin server of our own; an input naming any other host or port in a request
// line is skipped, so nothing ever leaves this machine.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/NetHTTPProxyServer.h"
#include "tests/support/ConcurrentOrigin.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/Signal.h"

namespace {

using namespace quenstral;
using testing::SmallAnswerText;

constexpr std::string_view Placeholder = "@ORIGIN@";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ProxyWireFuzz: %s\n", what);
  std::abort();
}

// The origin (every connection in a thread of its own, answered with SmallAnswerText once its
// head is in) and the proxy, both alive as long as the process. Inputs wait for the origin's
// connections to end, so that no origin thread holds memory when the fuzzer looks for leaks.
// (Every wait of the fixtures goes on after EINTR: the fuzzer's timer signal lands on any
// thread, every few seconds with a short -timeout.)
struct Fixture {
  testing::TConcurrentOrigin* origin = new testing::TConcurrentOrigin(testing::SmallAnswer);
  testing::TProxyUnderTest* proxy = new testing::TProxyUnderTest(
      [](TNetHTTPProxyServer& server) { server.SetOriginSilenceLimit(2000); });
};

Fixture& Live() {
  static Fixture fixture;
  return fixture;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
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

// Sends the bytes while reading what comes back (so that neither side blocks the other),
// then (with endSending) ends the sending side, and reads until the proxy closes, which it
// must do within the time. (The proxy takes a client's end of sending for its leaving: a
// request whose answer is wanted keeps its sending side open.)
std::string Exchange(std::string_view bytes, bool endSending, std::chrono::seconds limit) {
  testing::TRawClient client(Live().proxy->Port());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] { return std::chrono::milliseconds(testing::RemainingMs(deadline)); };
  const bool sent = client.SendWhileReading(bytes, left());
  if (endSending) client.ShutdownSend();
  const std::string answer = client.ReadAll(left());
  if (!sent || !client.Closed()) {
    std::fprintf(stderr, "ProxyWireFuzz: %s, %zu bytes of answer: %s\n",
                 sent ? "all sent" : "not all sent", answer.size(), answer.substr(0, 200).c_str());
    std::fprintf(stderr, "ProxyWireFuzz: %d client connections live in the proxy\n",
                 Live().proxy->LiveConnections());
    Fail("the proxy did not close the connection in time");
  }
  return answer;
}

void WaitIdle(Fixture& fixture) {
  const bool idle =
      fixture.proxy->WaitIdle() &&
      testing::WaitUntil([&] { return fixture.origin->Finished() == fixture.origin->Accepted(); },
                         std::chrono::seconds(10));
  if (!idle) Fail("a worker did not end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = Live();
  const std::string origin = fixture.origin->Authority();
  std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = input.find(Placeholder); at != std::string::npos;
       at = input.find(Placeholder, at)) {
    input.replace(at, Placeholder.size(), origin);
    at += origin.size();
  }
  if (!StaysLocal(input, origin)) return -1;  // not added to the corpus

  Exchange(input, true, std::chrono::seconds(10));
  WaitIdle(fixture);
  const std::string answer =
      Exchange("GET http://" + origin + "/check HTTP/1.0\r\n\r\n", false, std::chrono::seconds(10));
  if (answer != SmallAnswerText) {
    std::fprintf(stderr, "ProxyWireFuzz: got %zu bytes: %s\n", answer.size(), answer.c_str());
    Fail("a well-formed request was not served after the input");
  }
  WaitIdle(fixture);
  return 0;
}
