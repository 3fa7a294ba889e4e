// Threaded suite.
// Who may use the proxy, over loopback alone: the proxy's client address map plays clients of
// other networks and its networks source plays this machine's interfaces, so that the
// refusals (a stranger's 403, the drain after it, a stranger that stays silent or sends an
// over-long line, a tunnel refused with early data), a target refused to a client of the
// local networks, and a network joined and left run in every build, without root. The
// end-to-end check with real addresses is NetHTTPProxyAccessTest.

#include "proxy/NetHTTPProxyServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/NetProxyAccess.h"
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

const std::string Forbidden = "HTTP/1.0 403 Forbidden\r\n\r\n";
const std::string Answer = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nanswer";
// Neither loopback, private, shared nor link-local: a client from there is a stranger unless
// one of the machine's networks holds it.
const std::string Stranger = "198.18.77.2";
const TNetLocalNetwork StrangersNetwork{"198.18.77.1", 24};
// A client of a private network: served, but not led back to this machine.
const std::string Neighbour = "10.20.30.40";

class ProxyRefusalTest : public ::testing::Test {
 protected:
  std::string ClientSeen() {
    std::lock_guard guard(lock_);
    return client_;
  }
  void SetClientSeen(const std::string& address) {
    std::lock_guard guard(lock_);
    client_ = address;
  }
  void SetNetworks(std::vector<TNetLocalNetwork> networks) {
    std::lock_guard guard(lock_);
    networks_ = std::move(networks);
  }
  int NetworkReads() {
    std::lock_guard guard(lock_);
    return reads_;
  }

  std::unique_ptr<TRawClient> Connect() { return fixture_.Connect(); }
  bool WaitIdle() { return fixture_.WaitIdle(); }

  // The answer a HEAD gets now: the client's own check decides, and it leads nowhere.
  std::string HeadAnswer() {
    auto client = Connect();
    client->Send("HEAD / HTTP/1.0\r\n\r\n");
    return client->ReadAll();
  }

  std::mutex lock_;
  std::string client_ = Stranger;
  std::vector<TNetLocalNetwork> networks_;
  int reads_ = 0;
  testing::TProxyUnderTest fixture_{[this](TNetHTTPProxyServer& proxy) {
    proxy.SetClientAddressMap([this](const std::string&) { return ClientSeen(); });
    proxy.SetLocalNetworksSource([this] {
      std::lock_guard guard(lock_);
      ++reads_;
      return networks_;
    });
  }};
  TNetHTTPProxyServer& proxy_ = fixture_.Server();
};

