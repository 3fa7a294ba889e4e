// Threaded suite.
// What the proxy tells about itself while it runs: the clients connected now and the bytes it
// relayed since its start, counted exactly where a relay writes (request and answer, both
// directions of a tunnel; never the answers it writes itself); the port it serves on and the
// networks its access decisions use.

#include "proxy/NetHTTPProxyServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/ScriptedOrigin.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::TRawClient;
using testing::TRawListener;
using testing::TScriptedOrigin;

class ProxyCountersTest : public ::testing::Test {
 protected:
  std::int64_t Clients() const { return proxy_.RelayCounters().Clients(); }
  std::int64_t Relayed() const { return proxy_.RelayCounters().BytesRelayed(); }

  testing::TProxyUnderTest fixture_;
  TNetHTTPProxyServer& proxy_ = fixture_.Server();
};

// Each relay adds the request as the origin got it and the answer as the client got it: heads
// and bodies, small and bulk (a bulk body moves through a pipe on Linux).
TEST_F(ProxyCountersTest, ARelayAddsEveryByteItWroteToEitherSide) {
  struct Case {
    const char* name;
    std::string request;  // after "<method> http://127.0.0.1:<port>"
    const char* method;
    TScriptedOrigin::Script script;
  } cases[] = {
      {"a small answer",
       "/small HTTP/1.0\r\nX: y\r\n\r\n",
       "GET",
       {.answer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"}},
      {"a bulk answer until the close",
       "/bulk HTTP/1.0\r\n\r\n",
       "GET",
       {.answer = "HTTP/1.0 200 OK\r\n\r\n", .generatedBody = 3 * 1024 * 1024}},
      {"a request body",
       "/post HTTP/1.0\r\nContent-Length: 7\r\n\r\npayload",
       "POST",
       {.answer = "HTTP/1.0 204 No Content\r\n\r\n"}},
  };
  std::int64_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedOrigin origin;
    origin.SetScript(c.script);
    auto client = fixture_.Connect();
    client->Send(std::string(c.method) + " http://127.0.0.1:" + std::to_string(origin.Port()) +
                 c.request);
    const std::string answer = client->ReadAll(30s);
    ASSERT_TRUE(client->Closed());
    ASSERT_TRUE(origin.WaitRequests(1));
    expected += static_cast<std::int64_t>(origin.Requests()[0].size() + answer.size());
    EXPECT_EQ(Relayed(), expected);
  }

  // The proxy's own answers are not relayed bytes.
  auto refused = fixture_.Connect();
  refused->Send("GET /no/host HTTP/1.0\r\n\r\n");
  EXPECT_EQ(refused->ReadAll(), "HTTP/1.0 400 Bad Request\r\n\r\n");
  EXPECT_EQ(Relayed(), expected);
}

// A tunnel counts both directions as they pass and its client while it is open; a restart
// counts from 0 again.
TEST_F(ProxyCountersTest, ATunnelCountsWhileOpenAndARestartStartsFromNothing) {
  ASSERT_TRUE(fixture_.WaitIdle());
  EXPECT_EQ(Clients(), 0);
  TRawListener target;
  testing::TTunnel tunnel = testing::OpenTunnel(fixture_.Port(), target);
  ASSERT_TRUE(tunnel.Target);
  ASSERT_EQ(tunnel.Answer, testing::TunnelAnswer);
  EXPECT_EQ(Clients(), 1);
  EXPECT_EQ(Relayed(), 0);  // the proxy's own "200 Connection established" is not counted

  ASSERT_TRUE(tunnel.Client->Send("ping"));
  EXPECT_EQ(tunnel.Target->Read(4), "ping");
  ASSERT_TRUE(tunnel.Target->Send("pong!"));
  EXPECT_EQ(tunnel.Client->Read(5), "pong!");
  // Counted right after the send that the client may have read already.
  EXPECT_TRUE(testing::WaitUntil([&] { return Relayed() == 9; })) << Relayed();

  // A second client while the tunnel is open.
  auto second = fixture_.Connect();
  EXPECT_TRUE(testing::WaitUntil([&] { return Clients() == 2; }));
  second.reset();
  EXPECT_TRUE(testing::WaitUntil([&] { return Clients() == 1; }));

  tunnel.Client->ShutdownSend();
  tunnel.Target->ShutdownSend();
  EXPECT_EQ(tunnel.Client->ReadAll(), "");
  ASSERT_TRUE(fixture_.WaitIdle());
  EXPECT_EQ(Clients(), 0);
  EXPECT_EQ(Relayed(), 9);

  proxy_.SetActive(false);
  EXPECT_EQ(Relayed(), 9);  // still there to be read after the stop
  proxy_.SetActive(true);
  EXPECT_EQ(Relayed(), 0);
}

TEST_F(ProxyCountersTest, ThePortServedAndTheNetworksAreThoseOfTheAccessDecisions) {
  EXPECT_EQ(proxy_.ServedPort(), fixture_.Port());
  // Neither private nor shared: a client there is served only by the list of networks.
  const std::vector<TNetLocalNetwork> own = {{"198.18.77.1", 24, Net_IPv4}};
  proxy_.SetLocalNetworksSource([&own] { return own; });
  const std::vector<TNetLocalNetwork> read = proxy_.LocalNetworks();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].Address, "198.18.77.1");
  EXPECT_EQ(read[0].PrefixLength, 24);
  proxy_.SetClientAddressMap([](const std::string&) { return std::string("198.18.77.50"); });
  auto client = fixture_.Connect();
  client->Send("HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(client->ReadAll(), "200 Ok\r\n");

  proxy_.SetActive(false);
  proxy_.SetDefaultPort(3128);
  EXPECT_EQ(proxy_.ServedPort(), 3128);
}

}  // namespace
}  // namespace quenstral
