// Not on Windows: builds network namespaces and veth pairs with Linux's ip and unshare.
// Threaded suite.
// Who may use the proxy and where it may lead them, end to end: the proxy listens on every
// IPv4 address of this host, and a second host (a network namespace joined to this one by a
// veth pair, on a private /24) sends it real requests. Clients on the local networks are served;
// clients from elsewhere are refused; clients that are not on loopback cannot reach this
// machine itself (loopback, the unspecified address, its own interface addresses, by number or
// by name); clients on loopback keep every target. A refusal is exactly a 403 and a close, and
// nothing reaches the target.
//
// Needs root (namespaces, veth, addresses, routes); skips when not root or when namespaces are
// forbidden. Everything it adds lives on the veth pair or in the namespace, both named after
// the process, and goes away with them in TearDown (leftovers of the same names are removed
// first).

#include "proxy/NetHTTPProxyServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system/NetSocketHandle.h"
#include "tests/support/Namespace.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/ScriptedOrigin.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::RunCommand;
using testing::RunInNamespace;
using testing::TCommandResult;
using testing::TListenAddress;
using testing::TRawClient;
using testing::TScriptedOrigin;

const std::string Forbidden = "HTTP/1.0 403 Forbidden\r\n\r\n";
const std::string Answer = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nanswer";