TEST_F(ProxyRefusalTest, StrangersGetA403OrACloseAndReachNothing) {
  proxy_.SetHeadTimeLimit(500);
  TScriptedOrigin origin;
  origin.SetScript({.answer = Answer});
  TRawListener target;
  const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
  // More than the proxy takes in with a head, and more than the system buffers.
  const std::string body(512 * 1024, 'b');
  const std::string longText(20000, 'a');
  std::string manyLines;
  for (int i = 0; i < 300; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
  struct RefusalCase {
    const char* name;
    std::string sent;
    std::string answer;
  };
  const std::vector<RefusalCase> cases = {
      {"a GET", "GET http://" + authority + "/ HTTP/1.0\r\nHost: h\r\n\r\n", Forbidden},
      {"a POST with a body to drain",
       "POST http://" + authority +
           "/form HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       Forbidden},
      {"a CONNECT with early data",
       "CONNECT 127.0.0.1:" + std::to_string(target.Port()) +
           " HTTP/1.1\r\n\r\nearly bytes for the target",
       Forbidden},
      {"a head of too many lines",
       "GET http://" + authority + "/ HTTP/1.0\r\n" + manyLines + "\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n"},
      {"silent", "", ""},
      {"half a head, then silence", "GET http://" + authority + "/ HTTP/1.0\r\nHost:", ""},
      {"an over-long request line",
       "GET http://" + authority + "/" + longText + " HTTP/1.0\r\n\r\n", ""},
      {"an over-long header line",
       "GET http://" + authority + "/ HTTP/1.0\r\nX: " + longText + "\r\n\r\n", ""},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    const bool sent = client->Send(c.sent);
    EXPECT_EQ(client->ReadAll(20s), c.answer);
    EXPECT_TRUE(client->Closed());
    // An answer comes with an orderly close: the proxy drained what the client sent on.
    if (!c.answer.empty()) {
      EXPECT_TRUE(sent && !client->EndedByReset()) << "the answer ended in a reset";
    }
    // Closed here, so that the proxy's drain after an answer ends at once.
    client.reset();
    EXPECT_TRUE(WaitIdle());
  }
  EXPECT_EQ(origin.Accepted(), 0);
  EXPECT_FALSE(target.Accept(100ms)) << "a refused tunnel reached its target";
  // The same requests from a client of the local networks are served.
  SetClientSeen(Neighbour);
  EXPECT_EQ(HeadAnswer(), "200 Ok\r\n");
}

// A client of the local networks is served, but may not be led to this machine itself: its
// request is refused after it was read, early tunnel data included, and nothing reaches the
// target.
TEST_F(ProxyRefusalTest, ANeighbourIsRefusedTargetsOnThisMachine) {
  SetClientSeen(Neighbour);
  TScriptedOrigin origin;
  origin.SetScript({.answer = Answer});
  TRawListener target;
  const std::string more(512 * 1024, 'm');
  for (const std::string& request :
       {"GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/secret HTTP/1.0\r\n\r\n",
        "POST http://localhost:" + std::to_string(origin.Port()) +
            "/form HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody" + more,
        "CONNECT 127.0.0.1:" + std::to_string(target.Port()) + " HTTP/1.1\r\n\r\nearly" + more}) {
    SCOPED_TRACE(request.substr(0, 40));
    auto client = Connect();
    const bool sent = client->Send(request);
    EXPECT_EQ(client->ReadAll(), Forbidden);
    EXPECT_TRUE(client->Closed());
    EXPECT_TRUE(sent && !client->EndedByReset()) << "the refusal ended in a reset";
    client.reset();
    EXPECT_TRUE(WaitIdle());
  }
  EXPECT_EQ(origin.Accepted(), 0);
  EXPECT_FALSE(target.Accept(100ms)) << "a refused tunnel reached its target";
  // On loopback the same client keeps every target.
  SetClientSeen("127.0.0.1");
  auto client = Connect();
  client->Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/local HTTP/1.0\r\n\r\n");
  EXPECT_EQ(client->ReadAll(), Answer);
}

// The machine's networks are read again when a decision finds the list over NetworksMaxAge
// old: a client of a network the machine joined is let in within about that time, and refused
// again once it left.
TEST_F(ProxyRefusalTest, ANetworkJoinedLetsItsClientsInAndOneLeftNoLonger) {
  ASSERT_EQ(HeadAnswer(), Forbidden);
  const auto headAnswerBecomes = [this](const std::string& expected) {
    // Bounded far above the list's age; each try is a whole request.
    return testing::WaitUntil([&] { return HeadAnswer() == expected; }, 10s);
  };
  SetNetworks({StrangersNetwork});
  EXPECT_TRUE(headAnswerBecomes("200 Ok\r\n")) << "a client of a network joined is still refused";
  SetNetworks({});
  EXPECT_TRUE(headAnswerBecomes(Forbidden)) << "a client of a network left is still served";
  // A new source is read at the next decision, whatever the list's age.
  const int reads = NetworkReads();
  SetNetworks({StrangersNetwork});
  proxy_.SetLocalNetworksSource([this] {
    std::lock_guard guard(lock_);
    ++reads_;
    return networks_;
  });
  EXPECT_EQ(HeadAnswer(), "200 Ok\r\n");
  EXPECT_EQ(NetworkReads(), reads + 1);
}

// Decisions from several workers while the list is read again, and from several threads
// while another replaces it: a client of a fixed range is always served, one of the changing
// network as the list stands, and the thread checker sees every access under its lock.
TEST_F(ProxyRefusalTest, DecisionsFromManyThreadsWhileTheListChanges) {
  {
    SCOPED_TRACE("the access checker");
    TNetProxyAccess access;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; !done && i < 100000; ++i) {
        access.SetLocalNetworks(i % 2 ? std::vector<TNetLocalNetwork>{StrangersNetwork}
                                      : std::vector<TNetLocalNetwork>{});
      }
    });
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    std::atomic<int> strangerServed{0};
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          if (!access.ClientAllowed(Neighbour) || access.ClientAllowed("198.19.1.1")) ++wrong;
          if (access.ClientAllowed(Stranger)) ++strangerServed;
          if (access.TargetAllowed(Neighbour, "127.0.0.1") ||
              !access.TargetAllowed(Neighbour, "198.51.100.1"))
            ++wrong;
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
    done = true;
    writer.join();
    EXPECT_EQ(wrong.load(), 0);
    RecordProperty("stranger_served_while_changing", strangerServed.load());
  }
  {
    SCOPED_TRACE("the server's workers");
    std::atomic<bool> done{false};
    std::thread toggler([&] {
      for (int i = 0; !done && i < 100000; ++i) {
        SetNetworks(i % 2 ? std::vector<TNetLocalNetwork>{StrangersNetwork}
                          : std::vector<TNetLocalNetwork>{});
        std::this_thread::sleep_for(1ms);
      }
    });
    // Until the list was read again twice while clients were decided on (bounded).
    const int readsBefore = NetworkReads();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::thread> clients;
    std::atomic<int> odd{0};
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        // Bounded by the deadline, not by a count: a fast machine would reach any count before
        // the list was read again.
        while (NetworkReads() < readsBefore + 2 && std::chrono::steady_clock::now() < deadline) {
          const std::string answer = HeadAnswer();
          if (answer != "200 Ok\r\n" && answer != Forbidden) ++odd;
        }
      });
    }
    for (std::thread& client : clients) client.join();
    done = true;
    toggler.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_GE(NetworkReads(), readsBefore + 2) << "the list was not read again while clients came";
  }
}

}  // namespace
}  // namespace quenstral
