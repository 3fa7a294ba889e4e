// Threaded suite.
// The proxy's own auto-config file: which targets name it, how the script names the address a
// client reached, and, over loopback (IPv4 and IPv6) between a raw client and the proxy, the
// answer to GET /proxy.pac and /wpad.dat, the head and body rules it shares with every
// request, the targets that keep their 400, and the refusal of a client the proxy does not
// serve. What the script decides is run in a JavaScript engine by
// NetProxyAutoConfigScriptTest.

#include "proxy/NetProxyAutoConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/NetHTTPProxyServer.h"
#include "tests/support/Loopback.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/ScriptedOrigin.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::TRawClient;

const std::string BadRequest = "HTTP/1.0 400 Bad Request\r\n\r\n";

// The line of the script that names the proxy.
std::string ProxyLine(const std::string& proxy) {
  return "var QuenstralProxy = \"PROXY " + proxy + "; DIRECT\";\n";
}

TEST(ProxyAutoConfigTest, OnlyTheTwoPathsNameTheFile) {
  for (const char* target :
       {"/proxy.pac", "/wpad.dat", "/proxy.pac?", "/proxy.pac?x=1", "/wpad.dat?v=2&a=/b"}) {
    EXPECT_TRUE(IsAutoConfigTarget(target)) << target;
  }
  for (const char* target :
       {"", "/", "proxy.pac", "/Proxy.pac", "/PROXY.PAC", "/WPAD.DAT", "/proxy.pac/", "//proxy.pac",
        "/x/proxy.pac", "/proxy.pac.bak", "/proxy%2Epac", "/proxy.pac#x", "/wpad.da", "*",
        "http://127.0.0.1/proxy.pac"}) {
    EXPECT_FALSE(IsAutoConfigTarget(target)) << target;
  }
}

// The proxy is named by the address formatted here from the local end's bytes, whatever form
// the socket layer wrote it in; a text that is no address, or a port that is none, gives no
// script, so nothing read from elsewhere ever lands in one.
TEST(ProxyAutoConfigTest, TheScriptNamesTheLocalEndInItsOwnFormOrIsNotMade) {
  const struct {
    const char* address;
    int port;
    const char* proxy;  // null: no script
  } cases[] = {
      {"127.0.0.1", 8080, "127.0.0.1:8080"},
      {"10.0.0.7", 1, "10.0.0.7:1"},
      {"192.168.1.20", 65535, "192.168.1.20:65535"},
      {"::1", 8080, "[::1]:8080"},
      {"0:0:0:0:0:0:0:1", 8080, "[::1]:8080"},
      {"::ffff:192.168.1.20", 3128, "192.168.1.20:3128"},
      {"::FFFF:7F00:1", 3128, "127.0.0.1:3128"},
      {"fe80::1%eth0", 8080, "[fe80::1]:8080"},
      {"2001:DB8:0:0:1:0:0:1", 8080, "[2001:db8::1:0:0:1]:8080"},
      {"2001:db8:0:1:0:0:0:0", 8080, "[2001:db8:0:1::]:8080"},
      {"fd00:0:0:1:1:0:0:5", 8080, "[fd00::1:1:0:0:5]:8080"},
      {"1:2:3:4:5:6:7:8", 8080, "[1:2:3:4:5:6:7:8]:8080"},
      {"127.0.0.1", 0, nullptr},
      {"127.0.0.1", 65536, nullptr},
      {"::1", -1, nullptr},
      {"", 8080, nullptr},
      {"localhost", 8080, nullptr},
      {"127.0.0.1:8080", 8080, nullptr},
      {"127.1", 8080, nullptr},
      {"256.0.0.1", 8080, nullptr},
      {"::1\"; alert(1); \"", 8080, nullptr},
      {"[::1]", 8080, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port));
    const std::string script = ProxyAutoConfigScript(c.address, c.port, {});
    if (c.proxy == nullptr) {
      EXPECT_EQ(script, "");
      continue;
    }
    EXPECT_NE(script.find(ProxyLine(c.proxy)), std::string::npos) << script;
    EXPECT_NE(script.find("function FindProxyForURL(url, host)"), std::string::npos);
  }
}

// ---- Served by the proxy

struct TAnswer {
  std::string Head;
  std::string Body;
  bool Closed = false;
};