TCommandResult Ip(std::vector<std::string> args) {
  // Root's usual place for it, which a PATH without the system folders would miss.
  std::string program = "ip";
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) {
      program = path;
      break;
    }
  }
  args.insert(args.begin(), program);
  return RunCommand(args);
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// This host and a second one in a namespace, on one link with three address ranges, all with
// the same third octet k (chosen from the process id among those nothing on this machine uses):
//   10.201.k.0/24   private: this host .1, the second host .2
//   198.18.k.0/24   neither private nor shared, but on-link: this host .1, the second host .2
//   198.19.k.7/32   on the second host only, with a host route to it here: an address from
//                   outside every local network that still reaches the proxy
class ProxyAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and a veth pair";
    const std::string id = std::to_string(::getpid());
    ns_ = "qpa" + id;
    hostLink_ = "qpa" + id + "h";
    peerLink_ = "qpa" + id + "p";
    RemoveNetwork();

    const TCommandResult addresses = Ip({"-4", "-o", "addr", "show"});
    const TCommandResult routes = Ip({"-4", "route", "show", "table", "all"});
    ASSERT_TRUE(addresses.Ok() && routes.Ok())
        << "the ip command (iproute2) could not list addresses and routes:\n"
        << addresses.output << routes.output;
    const std::string inUse = addresses.output + routes.output;
    int third = -1;
    for (int i = 0; i < 250 && third < 0; ++i) {
      const std::string k = std::to_string((::getpid() + i) % 250 + 1);
      if (inUse.find("10.201." + k + ".") == std::string::npos &&
          inUse.find("198.18." + k + ".") == std::string::npos &&
          inUse.find("198.19." + k + ".") == std::string::npos) {
        third = (::getpid() + i) % 250 + 1;
      }
    }
    ASSERT_GE(third, 0) << "every test subnet 10.201.k.0/24 is in use on this machine";
    const std::string k = std::to_string(third);
    hostIp_ = "10.201." + k + ".1";
    peerIp_ = "10.201." + k + ".2";
    onLinkHostIp_ = "198.18." + k + ".1";
    onLinkPeerIp_ = "198.18." + k + ".2";
    outsideIp_ = "198.19." + k + ".7";

    const TCommandResult added = Ip({"netns", "add", ns_});
    if (!added.Ok())
      GTEST_SKIP() << "network namespaces are not allowed here (ip netns add: " << added.output
                   << ")";
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", hostLink_, "type", "veth", "peer", "name", peerLink_, "netns", ns_},
        {"addr", "add", hostIp_ + "/24", "dev", hostLink_},
        {"addr", "add", onLinkHostIp_ + "/24", "dev", hostLink_},
        {"link", "set", hostLink_, "up"},
        {"-n", ns_, "link", "set", "lo", "up"},
        {"-n", ns_, "addr", "add", peerIp_ + "/24", "dev", peerLink_},
        {"-n", ns_, "addr", "add", onLinkPeerIp_ + "/24", "dev", peerLink_},
        {"-n", ns_, "addr", "add", outsideIp_ + "/32", "dev", peerLink_},
        {"-n", ns_, "link", "set", peerLink_, "up"},
        {"route", "add", outsideIp_ + "/32", "dev", hostLink_},
    };
    for (const auto& step : steps) {
      const TCommandResult done = Ip(step);
      ASSERT_TRUE(done.Ok()) << "ip " << Joined(step) << " failed:\n" << done.output;
    }
    ASSERT_TRUE(testing::WaitUntil([this] { return LinkState() == "up"; }, 10s))
        << hostLink_ << " did not come up (state " << LinkState() << ")";

    // Started after the network exists: the proxy reads this host's interfaces when it starts.
    proxy_ = std::make_unique<testing::TProxyUnderTest>(nullptr, "0.0.0.0");
  }

  void TearDown() override {
    proxy_.reset();
    if (!ns_.empty()) RemoveNetwork();
  }

  // Deleting one end of the pair deletes both, with the host route on it, at once; the
  // namespace itself may linger until its last socket is closed, but is no longer named.
  void RemoveNetwork() {
    Ip({"link", "del", hostLink_});
    Ip({"netns", "del", ns_});
  }

  std::string LinkState() const {
    std::ifstream file("/sys/class/net/" + hostLink_ + "/operstate");
    std::string state;
    file >> state;
    return state;
  }

  int ProxyPort() const { return proxy_->Port(); }

  // A client on the second host, from the source address given, connected to the proxy at
  // this host's address on the link.
  std::unique_ptr<TRawClient> PeerClient(const std::string& source) {
    std::unique_ptr<TRawClient> client;
    RunInNamespace(ns_,
                   [&] { client = std::make_unique<TRawClient>(hostIp_, ProxyPort(), source); });
    return client;
  }

  std::unique_ptr<TRawClient> LoopbackClient() { return std::make_unique<TRawClient>(ProxyPort()); }

  // An origin server on the second host.
  std::unique_ptr<TScriptedOrigin> PeerOrigin() {
    std::unique_ptr<TScriptedOrigin> origin;
    RunInNamespace(ns_,
                   [&] { origin = std::make_unique<TScriptedOrigin>(TListenAddress{peerIp_}); });
    origin->SetScript({.answer = Answer});
    return origin;
  }

  // True once every client connection has ended: whatever the proxy did for it is done.
  bool WaitIdle() { return proxy_->WaitIdle(); }

  // Reads the refusal and the close that must follow it. Anything else is read for a short
  // while only, so that a tunnel wrongly opened cannot hold the test long.
  static void ExpectRefused(TRawClient& client, const std::string& failure) {
    std::string reply = client.Read(Forbidden.size());
    reply += client.ReadAll(reply == Forbidden ? 10s : 2s);
    EXPECT_EQ(reply, Forbidden) << failure;
    EXPECT_TRUE(client.Closed()) << "the connection was not closed after the reply";
  }

  // Checks that a request just refused never reached the origin. The origin accepts and records
  // in order, so a request sent after the refused one that it records first proves it never
  // saw the refused one; it also shows that the proxy goes on serving.
  void ExpectOnlyLaterRequestReaches(TScriptedOrigin& origin,
                                     const std::function<std::unique_ptr<TRawClient>()>& connect,
                                     const std::string& target) {
    ASSERT_TRUE(WaitIdle()) << "the proxy still works on the refused connection";
    const auto later = connect();
    later->Send("GET http://" + target + ":" + std::to_string(origin.Port()) +
                "/later HTTP/1.0\r\n\r\n");
    EXPECT_EQ(later->ReadAll(), Answer) << "a permitted request after a refusal was not served";
    ASSERT_TRUE(origin.WaitRequests(1));
    EXPECT_EQ(origin.Requests()[0], "GET /later HTTP/1.0\r\nHost: " + target + ":" +
                                        std::to_string(origin.Port()) + "\r\n\r\n")
        << "the refused request reached the target before the permitted one";
  }

  std::unique_ptr<testing::TProxyUnderTest> proxy_;
  std::string ns_, hostLink_, peerLink_;
  std::string hostIp_, peerIp_, onLinkHostIp_, onLinkPeerIp_, outsideIp_;
};

