/*
 * Runs a proxy server for a test and opens raw connections and tunnels through it. The constructor
 * configures the server fully before activating it, and the destructor deactivates it. The waiting
 * calls compare the server's own counts of connections and workers with the state they expect,
 * while OpenTunnel and GetRequest need only a port or an authority.
 */
#include "tests/support/ProxyUnderTest.h"

#include <future>

#include "core/server/NetScheduler.h"
#include "proxy/NetHTTPProxyServer.h"
#include "tests/support/Loopback.h"
#include "tests/support/ServerHelpers.h"
#include "tests/support/Signal.h"

namespace quenstral::testing {

TProxyUnderTest::TProxyUnderTest(const SetUp& setUp, const std::string& address)
    : server_(std::make_unique<TNetHTTPProxyServer>()) {
  AddLoopbackBinding(*server_->Bindings(), address);
  server_->SetNameResolver(ResolveWithoutTheNetwork);
  // Runs after the binding and the resolver are in place, so a set-up can replace either, and
  // before the start.
  if (setUp) setUp(*server_);
  server_->SetActive(true);
}

TProxyUnderTest::~TProxyUnderTest() { server_->SetActive(false); }

int TProxyUnderTest::Port() const { return server_->Bindings()->BindingAt(0)->Port(); }

std::unique_ptr<TRawClient> TProxyUnderTest::Connect() const {
  return std::make_unique<TRawClient>(Port());
}

int TProxyUnderTest::LiveConnections() { return server_->LiveContexts()->Count(); }

bool TProxyUnderTest::WaitIdle(std::chrono::milliseconds limit) {
  return WaitServerIdle(*server_, limit);
}

bool TProxyUnderTest::WaitSettled(std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        // One worker per live connection and one per binding: with one binding and two connections
        // the count must be 3.
        return server_->Scheduler()->LiveYarns()->Count() ==
               LiveConnections() + server_->Bindings()->Count();
      },
      limit);
}

bool TProxyUnderTest::StopWithin(std::chrono::milliseconds limit) {
  auto stopped = std::async(std::launch::async, [this] { server_->SetActive(false); });
  const bool inTime = stopped.wait_for(limit) == std::future_status::ready;
  // A late stop is still waited out, so the server is not destroyed while the other thread is
  // inside SetActive.
  stopped.wait();
  return inTime;
}

TTunnel OpenTunnel(int proxyPort, TRawListener& target, std::string_view headerLines,
                   std::string_view early) {
  TTunnel tunnel;
  tunnel.Client = std::make_unique<TRawClient>(proxyPort);
  tunnel.Client->Send("CONNECT " + target.Authority() + " HTTP/1.1\r\n" + std::string(headerLines) +
                      "\r\n" + std::string(early));
  tunnel.Target = target.Accept();
  // Without a target's end, Answer stays empty and no second wait is spent.
  if (tunnel.Target) tunnel.Answer = tunnel.Client->Read(TunnelAnswer.size());
  return tunnel;
}

std::string GetRequest(const std::string& authority, const std::string& path) {
  return "GET http://" + authority + path + " HTTP/1.0\r\nHost: " + authority + "\r\n\r\n";
}

}  // namespace quenstral::testing