// Sends the request on a new connection and reads the whole answer up to the proxy's close.
TAnswer Exchange(TRawClient& client, const std::string& request) {
  client.Send(request);
  TAnswer answer;
  answer.Head = client.ReadHead();
  answer.Body = client.ReadAll();
  answer.Closed = client.Closed();
  return answer;
}

std::string ScriptHead(const std::string& script) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
         std::to_string(script.size()) + "\r\n\r\n";
}

class ProxyAutoConfigServedTest : public ::testing::TestWithParam<TNetIPVersion> {
 protected:
  void SetNetworks(std::vector<TNetLocalNetwork> networks) {
    std::lock_guard guard(lock_);
    networks_ = std::move(networks);
  }
  std::vector<TNetLocalNetwork> Networks() {
    std::lock_guard guard(lock_);
    return networks_;
  }
  bool IPv6() const { return GetParam() == Net_IPv6; }
  std::unique_ptr<TRawClient> Connect() {
    return std::make_unique<TRawClient>(fixture_.Port(), IPv6());
  }
  std::string Proxy() const {
    const std::string port = std::to_string(fixture_.Port());
    return IPv6() ? "[::1]:" + port : "127.0.0.1:" + port;
  }
  // The script the proxy must serve now.
  std::string Expected() {
    return ProxyAutoConfigScript(testing::LoopbackAddress(GetParam()), fixture_.Port(), Networks());
  }

  std::mutex lock_;
  std::vector<TNetLocalNetwork> networks_ = {{"192.168.77.5", 24, Net_IPv4},
                                             {"fd12:3456::9", 48, Net_IPv6}};
  testing::TProxyUnderTest fixture_{[this](TNetHTTPProxyServer& proxy) {
                                      proxy.SetLocalNetworksSource([this] { return Networks(); });
                                    },
                                    testing::LoopbackAddress(GetParam())};
};

INSTANTIATE_TEST_SUITE_P(BothFamilies, ProxyAutoConfigServedTest,
                         ::testing::Values(Net_IPv4, Net_IPv6),
                         [](const auto& info) { return info.param == Net_IPv6 ? "IPv6" : "IPv4"; });

// Both names, with a query or without, from HTTP/1.0 and 1.1 clients, with a body announced
// (read and dropped, after "100 Continue" for a client that waits for it): the script for the
// address and port the client connected to, in an HTTP/1.0 answer with its length, then the
// close.
TEST_P(ProxyAutoConfigServedTest, GetOfEitherNameIsAnsweredWithTheScriptForTheAddressReached) {
  const std::string script = Expected();
  ASSERT_NE(script, "");
  EXPECT_NE(script.find(ProxyLine(Proxy())), std::string::npos) << script;
  EXPECT_NE(script.find("[\"192.168.77.0\", \"255.255.255.0\"]"), std::string::npos) << script;
  const std::string host = "Host: " + Proxy() + "\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string interim = {};
  } cases[] = {
      {"proxy.pac", "GET /proxy.pac HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n"},
      {"wpad.dat", "GET /wpad.dat HTTP/1.0\r\n\r\n"},
      {"with a query",
       "GET /proxy.pac?refresh=1&u=http://127.0.0.1:1/ HTTP/1.1\r\n" + host + "\r\n"},
      {"lower-case method", "get /wpad.dat HTTP/1.1\r\n" + host + "\r\n"},
      {"a body by length", "GET /proxy.pac HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello"},
      {"a body in chunks",
       "GET /proxy.pac HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: "
       "1\r\n\r\n"},
      {"a body after leave",
       "GET /proxy.pac HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    if (!c.interim.empty()) {
      const std::string head = c.request.substr(0, c.request.find("\r\n\r\n") + 4);
      client->Send(head);
      EXPECT_EQ(client->ReadHead(), c.interim);
      client->Send(c.request.substr(head.size()));
    } else {
      client->Send(c.request);
    }
    const std::string head = client->ReadHead();
    const std::string body = client->ReadAll();
    EXPECT_EQ(head, ScriptHead(script));
    EXPECT_EQ(body, script);
    EXPECT_TRUE(client->Closed());
    EXPECT_FALSE(client->EndedByReset());
  }
  EXPECT_TRUE(fixture_.WaitIdle());
}

