#pragma once

// The proxy as the suites start it: on loopback, resolving names without the network, with a
// few helpers for requests and tunnels through it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/RawSocket.h"

namespace quenstral {
class TNetHTTPProxyServer;
}

namespace quenstral::testing {

// The suites' one HTTP proxy: a TNetHTTPProxyServer with one binding on an address of this
// machine (the IPv4 loopback by default; port chosen by the system) that resolves names
// without the network (ResolveWithoutTheNetwork), started at construction after the given
// set-up (limits, spool settings, events, an address map: whatever the suite needs before
// workers run) and stopped at destruction. Settings that may change while it runs are made on
// Server().
class TProxyUnderTest {
 public:
  using SetUp = std::function<void(TNetHTTPProxyServer&)>;
  explicit TProxyUnderTest(const SetUp& setUp = nullptr, const std::string& address = "127.0.0.1");
  ~TProxyUnderTest();
  TProxyUnderTest(const TProxyUnderTest&) = delete;
  TProxyUnderTest& operator=(const TProxyUnderTest&) = delete;

  TNetHTTPProxyServer& Server() { return *server_; }
  int Port() const;
  // A raw client connected to the proxy's port on the IPv4 loopback.
  std::unique_ptr<TRawClient> Connect() const;
  // True once no client connection is left (every worker has ended) within the time.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  int LiveConnections();
  // True once every listener holds the worker it keeps in reserve for the next connection and
  // no other worker is left but the live connections': the thread count is then steady.
  bool WaitSettled(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Stops the proxy in another thread; true when the stop returned within the time.
  bool StopWithin(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<TNetHTTPProxyServer> server_;
};

// The proxy's answer to a CONNECT whose tunnel is open.
inline const std::string TunnelAnswer =
    "HTTP/1.0 200 Connection established\r\nProxy-agent: Quenstral-Proxy/1.1\r\n\r\n";

// A CONNECT tunnel through the proxy: the client's connection, the target's end of it (null
// when the target accepted nothing in time), and the first TunnelAnswer.size() bytes the
// client got back (fewer when the proxy closed first or the time was up).
struct TTunnel {
  std::unique_ptr<TRawClient> Client;
  std::unique_ptr<TRawClient> Target;
  std::string Answer;
};

// Opens a tunnel: connects to the proxy's port, sends "CONNECT <target's authority>
// HTTP/1.1", the header lines (each with its CRLF), the empty line and the early bytes,
// accepts the target's end, then reads the proxy's answer.
TTunnel OpenTunnel(int proxyPort, TRawListener& target, std::string_view headerLines = {},
                   std::string_view early = {});

// "GET http://<authority><path> HTTP/1.0" and an empty line, with a Host line.
std::string GetRequest(const std::string& authority, const std::string& path);

}  // namespace quenstral::testing