TEST_F(ProxyAccessTest, ClientsOnTheLocalNetworksAreServedByteExact) {
  auto origin = PeerOrigin();
  const std::string uri = "http://" + peerIp_ + ":" + std::to_string(origin->Port()) + "/path?q=1";
  struct ClientCase {
    const char* name;
    std::string source;
  };
  const std::vector<ClientCase> cases = {
      {"private network", peerIp_},
      {"on-link prefix outside the private ranges", onLinkPeerIp_},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto client = PeerClient(cases[i].source);
    client->Send("GET " + uri + " HTTP/1.1\r\nHost: origin\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(client->ReadAll(), Answer) << "a client at " << cases[i].source << " was not served";
    EXPECT_TRUE(client->Closed());
    ASSERT_TRUE(origin->WaitRequests(static_cast<int>(i) + 1));
    EXPECT_EQ(origin->Requests()[i], "GET /path?q=1 HTTP/1.0\r\nHost: " + peerIp_ + ":" +
                                         std::to_string(origin->Port()) +
                                         "\r\nAccept: */*\r\n\r\n");
  }
}

TEST_F(ProxyAccessTest, LoopbackClientsKeepTargetsOnThisMachine) {
  TScriptedOrigin origin;
  origin.SetScript({.answer = Answer});
  auto client = LoopbackClient();
  client->Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) +
               "/local HTTP/1.0\r\nHost: l\r\n\r\n");
  EXPECT_EQ(client->ReadAll(), Answer) << "a client on loopback was not served a loopback origin";
  EXPECT_TRUE(client->Closed());
  ASSERT_TRUE(origin.WaitRequests(1));
  EXPECT_EQ(origin.Requests()[0],
            "GET /local HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) + "\r\n\r\n");
}

TEST_F(ProxyAccessTest, ClientsFromTheNetworkCannotReachThisMachine) {
  struct TargetCase {
    const char* name;
    bool onLink;  // the target listens on this host's link address, else on 127.0.0.1
    std::function<std::string(const std::string& port)> request;
  };
  const std::vector<TargetCase> cases = {
      {"GET to 127.0.0.1", false,
       [](const std::string& p) {
         return "GET http://127.0.0.1:" + p + "/secret HTTP/1.0\r\nHost: x\r\n\r\n";
       }},
      {"GET to localhost, a name for 127.0.0.1", false,
       [](const std::string& p) {
         return "GET http://localhost:" + p + "/secret HTTP/1.0\r\nHost: x\r\n\r\n";
       }},
      {"GET to 127.0.0.1 written as an IPv4-mapped IPv6 address", false,
       [](const std::string& p) {
         return "GET http://[::ffff:127.0.0.1]:" + p + "/secret HTTP/1.0\r\n\r\n";
       }},
      {"GET to the unspecified address, which connects to this machine", false,
       [](const std::string& p) { return "GET http://0.0.0.0:" + p + "/secret HTTP/1.0\r\n\r\n"; }},
      {"POST to 127.0.0.1", false,
       [](const std::string& p) {
         return "POST http://127.0.0.1:" + p + "/form HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
       }},
      {"CONNECT to 127.0.0.1", false,
       [](const std::string& p) { return "CONNECT 127.0.0.1:" + p + " HTTP/1.0\r\n\r\n"; }},
      {"GET to this machine's own address on the link", true,
       [this](const std::string& p) {
         return "GET http://" + hostIp_ + ":" + p + "/secret HTTP/1.0\r\n\r\n";
       }},
      {"CONNECT to this machine's own address on the link", true,
       [this](const std::string& p) {
         return "CONNECT " + hostIp_ + ":" + p + " HTTP/1.0\r\n\r\n";
       }},
      {"CONNECT to this machine's own address as an IPv4-mapped IPv6 address", true,
       [this](const std::string& p) {
         return "CONNECT [::ffff:" + hostIp_ + "]:" + p + " HTTP/1.0\r\n\r\n";
       }},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin = c.onLink ? std::make_unique<TScriptedOrigin>(TListenAddress{hostIp_})
                           : std::make_unique<TScriptedOrigin>();
    origin->SetScript({.answer = Answer});
    auto client = PeerClient(peerIp_);
    client->Send(c.request(std::to_string(origin->Port())));
    ExpectRefused(*client, "a client at " + peerIp_ + " reached this machine");
    // Closing the client ends a tunnel wrongly opened, so that the origin is free again.
    client.reset();
    ExpectOnlyLaterRequestReaches(
        *origin, [this] { return LoopbackClient(); }, c.onLink ? hostIp_ : "127.0.0.1");
  }
}