// The script follows the networks source the access decisions read.
TEST_P(ProxyAutoConfigServedTest, TheScriptFollowsTheMachinesNetworks) {
  SetNetworks({{"10.44.0.1", 16, Net_IPv4}});
  fixture_.Server().SetLocalNetworksSource([this] { return Networks(); });
  auto client = Connect();
  const TAnswer answer = Exchange(*client, "GET /proxy.pac HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.Body, Expected());
  EXPECT_NE(answer.Body.find("[\"10.44.0.0\", \"255.255.0.0\"]"), std::string::npos) << answer.Body;
  EXPECT_EQ(answer.Body.find("192.168.77"), std::string::npos) << answer.Body;
}

// Every other origin-form target keeps its 400, as do a POST to the file and a head the
// framing rules refuse; HEAD keeps its fixed answer. Nothing reaches an origin.
TEST_P(ProxyAutoConfigServedTest, OtherTargetsMethodsAndBadHeadsKeepTheirAnswers) {
  testing::TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\n"});
  std::string manyLines;
  for (int i = 0; i < 300; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
  const std::string serviceUrl = "http://127.0.0.1:" + std::to_string(origin.Port());
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", BadRequest},
      {"GET /PROXY.PAC HTTP/1.1\r\n\r\n", BadRequest},
      {"GET /Wpad.dat HTTP/1.1\r\n\r\n", BadRequest},
      {"GET /proxy.pac/ HTTP/1.1\r\n\r\n", BadRequest},
      {"GET //proxy.pac HTTP/1.1\r\n\r\n", BadRequest},
      {"GET /proxy.pac#top HTTP/1.1\r\n\r\n", BadRequest},
      {"GET /" + serviceUrl + "/proxy.pac HTTP/1.1\r\n\r\n", BadRequest},
      {"GET proxy.pac HTTP/1.1\r\n\r\n", BadRequest},
      {"POST /proxy.pac HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", BadRequest},
      {"GET /proxy.pac HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       BadRequest},
      {"GET /proxy.pac HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", BadRequest},
      {"GET /proxy.pac HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.0 501 Not Implemented\r\n\r\n"},
      {"GET /proxy.pac HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.0 413 Payload Too Large\r\n\r\n"},
      {"GET /proxy.pac  HTTP/1.1\r\n\r\n", BadRequest},
      {"GET /proxy.pac HTTP/1.1\r\n" + manyLines + "\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n"},
      {"HEAD /proxy.pac HTTP/1.1\r\n\r\n", "200 Ok\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    auto client = Connect();
    const TAnswer answer = Exchange(*client, c.request);
    EXPECT_EQ(answer.Head + answer.Body, c.answer);
    EXPECT_TRUE(answer.Closed);
  }
  EXPECT_TRUE(fixture_.WaitIdle());
  EXPECT_EQ(origin.Accepted(), 0);
}

// A client the proxy does not serve gets the refusal every request of its gets, not the file.
TEST_P(ProxyAutoConfigServedTest, AClientThatIsRefusedIsRefusedTheFile) {
  fixture_.Server().SetClientAddressMap(
      [](const std::string&) { return std::string("198.18.77.2"); });
  for (const char* target : {"/proxy.pac", "/wpad.dat"}) {
    SCOPED_TRACE(target);
    auto client = Connect();
    const TAnswer answer =
        Exchange(*client, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.Head + answer.Body, "HTTP/1.0 403 Forbidden\r\n\r\n");
    EXPECT_TRUE(answer.Closed);
  }
  // Served once its network is one of the machine's.
  SetNetworks({{"198.18.77.1", 24, Net_IPv4}});
  fixture_.Server().SetLocalNetworksSource([this] { return Networks(); });
  auto client = Connect();
  EXPECT_EQ(Exchange(*client, "GET /proxy.pac HTTP/1.0\r\n\r\n").Body, Expected());
}

// A proxy listening on every IPv4 address names the one each client reached.
TEST(ProxyAutoConfigWildcardTest, TheScriptNamesTheAddressEachClientReached) {
  testing::TProxyUnderTest fixture(nullptr, "0.0.0.0");
  for (const std::string address : {"127.0.0.1", "127.0.0.2", "127.45.6.7"}) {
    SCOPED_TRACE(address);
    TRawClient client(address, fixture.Port());
    const TAnswer answer = Exchange(client, "GET /proxy.pac HTTP/1.0\r\n\r\n");
    EXPECT_NE(answer.Body.find(ProxyLine(address + ":" + std::to_string(fixture.Port()))),
              std::string::npos)
        << answer.Head << answer.Body;
  }
}

}  // namespace
}  // namespace quenstral