TEST_F(ProxyAccessTest, ClientsFromOutsideTheLocalNetworksAreRefused) {
  auto origin = PeerOrigin();
  auto client = PeerClient(outsideIp_);
  client->Send("GET http://" + peerIp_ + ":" + std::to_string(origin->Port()) +
               "/ HTTP/1.0\r\n\r\n");
  ExpectRefused(*client, "a client at " + outsideIp_ + ", outside every local network, was served");
  client.reset();
  ExpectOnlyLaterRequestReaches(
      *origin, [this] { return PeerClient(peerIp_); }, peerIp_);
}

// A stranger is timed as any client: one that never completes its head is closed when the
// head's time is up, without the refusal it never asked for in full.
TEST_F(ProxyAccessTest, AStrangerThatNeverCompletesItsHeadIsClosedWhenItsTimeIsUp) {
  proxy_->Server().SetHeadTimeLimit(500);
  for (const std::string sent : {"", "GET http://", "GET http://x/ HTTP/1.0\r\nHost: x\r\n"}) {
    SCOPED_TRACE("sent: " + sent);
    auto client = PeerClient(outsideIp_);
    client->Send(sent);
    EXPECT_EQ(client->ReadAll(20s), "");
    EXPECT_TRUE(client->Closed()) << "a silent stranger still holds a worker";
  }
  EXPECT_TRUE(WaitIdle());
}

// The machine's networks are read again before a client is served when the list is over a
// second old: a network this machine has left no longer lets its clients in.
TEST_F(ProxyAccessTest, ANetworkThisMachineHasLeftNoLongerLetsItsClientsIn) {
  auto origin = PeerOrigin();
  const std::string request =
      "GET http://" + peerIp_ + ":" + std::to_string(origin->Port()) + "/ HTTP/1.0\r\n\r\n";
  auto first = PeerClient(onLinkPeerIp_);
  first->Send(request);
  ASSERT_EQ(first->ReadAll(), Answer) << "the on-link client was not served to begin with";
  // This host leaves the on-link network; a host route keeps the peer's address reachable.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"addr", "del", onLinkHostIp_ + "/24", "dev", hostLink_},
        std::vector<std::string>{"route", "add", onLinkPeerIp_ + "/32", "dev", hostLink_}}) {
    const TCommandResult done = Ip(step);
    ASSERT_TRUE(done.Ok()) << "ip " << Joined(step) << " failed:\n" << done.output;
  }
  // Within a second or so the old list is read again; bounded at 10 s. A HEAD leads nowhere,
  // so only the client's own check can read the list again.
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reply != Forbidden && std::chrono::steady_clock::now() < deadline) {
    auto client = PeerClient(onLinkPeerIp_);
    client->Send("HEAD / HTTP/1.0\r\n\r\n");
    reply = client->ReadAll();
    if (reply != Forbidden) {
      ASSERT_EQ(reply, "200 Ok\r\n");
    }
  }
  EXPECT_EQ(reply, Forbidden) << "a client of a network this machine left is still served";
}

// A refused client that sent a body gets the whole answer and an orderly end, not a reset: the
// proxy reads and drops what it sent before it closes.
TEST_F(ProxyAccessTest, ARefusedClientGetsItsAnswerBeforeAnOrderlyClose) {
  auto origin = PeerOrigin();
  auto client = PeerClient(outsideIp_);
  // More than the proxy takes in with the request's head, and more than the system buffers.
  const std::string body(512 * 1024, 'b');
  const bool sent = client->Send(
      "POST http://" + peerIp_ + ":" + std::to_string(origin->Port()) +
      "/form HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(client->ReadAll(), Forbidden);
  EXPECT_TRUE(client->Closed());
  EXPECT_TRUE(sent && !client->EndedByReset())
      << "the refusal ended in a reset, which may cost the client its answer";
  client.reset();
  ExpectOnlyLaterRequestReaches(
      *origin, [this] { return PeerClient(peerIp_); }, peerIp_);
}

}  // namespace
}  // namespace quenstral
