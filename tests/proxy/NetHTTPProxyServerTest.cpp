// Threaded suite.
// The HTTP proxy over loopback, between a raw client and scripted origin servers that record
// the exact bytes they get: the command set, the GET and POST relay, the CONNECT tunnel, and
// the sound forms of streamed bodies, answers without body, tunnel endings, stopping with a
// silent origin and origin silence limits.

#include "proxy/NetHTTPProxyServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Stream.h"
#include "system/NetSocketHandle.h"
#include "system/NetStack.h"
#include "tests/support/Loopback.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/ScriptedOrigin.h"
#include "tests/support/ServerHelpers.h"
#include "tests/support/Signal.h"
#include "tests/support/TemporaryFolder.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::PatternByte;
using testing::TRawClient;
using testing::TRawListener;
using testing::TScriptedOrigin;
using testing::TTunnel;
using testing::TunnelAnswer;

const std::string HelpListing =
    "100 Help follows\r\n"
    "CONNECT\r\n\r\n"
    "GET\r\n\r\n"
    "HEAD\r\n\r\n"
    "Help\r\n  Displays commands that the servers supports.\r\n\r\n"
    "POST\r\n\r\n"
    ".\r\n";

class ProxyTest : public ::testing::Test {
 protected:
  int ProxyPort() const { return fixture_.Port(); }
  std::unique_ptr<TRawClient> Connect() { return fixture_.Connect(); }
  bool WaitIdle() { return fixture_.WaitIdle(); }
  bool StopWithin(std::chrono::milliseconds limit) { return fixture_.StopWithin(limit); }

  testing::TProxyUnderTest fixture_;
  TNetHTTPProxyServer& proxy_ = fixture_.Server();
};

// ---- Command set

TEST_F(ProxyTest, StartsWithItsDefaults) {
  TNetHTTPProxyServer fresh;
  EXPECT_EQ(fresh.DefaultPort(), 8080);
  EXPECT_TRUE(fresh.ReplyUnknownCommand()->Text().Count() == 0);
  EXPECT_EQ(fresh.ReplyUnknownCommand()->Code(), "400");
  EXPECT_EQ(proxy_.Greeting()->Code(), "");
  ASSERT_EQ(proxy_.CommandHandlers()->Count(), 5);
  const char* names[] = {"GET", "POST", "HEAD", "CONNECT", "Help"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(proxy_.CommandHandlers()->Items(i)->Command(), names[i]);
}

TEST_F(ProxyTest, HeadIsAnsweredWithoutReadingItsHeaders) {
  auto client = Connect();
  client->Send("HEAD http://127.0.0.1:1/ HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(client->ReadAll(), "200 Ok\r\n");
  EXPECT_TRUE(client->Closed());
}

TEST_F(ProxyTest, UnknownLinesAreAnsweredOneByOneAndHelpAndARelayFollowOnTheSameConnection) {
  TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  auto client = Connect();
  client->Send("OPTIONS * HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n X: y\r\n");
  EXPECT_EQ(client->ReadLine(), "400 OPTIONS * HTTP/1.1\r\n");
  EXPECT_EQ(client->ReadLine(), "400 Host: a\r\n");
  EXPECT_EQ(client->ReadLine(), "400 Accept: */*\r\n");
  EXPECT_EQ(client->ReadLine(), "400  X: y\r\n");
  EXPECT_TRUE(client->StaysQuiet(100ms));
  client->Send("HELP\r\n");
  EXPECT_EQ(client->Read(HelpListing.size()), HelpListing);
  client->Send("get http://127.0.0.1:" + std::to_string(origin.Port()) + "/x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client->ReadAll(), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(client->Closed());
  ASSERT_TRUE(origin.WaitRequests(1));
  EXPECT_EQ(origin.Requests()[0],
            "GET /x HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) + "\r\n\r\n");
}

// A request of a method the proxy does not relay has its request line and header lines
// answered one by one; the body its head announces is data: dropped, never read as lines, so
// requests written inside it go nowhere. Afterwards the connection reads lines again. A body
// whose framing could be read in two ways cannot be skipped: the connection ends.
TEST_F(ProxyTest, BodiesOfRequestsThatAreNotRelayedAreDroppedNotRun) {
  TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\n", .requestBodyBytes = -1});
  const std::string uri = "http://127.0.0.1:" + std::to_string(origin.Port());
  const std::string inside =
      "GET " + uri + "/stolen HTTP/1.0\r\n\r\nPOST " + uri +
      "/steal HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}\r\n"
      "CONNECT 127.0.0.1:" +
      std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\n";
  std::string chunked;
  for (std::size_t at = 0; at < inside.size(); at += 40) {
    const std::string piece = inside.substr(at, 40);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + ";ext=1\r\n" + piece + "\r\n";
  }
  chunked += "0\r\nTrailer-Line: GET " + uri + "/t HTTP/1.0\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(inside.size());
  struct BodyCase {
    const char* name;
    std::string line;
    std::vector<std::string> headers;
    std::string body;
    bool ends;                // the connection ends after the header lines' answers
    std::string answer = {};  // to the request line, when not "400 <line>"
  };
  // clang-format off
  const std::vector<BodyCase> cases = {
      {"PUT with a length", "PUT /upload HTTP/1.1", {"Host: h", length}, inside, false},
      {"PATCH in chunks", "PATCH /x HTTP/1.1", {"Transfer-Encoding: chunked", "X: 1"}, chunked, false},
      {"DELETE with a length", "DELETE http://h/x HTTP/1.1", {length}, inside, false},
      {"OPTIONS in chunks", "OPTIONS * HTTP/1.1", {"Transfer-Encoding: chunked"}, chunked, false},
      {"an unknown method, lower-case framing", "BREW /pot HTTP/1.0", {"content-length: 2"}, "GE", false},
      {"a length of 0", "PUT /x HTTP/1.1", {"Content-Length: 0"}, "", false},
      {"HELP as a method, with a length", "help /x HTTP/1.1", {length}, inside, false, HelpListing},
      {"HELP as a method, in chunks", "HELP * HTTP/1.1", {"Transfer-Encoding: chunked"}, chunked, false, HelpListing},
      {"lengths that differ", "PUT /x HTTP/1.1", {"Content-Length: 5", "Content-Length: 50"}, inside, true},
      {"a coding other than chunked", "PUT /x HTTP/1.1", {"Transfer-Encoding: gzip"}, inside, true},
      {"a length not in digits", "PUT /x HTTP/1.1", {"Content-Length: 0x10"}, inside, true},
      {"a folded line", "PUT /x HTTP/1.1", {"X: 1", " Content-Length: 3"}, inside, true},
      {"a length beyond 32 bits", "PUT /x HTTP/1.1", {"Content-Length: 99999999999"}, inside, true},
      {"a malformed chunk", "PUT /x HTTP/1.1", {"Transfer-Encoding: chunked"}, "zz\r\n" + inside, true},
  };
  // clang-format on
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    std::string head = c.line + "\r\n";
    for (const std::string& header : c.headers) head += header + "\r\n";
    client->Send(head + "\r\n" + c.body);
    const std::string answer = c.answer.empty() ? "400 " + c.line + "\r\n" : c.answer;
    EXPECT_EQ(client->Read(answer.size()), answer);
    for (const std::string& header : c.headers)
      EXPECT_EQ(client->ReadLine(), "400 " + header + "\r\n");
    if (c.ends) {
      EXPECT_EQ(client->ReadAll(), "");
      EXPECT_TRUE(client->Closed());
      continue;
    }
    EXPECT_TRUE(client->StaysQuiet(100ms));
    // The next line is read as a line again.
    client->Send("HELP\r\n");
    EXPECT_EQ(client->Read(HelpListing.size()), HelpListing);
    client->Send("NEXT\r\n");
    EXPECT_EQ(client->ReadLine(), "400 NEXT\r\n");
  }
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(origin.Accepted(), 0);
}

// A request for the proxy itself would be relayed to itself again, hop after hop, each with a
// worker and two connections: refused with 403 for every client, whatever address of this
// machine names it; nothing is connected. Other ports on this machine stay reachable.
TEST_F(ProxyTest, RequestsForTheProxyItselfAreRefused) {
  const std::string p = std::to_string(ProxyPort());
  std::string nested = "http://127.0.0.1:" + p + "/";
  while (nested.size() < 15000) nested += "http://127.0.0.1:" + p + "/";
  const std::string forbidden = "HTTP/1.0 403 Forbidden\r\n\r\n";
  for (const std::string& request :
       {"GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET " + nested + " HTTP/1.1\r\n\r\n",
        "POST http://127.0.0.1:" + p + "/x HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
        "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n",
        "GET http://localhost:" + p + "/ HTTP/1.1\r\n\r\n",
        "GET http://127.9.8.7:" + p + "/ HTTP/1.1\r\n\r\n",
        "GET http://0.0.0.0:" + p + "/ HTTP/1.1\r\n\r\n",
        "GET http://[::ffff:127.0.0.1]:" + p + "/ HTTP/1.1\r\n\r\n",
        "CONNECT [::1]:" + p + " HTTP/1.1\r\n\r\n", "CONNECT [::]:" + p + " HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request.substr(0, 60));
    auto client = Connect();
    client->Send(request);
    EXPECT_EQ(client->ReadAll(), forbidden);
    EXPECT_TRUE(client->Closed());
  }
  // The refused requests made no connection: only the clients' own were ever served.
  EXPECT_TRUE(WaitIdle());
  TScriptedOrigin other;
  other.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\nok"});
  auto client = Connect();
  client->Send("GET http://127.0.0.1:" + std::to_string(other.Port()) + "/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(client->ReadAll(), "HTTP/1.0 200 OK\r\n\r\nok");
}

TEST_F(ProxyTest, HelpNamesFiveCommandsAfterAStopAndARestart) {
  proxy_.SetActive(false);
  proxy_.SetActive(true);
  auto client = Connect();
  client->Send("help me\r\n");
  EXPECT_EQ(client->Read(HelpListing.size()), HelpListing);
  EXPECT_TRUE(client->StaysQuiet(50ms));
}

// Only an absolute http target with a host and a plain port is relayed: a path, a query that
// holds a URI, another scheme or a port in any other spelling gets 400 once the header block
// is read, and nothing reaches the origin named anywhere in it. A tunnel without a target or
// host is closed without an answer.
TEST_F(ProxyTest, RequestsWithoutAUsableTargetAreRefusedAfterTheirHeaders) {
  TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\n"});
  const std::string p = std::to_string(origin.Port());
  const std::string bad = "HTTP/1.0 400 Bad Request\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // request line, answer
      {"GET", bad},
      {"GET /relative/path HTTP/1.0", bad},
      {"POST /only/path HTTP/1.0", bad},
      {"GET /http://127.0.0.1:" + p + "/admin HTTP/1.1", bad},
      {"GET /login?next=http://127.0.0.1:" + p + "/x HTTP/1.1", bad},
      {"POST /submit?u=http://127.0.0.1:" + p + "/ HTTP/1.1", bad},
      {"GET https://127.0.0.1:" + p + "/account HTTP/1.1", bad},
      {"GET ftp://127.0.0.1:" + p + "/ HTTP/1.1", bad},
      {"GET file://127.0.0.1:" + p + "/etc/passwd HTTP/1.1", bad},
      {"GET http:/127.0.0.1:" + p + "/ HTTP/1.1", bad},
      {"GET xhttp://127.0.0.1:" + p + "/ HTTP/1.1", bad},
      {"GET http:///x HTTP/1.1", bad},
      {"GET http://:" + p + "/ HTTP/1.1", bad},
      {"GET http://user@/ HTTP/1.1", bad},
      {"GET http://127.0.0.1:/ HTTP/1.1", bad},
      {"GET http://127.0.0.1:-1/ HTTP/1.0", bad},
      {"GET http://127.0.0.1:0/ HTTP/1.0", bad},
      {"POST http://127.0.0.1:70000/ HTTP/1.0", bad},
      {"GET http://127.0.0.1:0x4856/ HTTP/1.0", bad},
      {"GET http://127.0.0.1:$4856/ HTTP/1.0", bad},
      {"GET http://127.0.0.1:+" + p + "/ HTTP/1.0", bad},
      {"GET http://127.0.0.1:0" + p + "/ HTTP/1.0", bad},
      {"GET http://127.0.0.1:" + p + ":" + p + "/ HTTP/1.0", bad},
      {"GET http://[::1/ HTTP/1.0", bad},
      {"GET http://[::1]x/ HTTP/1.0", bad},
      {"GET http://a[b]:" + p + "/ HTTP/1.0", bad},
      {"CONNECT 127.0.0.1:0 HTTP/1.0", bad},
      {"CONNECT 127.0.0.1:-11655 HTTP/1.0", bad},
      {"CONNECT 127.0.0.1:65536 HTTP/1.0", bad},
      {"CONNECT 127.0.0.1:4294967297 HTTP/1.0", bad},
      {"CONNECT 127.0.0.1:https HTTP/1.0", bad},
      {"CONNECT 127.0.0.1:0x" + p + " HTTP/1.0", bad},
      {"CONNECT 127.0.0.1: HTTP/1.0", bad},
      {"CONNECT", ""},
      {"CONNECT :443 HTTP/1.0", ""},
  };
  for (const auto& [line, answer] : cases) {
    SCOPED_TRACE(line);
    auto client = Connect();
    client->Send(line + "\r\nHost: a\r\n");
    // Still reading the header block: nothing happens before its empty line.
    EXPECT_TRUE(client->StaysQuiet(50ms));
    client->Send("\r\n");
    EXPECT_EQ(client->ReadAll(), answer);
    EXPECT_TRUE(client->Closed());
  }
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(origin.Accepted(), 0);
}

// ---- GET and POST relay

struct RelayCase {
  const char* name;
  std::string answer;    // what the origin sends
  bool keepOpen;         // the origin keeps its connection open after it
  std::string expected;  // what the client gets before the proxy closes
};

TEST_F(ProxyTest, AnswersAreRelayedByTheirLength) {
  const std::string badGateway = "HTTP/1.0 502 Bad Gateway\r\n\r\n";
  std::string manyLines = "HTTP/1.0 200 OK\r\n";
  for (int i = 0; i < 300; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
  std::string wideLines = "HTTP/1.0 200 OK\r\n";
  for (int i = 0; i < 5; ++i)
    wideLines += "X-" + std::to_string(i) + ": " + std::string(15000, 'v') + "\r\n";
  std::string interim16;
  for (int i = 0; i < 16; ++i)
    interim16 +=
        i % 2 ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.1 102 Processing\r\nX: y\r\n\r\n";
  const std::vector<RelayCase> cases = {
      {"a head of more than 256 lines", manyLines + "\r\nbody", false, badGateway},
      {"a head of more than 64 KiB", wideLines + "\r\nbody", false, badGateway},
      {"a folded line", "HTTP/1.0 200 OK\r\nX: a\r\n b\r\n\r\nbody", false, badGateway},
      {"a NUL in a line", std::string("HTTP/1.0 200 OK\r\nX: a") + '\0' + "b\r\n\r\nbody", false,
       badGateway},
      {"a coding beside a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\nbody", false,
       badGateway},
      {"lengths that differ",
       "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody", false, badGateway},
      {"a control character in the status line", "HTTP/1.0 200 O\x01K\r\n\r\nbody", false,
       badGateway},
      {"a line over 16 KiB: no answer",
       "HTTP/1.0 200 OK\r\nX: " + std::string(17000, 'v') + "\r\n\r\n", false, ""},
      {"length 5", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nEXTRA", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"no length: until close", "HTTP/1.0 200 OK\nX: a\n\nbody\nlines", false,
       "HTTP/1.0 200 OK\r\nX: a\r\n\r\nbody\nlines"},
      {"length not a number", "HTTP/1.0 200 OK\r\nContent-Length: many\r\n\r\nall of it", false,
       "HTTP/1.0 502 Bad Gateway\r\n\r\n"},
      {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -7\r\n\r\nall of it", false,
       "HTTP/1.0 502 Bad Gateway\r\n\r\n"},
      {"the same length twice",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", true,
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"a coding runs until the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
      {"304 kept open",
       "HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\nConnection: keep-alive\r\n\r\n", true,
       "HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\nConnection: keep-alive\r\n\r\n"},
      {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", true,
       "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"},
      {"dot line unescaped", "HTTP/1.0 200 OK\r\n..X: dots\r\nContent-Length: 1\r\n\r\n.", true,
       "HTTP/1.0 200 OK\r\n.X: dots\r\nContent-Length: 1\r\n\r\n."},
      {"16 interim answers, then the final one",
       interim16 + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"17 interim answers",
       interim16 + "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       true, badGateway},
      {"interim answers dropped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
       true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedOrigin origin;
    origin.SetScript({.answer = c.answer, .keepOpen = c.keepOpen});
    auto client = Connect();
    client->Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                 "/a/b.html?c=1#frag HTTP/1.1\r\nHost: x\nConnection: keep-alive\r\n\r\n");
    // A kept-open origin must not hold the client: the answer ends by its length or kind.
    EXPECT_EQ(client->ReadAll(5s), c.expected);
    EXPECT_TRUE(client->Closed());
    ASSERT_TRUE(origin.WaitRequests(1));
    EXPECT_EQ(origin.Requests()[0],
              "GET /a/b.html?c=1 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                  "\r\nConnection: keep-alive\r\n\r\n");
  }
}

// The origin is the target's host and port; the path and query go on byte for byte, without
// a fragment; the Host line names the target's authority as written, in place of the client's
// or where the client sent none.
TEST_F(ProxyTest, RequestTargetsChooseTheOriginThePathAndTheHostLine) {
  TScriptedOrigin v4;
  TScriptedOrigin v6(true);
  const std::string p4 = std::to_string(v4.Port());
  const std::string p6 = std::to_string(v6.Port());
  struct UriCase {
    std::string uri;
    std::string headers;  // the client's header lines
    TScriptedOrigin* origin;
    std::string forwarded;  // request line and header lines at the origin
  };
  const std::string host4 = "Host: 127.0.0.1:" + p4 + "\r\n";
  const std::vector<UriCase> cases = {
      {"http://127.0.0.1:" + p4, "Host: h\r\n", &v4, "GET / HTTP/1.0\r\n" + host4},
      {"http://127.0.0.1:" + p4 + "/", "", &v4, "GET / HTTP/1.0\r\n" + host4},
      {"http://127.0.0.1:" + p4 + "/dir/file.txt?q=1&r=2#part",
       "X: 1\r\nhost: intranet.example\r\n", &v4,
       "GET /dir/file.txt?q=1&r=2 HTTP/1.0\r\nX: 1\r\n" + host4},
      {"http://127.0.0.1:" + p4 + "/s?q=C:\\dir\\f.txt", "Host: h\r\nHost: i\r\n", &v4,
       "GET /s?q=C:\\dir\\f.txt HTTP/1.0\r\n" + host4},
      {"HTTP://127.0.0.1:" + p4 + "/a//b/../%2e%2F?x=http://elsewhere/", "Host: h\r\n", &v4,
       "GET /a//b/../%2e%2F?x=http://elsewhere/ HTTP/1.0\r\n" + host4},
      {"http://127.0.0.1:" + p4 + "?q=/p", "", &v4, "GET /?q=/p HTTP/1.0\r\n" + host4},
      {"http://user:pass@word@127.0.0.1:" + p4 + "/in", "Host: h\r\n", &v4,
       "GET /in HTTP/1.0\r\n" + host4},
      {"http://[::1]:" + p6 + "/six?x", "Host: h\r\n", &v6,
       "GET /six?x HTTP/1.0\r\nHost: [::1]:" + p6 + "\r\n"},
  };
  int seen4 = 0;
  int seen6 = 0;
  for (const UriCase& c : cases) {
    SCOPED_TRACE(c.uri);
    c.origin->SetScript({.answer = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"});
    auto client = Connect();
    client->Send("GET " + c.uri + " HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(client->ReadAll(), "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    const int index = c.origin == &v4 ? seen4++ : seen6++;
    ASSERT_TRUE(c.origin->WaitRequests(index + 1));
    EXPECT_EQ(c.origin->Requests()[static_cast<std::size_t>(index)], c.forwarded + "\r\n");
  }
}

// A target without a port goes to the default port of its scheme: 80 for a URI, 443 for
// CONNECT.
TEST_F(ProxyTest, TargetsWithoutAPortGoToTheDefaultPort) {
  struct DefaultPortCase {
    int port;
    std::string request;
    std::string atTarget;  // what the target receives (relays)
    std::string atClient;  // what the client receives first (tunnels)
  };
  const std::vector<DefaultPortCase> cases = {
      {80, "GET http://127.0.0.1/p HTTP/1.0\r\n\r\n", "GET /p HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
       ""},
      {443, "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "", TunnelAnswer},
  };
  int ran = 0;
  for (const DefaultPortCase& c : cases) {
    SCOPED_TRACE(c.request);
    TRawListener target(false, c.port);
    if (!target.Listening()) continue;  // the port is taken here
    ++ran;
    auto client = Connect();
    client->Send(c.request);
    const auto s = target.Accept();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Read(c.atTarget.size(), c.atTarget.empty() ? 0ms : 10s), c.atTarget);
    EXPECT_EQ(client->Read(c.atClient.size()), c.atClient);
  }
  if (ran == 0) GTEST_SKIP() << "ports 80 and 443 on loopback are taken here";
}

// A body goes on by the length it was announced with, or by what its chunks held; a request
// without either has none, whatever follows its head.
TEST_F(ProxyTest, AnnouncedBodiesAreForwardedByWhatArrivedWhateverTheirFraming) {
  struct BodyCase {
    const char* name;
    std::string method;
    std::string request;    // after the request line
    std::string forwarded;  // after the request line and the Host line
  };
  const std::vector<BodyCase> cases = {
      {"length 11", "POST", "Content-Length: 11\r\n\r\nhello world",
       "Content-Length: 11\r\n\r\nhello world"},
      {"no length", "POST", "X: h\n\nignored", "X: h\r\n\r\n"},
      {"length 0", "POST", "Content-Length: 0\r\n\r\nignored", "Content-Length: 0\r\n\r\n"},
      {"chunked, extensions and trailers dropped", "POST",
       "X: h\r\nTransfer-Encoding: chunked\r\nX-After: 1\r\n\r\n"
       "5\r\nhello\r\n6;name=value\r\n world\r\nA \r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n",
       "X: h\r\nContent-Length: 21\r\nX-After: 1\r\n\r\nhello world0123456789"},
      {"chunked wins over a length", "POST",
       "Content-Length: 3\r\nTransfer-Encoding: Chunked\r\nX: h\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "Content-Length: 2\r\nX: h\r\n\r\nab"},
      {"empty chunked body", "POST", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "Content-Length: 0\r\n\r\n"},
      {"a GET with a length", "GET", "Content-Length: 4\r\n\r\nq=42",
       "Content-Length: 4\r\n\r\nq=42"},
      {"a GET with chunks", "GET", "Transfer-Encoding: chunked\n\n3\nq=1\n0\n\n",
       "Content-Length: 3\r\n\r\nq=1"},
      {"the same length twice, forwarded once", "POST",
       "Content-Length: 2\r\nX: 1\r\nContent-Length: 2\r\n\r\nok",
       "Content-Length: 2\r\nX: 1\r\n\r\nok"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedOrigin origin;
    origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\ndone", .requestBodyBytes = -1});
    auto client = Connect();
    const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
    client->Send(c.method + " http://" + authority + "/b HTTP/1.1\r\n" + c.request);
    EXPECT_EQ(client->ReadAll(), "HTTP/1.0 200 OK\r\n\r\ndone");
    ASSERT_TRUE(origin.WaitRequests(1));
    EXPECT_EQ(origin.Requests()[0],
              c.method + " /b HTTP/1.0\r\nHost: " + authority + "\r\n" + c.forwarded);
  }
}

// Framing that this proxy and an origin server could read in two ways is refused before
// anything goes to the origin: a malformed head with 400, a length beyond 32 bits with 413, a
// coding other than chunked with 501.
TEST_F(ProxyTest, HeadsWithDoubtfulFramingAreRefusedWithoutContactingTheOrigin) {
  const std::string bad = "HTTP/1.0 400 Bad Request\r\n\r\n";
  const std::string tooLarge = "HTTP/1.0 413 Payload Too Large\r\n\r\n";
  const std::string notImplemented = "HTTP/1.0 501 Not Implemented\r\n\r\n";
  struct RefusedCase {
    const char* name;
    std::string requestLine;  // without its line end; the origin's authority follows "http://"
    std::string rest;         // the header block and what follows it
    std::string answer;
  };
  const std::string post = "POST http://@/ HTTP/1.1";
  const std::vector<RefusedCase> cases = {
      {"another coding", post, "Transfer-Encoding: gzip\r\n\r\nabc", notImplemented},
      {"another coding before chunked", post, "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       notImplemented},
      {"chunked twice", post,
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", notImplemented},
      {"a coding that is no token", post, "Transfer-Encoding: chunk@d\r\n\r\n0\r\n\r\n", bad},
      {"an empty coding", post, "Transfer-Encoding: \r\n\r\n0\r\n\r\n", bad},
      {"a folded coding", post, "Transfer-Encoding:\r\n  chunked\r\n\r\n0\r\n\r\n", bad},
      {"a folded line", post, "X-A: 1\r\n\tmore\r\nContent-Length: 1\r\n\r\na", bad},
      {"blank before the colon", post, "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", bad},
      {"an empty name", post, ": v\r\n\r\n", bad},
      {"no colon", post, "just words\r\n\r\n", bad},
      {"a byte above 0x7E in a name", post, "X-\xE9: v\r\n\r\n", bad},
      {"a NUL in a value", post, std::string("X-A: a") + '\0' + "b\r\n\r\n", bad},
      {"a bare CR in a value", post, "X-A: a\rb\r\n\r\n", bad},
      {"lengths that differ", post, "Content-Length: 3\r\nContent-Length: 30\r\n\r\nabc", bad},
      {"a length in hexadecimal", post, "Content-Length: 0x1A\r\n\r\nabc", bad},
      {"a length with a sign", post, "Content-Length: +26\r\n\r\nabc", bad},
      {"a length with a dollar", post, "Content-Length: $1A\r\n\r\nabc", bad},
      {"a length list", post, "Content-Length: 1000,1000\r\n\r\nabc", bad},
      {"a length with a blank inside", post, "Content-Length: 1 0\r\n\r\nabc", bad},
      {"a negative length", post, "Content-Length: -3\r\n\r\nabc", bad},
      {"a length beyond 32 bits", post, "Content-Length: 2147483648\r\n\r\nabc", tooLarge},
      {"a length beyond 64 bits", post, "Content-Length: 99999999999999999999999\r\n\r\nabc",
       tooLarge},
      {"a request line with two blanks", "POST  http://@/ HTTP/1.1", "\r\n", bad},
      {"a request line with a blank at its end", "POST http://@/ HTTP/1.1 ", "\r\n", bad},
      {"a request line with a tab", "POST http://@/\tx HTTP/1.1", "\r\n", bad},
      {"a request line with a bare CR", "POST http://@/ HTTP/1.1\r\r", "\r\n", bad},
      {"size not hexadecimal", post, "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       bad},
      {"size missing", post, "Transfer-Encoding: chunked\r\n\r\n;x\r\n", bad},
      {"size prefixed", post, "Transfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n", bad},
      {"data longer than its size", post,
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", bad},
      {"a stray byte after the data", post,
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX\n0\r\n\r\n", bad},
      {"size beyond any body", post, "Transfer-Encoding: chunked\r\n\r\n80000000\r\nabc", tooLarge},
      {"sizes adding up beyond any body", post,
       "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n7fffffff\r\nabc", tooLarge},
      {"a GET with a bad length", "GET http://@/ HTTP/1.1", "Content-Length: 0x10\r\n\r\n", bad},
      {"a CONNECT with a bad line", "CONNECT @ HTTP/1.1", "X A: 1\r\n\r\n", bad},
  };
  TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\n"});
  const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.requestLine;
    line.replace(line.find('@'), 1, authority);
    auto client = Connect();
    client->Send(line + "\r\n" + c.rest);
    EXPECT_EQ(client->ReadAll(), c.answer);
    EXPECT_TRUE(client->Closed());
  }
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(origin.Accepted(), 0);
}

TEST_F(ProxyTest, AClientExpectingContinueGetsItBeforeItSendsItsBody) {
  TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\nstored", .requestBodyBytes = -1});
  auto client = Connect();
  const std::string head = "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  client->Send("POST http://127.0.0.1:" + std::to_string(origin.Port()) + "/up HTTP/1.1\r\n" +
               head);
  const std::string proceed = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(client->Read(proceed.size()), proceed);
  client->Send("12345");
  EXPECT_EQ(client->ReadAll(), "HTTP/1.0 200 OK\r\n\r\nstored");
  ASSERT_TRUE(origin.WaitRequests(1));
  EXPECT_EQ(origin.Requests()[0], "POST /up HTTP/1.0\r\nHost: 127.0.0.1:" +
                                      std::to_string(origin.Port()) + "\r\n" + head + "12345");

  // No leave is given where no one waits for it: a client of HTTP/1.0, or no body.
  for (const std::string request :
       {"POST /up HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
        "GET /up HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"}) {
    SCOPED_TRACE(request);
    TScriptedOrigin plain;
    plain.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\nstored", .requestBodyBytes = -1});
    auto other = Connect();
    const std::size_t space = request.find(' ');
    other->Send(request.substr(0, space + 1) + "http://127.0.0.1:" + std::to_string(plain.Port()) +
                request.substr(space + 1));
    EXPECT_EQ(other->ReadAll(), "HTTP/1.0 200 OK\r\n\r\nstored");
  }
}

// One client connection carries one relayed request: whatever follows it in the same send,
// or in a body no length counts, never reaches an origin server.
TEST_F(ProxyTest, NothingAfterTheRelayedRequestReachesAnOrigin) {
  TScriptedOrigin origin;
  origin.SetScript(
      {.answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", .requestBodyBytes = 0});
  const std::string uri = "http://127.0.0.1:" + std::to_string(origin.Port());
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // sent, answer
      {"GET " + uri + "/one HTTP/1.1\r\n\r\nPOST " + uri +
           "/two HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
       ok},
      {"HEAD " + uri + "/ HTTP/1.0\r\n\r\nGET " + uri + "/three HTTP/1.0\r\n\r\n", "200 Ok\r\n"},
      {"POST " + uri + "/four HTTP/1.1\r\nHost: h\r\n\r\nGET " + uri + "/smuggled HTTP/1.1\r\n\r\n",
       ok},
      {"GET " + uri + "/last HTTP/1.0\r\n\r\n", ok},
  };
  for (const auto& [sent, answer] : cases) {
    SCOPED_TRACE(sent);
    auto client = Connect();
    client->Send(sent);
    EXPECT_EQ(client->ReadAll(), answer);
    EXPECT_TRUE(client->Closed());
    // Every worker has ended: nothing more can go out for this client.
    ASSERT_TRUE(WaitIdle());
  }
  // The origin serves its connections in the order they came, the last request last: once it
  // is recorded, so is everything sent before it.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const std::vector<std::string> requests = origin.Requests();
        return !requests.empty() && requests.back().starts_with("GET /last ");
      },
      10s));
  std::vector<std::string> lines;
  for (const std::string& request : origin.Requests())
    lines.push_back(request.substr(0, request.find('\r')));
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /one HTTP/1.0", "POST /four HTTP/1.0",
                                             "GET /last HTTP/1.0"}));
}

// A body larger than the proxy keeps in memory waits in its temporary file and arrives as
// whole as a small one, by its length or decoded from chunks. Without a temporary folder the
// bodies that need the file are refused with 503 and reach nobody; the others still go.
TEST_F(ProxyTest, LargePostBodiesArriveWholeFromMemoryAndFromTheFile) {
  constexpr std::int64_t threshold = 64 * 1024;
  proxy_.SetBodySpoolThreshold(threshold);
  struct BodyCase {
    const char* name;
    std::size_t size;
    bool chunked;
    bool inFile;
  };
  const std::vector<BodyCase> cases = {
      {"below the threshold", threshold - 1, false, false},
      {"at the threshold", threshold, false, false},
      {"over it by a byte", threshold + 1, false, true},
      {"several times over it", 300000, false, true},
      {"chunks over it", 300000, true, true},
  };
  TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\n"});
  int relayed = 0;
  for (std::size_t n = 0; n < 2 * cases.size(); ++n) {
    const BodyCase& c = cases[n % cases.size()];
    const bool withFolder = n < cases.size();
    SCOPED_TRACE(std::string(c.name) + (withFolder ? "" : ", no temporary folder"));
    testing::TTemporaryFolderScope folder(withFolder);
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = PatternByte(static_cast<std::int64_t>(i + n));
    std::string sent = body;
    if (c.chunked) {
      sent.clear();
      for (std::size_t at = 0; at < body.size(); at += 7000) {
        const std::string piece = body.substr(at, 7000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        sent += std::string(size) + "\r\n" + piece + "\r\n";
      }
      sent += "0\r\n\r\n";
    }
    const std::string framing = c.chunked
                                    ? "Transfer-Encoding: chunked\r\n\r\n"
                                    : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto client = Connect();
    client->Send("POST http://127.0.0.1:" + std::to_string(origin.Port()) + "/up HTTP/1.1\r\n" +
                 framing + sent);
    if (c.inFile && !withFolder) {
      EXPECT_EQ(client->ReadAll(), "HTTP/1.0 503 Service Unavailable\r\n\r\n");
      EXPECT_TRUE(client->Closed());
      continue;
    }
    EXPECT_EQ(client->ReadAll(), "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(origin.WaitRequests(++relayed));
    EXPECT_TRUE(origin.Requests()[relayed - 1] ==
                "POST /up HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(origin.Accepted(), relayed);
}

// A body that would leave the temporary folder's file system short of space is refused with
// 503 before anything goes to the origin; one that stays in memory is not affected. Memory
// taken for bodies is given back when their relays end.
TEST_F(ProxyTest, ABodyThatWouldFillTheTemporaryFolderIsRefused) {
  constexpr std::int64_t threshold = 64 * 1024;
  proxy_.SetBodySpoolThreshold(threshold);
  // More than any file system here has.
  proxy_.SetBodySpoolDiskReserve(std::int64_t{1} << 62);
  TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\n"});
  const std::string uri = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/up";
  const std::string big(threshold + 1, 'b');
  char size[16];
  std::snprintf(size, sizeof size, "%zx", big.size());
  const std::string unavailable = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // request, answer
      {"POST " + uri + " HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
           big,
       unavailable},
      {"POST " + uri + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + big +
           "\r\n0\r\n\r\n",
       unavailable},
      {"POST " + uri + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nsmall", "HTTP/1.0 200 OK\r\n\r\n"},
  };
  for (const auto& [request, answer] : cases) {
    SCOPED_TRACE(request.substr(0, 60));
    auto client = Connect();
    client->Send(request);
    EXPECT_EQ(client->ReadAll(), answer);
    EXPECT_TRUE(client->Closed());
  }
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(origin.Accepted(), 1);
  EXPECT_EQ(proxy_.BodyMemoryHeld(), 0);
}

// An origin that cannot be reached, and one whose answer breaks off, are among the faulty
// origins of the reliability suite (ProxyHostileTest).

// A tunnel whose target cannot be reached ends before its answer: the client is closed
// without one, and its worker ends.
TEST_F(ProxyTest, ATunnelToATargetThatCannotBeReachedClosesWithoutAnAnswer) {
  const int refusedPort = testing::UnusedLoopbackPort();
  for (const std::string& target :
       {"127.0.0.1:" + std::to_string(refusedPort), std::string("no-such-host.invalid:443")}) {
    SCOPED_TRACE(target);
    auto client = Connect();
    client->Send("CONNECT " + target + " HTTP/1.1\r\nHost: t\r\n\r\nearly bytes");
    EXPECT_EQ(client->ReadAll(), "");
    EXPECT_TRUE(client->Closed());
    EXPECT_TRUE(WaitIdle());
  }
}

// A client that ends its sending once its request is out still gets the whole answer, also
// from an origin that keeps it waiting.
TEST_F(ProxyTest, AClientThatEndsItsSendingAfterItsRequestGetsTheAnswer) {
  TScriptedOrigin origin;
  origin.SetScript(
      {.answer = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nanswer", .pauseMs = 1500});
  auto client = Connect();
  client->Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.0\r\n\r\n");
  client->ShutdownSend();
  EXPECT_EQ(client->ReadAll(), "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nanswer");
  EXPECT_TRUE(client->Closed());
  EXPECT_FALSE(client->EndedByReset());
}

#ifndef _WIN32  // reads and resets the peak memory through /proc
// With no document handler the body streams through: a body far larger than any buffer
// arrives whole and in order while the process's peak memory stays far below its size.
std::int64_t PeakMemoryKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST_F(ProxyTest, AHugeBodyWithoutLengthStreamsWithBoundedMemory) {
  constexpr std::int64_t BodySize = 200LL * 1024 * 1024;
  TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n",
                    .generatedBody = BodySize});
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak to the current size
  const std::int64_t before = PeakMemoryKiB();
  auto client = Connect();
  client->Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/big HTTP/1.0\r\n\r\n");
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  ASSERT_EQ(client->Read(head.size()), head);
  // Read into buffers made before the transfer: only the proxy may take memory meanwhile.
  std::vector<char> piece(1 << 20);
  std::vector<char> expected(1 << 20);
  std::int64_t received = 0;
  bool intact = true;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (received < BodySize && std::chrono::steady_clock::now() < deadline) {
    const std::size_t count = client->ReadInto(piece.data(), piece.size(), 30s);
    if (count == 0) break;
    for (std::size_t i = 0; i < count; ++i)
      expected[i] = PatternByte(received + static_cast<std::int64_t>(i));
    intact = intact && std::memcmp(piece.data(), expected.data(), count) == 0;
    received += static_cast<std::int64_t>(count);
  }
  EXPECT_EQ(received, BodySize);
  EXPECT_TRUE(intact);
  EXPECT_EQ(client->ReadAll(), "");
  EXPECT_TRUE(client->Closed());
  const std::int64_t grown = PeakMemoryKiB() - before;
  if (before > 0) {
    EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KiB";
  }
}
#endif

// A document handler sees the whole body before anything of the answer goes out; the head
// that follows announces what the handler left, never the origin's length for another body.
TEST_F(ProxyTest, ADocumentHandlerSeesTheWholeBodyAndTheHeadFollowsWhatItLeaves) {
  enum class TAction { aReplace, aDrop, aKeep, aThrow };
  struct DocumentCase {
    const char* name;
    std::string answer;  // what the origin sends before it closes
    TAction action;      // aReplace puts "XYZ" in place of the body
    std::string seen;    // the body the handler sees
    std::string expected;
  };
  const std::vector<DocumentCase> cases = {
      {"replaced", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\nX: 1\r\n\r\nabcdef", TAction::aReplace,
       "abcdef", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nX: 1\r\n\r\nXYZ"},
      {"dropped", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", TAction::aDrop, "abcdef",
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"kept", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", TAction::aKeep, "abcdef",
       "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabcdef"},
      {"until the close, replaced", "HTTP/1.0 200 OK\r\nX: 1\r\n\r\nall of it", TAction::aReplace,
       "all of it", "HTTP/1.0 200 OK\r\nX: 1\r\nContent-Length: 3\r\n\r\nXYZ"},
      {"until the close, kept", "HTTP/1.0 200 OK\r\n\r\nall of it", TAction::aKeep, "all of it",
       "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nall of it"},
      {"a transfer coding keeps its head",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", TAction::aKeep,
       "2\r\nok\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
      {"204 gets no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n",
       TAction::aReplace, "", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"},
      {"304 gets no body", "HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n", TAction::aReplace,
       "", "HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n"},
      {"the handler throws: no answer", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabcdef",
       TAction::aThrow, "abcdef", ""},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedOrigin origin;
    origin.SetScript({.answer = c.answer});
    // Written by the worker, read here: under a lock, as the socket between them is no
    // ordering the thread checker knows.
    std::mutex seenLock;
    std::string seenDocument;
    std::string seenBody;
    std::string seenStatus;
    proxy_.SetOnHTTPDocument([&](TNetHTTPProxyServer&, const std::string& document,
                                 std::unique_ptr<TStream>& stream, const TNetHeaderList& headers) {
      std::lock_guard guard(seenLock);
      seenDocument = document;
      seenBody = static_cast<TMemoryStream&>(*stream).ToString();
      seenStatus = headers[0];
      if (c.action == TAction::aThrow) throw std::runtime_error("handler failed");
      if (c.action == TAction::aDrop) stream.reset();
      if (c.action != TAction::aReplace) return;
      auto replacement = std::make_unique<TMemoryStream>();
      replacement->Write("XYZ", 3);
      stream = std::move(replacement);
    });
    auto client = Connect();
    client->Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                 "/d/e?f=g#h HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client->ReadAll(), c.expected);
    EXPECT_TRUE(client->Closed());
    EXPECT_FALSE(client->EndedByReset());
    std::lock_guard guard(seenLock);
    EXPECT_EQ(seenDocument, "/d/e?f=g");
    EXPECT_EQ(seenBody, c.seen);
    EXPECT_EQ(seenStatus, c.answer.substr(0, c.answer.find('\r')));
    EXPECT_TRUE(WaitIdle());
  }
  proxy_.SetOnHTTPDocument(nullptr);
}

TEST_F(ProxyTest, TheDocumentHandlerMayComeAndGoWhileRelaysRun) {
  TScriptedOrigin origin;
  std::string body(100000, 'q');
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\n" + body});
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::thread toggler([&] {
    while (!done) {
      proxy_.SetOnHTTPDocument([&](TNetHTTPProxyServer&, const std::string&,
                                   std::unique_ptr<TStream>&, const TNetHeaderList&) { ++calls; });
      std::this_thread::yield();
      proxy_.SetOnHTTPDocument(nullptr);
      std::this_thread::yield();
    }
  });
  // A relay that met the handler announces the length it collected; one that did not streams
  // the answer as the origin framed it. Relays go on until both kinds were seen (bounded).
  const std::string streamed = "HTTP/1.0 200 OK\r\n\r\n" + body;
  const std::string collected = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + body;
  int withHandler = 0;
  int without = 0;
  for (int i = 0; i < 500 && (i < 20 || withHandler == 0 || without == 0); ++i) {
    auto client = Connect();
    client->Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.0\r\n\r\n");
    const std::string got = client->ReadAll();
    EXPECT_TRUE(got == streamed || got == collected) << got.size() << " bytes";
    (got == collected ? withHandler : without) += 1;
  }
  done = true;
  toggler.join();
  EXPECT_GT(withHandler, 0) << "no relay met the handler";
  EXPECT_GT(without, 0) << "no relay ran without the handler";
  // Each relay that collected the body called the handler it copied.
  EXPECT_EQ(calls.load(), withHandler);
}

// ---- Origin silence and stop

TEST_F(ProxyTest, ASilentOriginFailsTheRelayAfterTheSilenceLimit) {
  for (bool inBody : {false, true}) {
    SCOPED_TRACE(inBody ? "silent inside the body" : "silent before the answer");
    // Inside the body, the start of the answer must come before the limit: long enough for
    // the origin's thread to send it on a busy machine.
    proxy_.SetOriginSilenceLimit(inBody ? 5000 : 300);
    TScriptedOrigin origin;
    if (inBody) {
      origin.SetScript(
          {.answer = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nabc", .keepOpen = true});
    } else {
      origin.SetScript({.answer = {}, .silent = true});
    }
    auto client = Connect();
    client->Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.0\r\n\r\n");
    const std::string got = client->ReadAll(10s);
    EXPECT_TRUE(client->Closed());
    EXPECT_EQ(got, inBody ? "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nabc" : "");
    // A cut answer ends in a reset; no answer at all, in the orderly close.
    EXPECT_EQ(client->EndedByReset(), inBody && !testing::RunningUnderWine());
  }
}

// A client that keeps its worker waiting (a head that never completes, a body that stops, an
// answer it does not read) holds it only for the limit of that wait. Each case makes only its
// own limit short, so that a wait governed by another limit shows.
TEST_F(ProxyTest, ClientsThatStallAreReleasedAfterTheirLimit) {
  TScriptedOrigin origin;
  // Far more than the buffers between the proxy and a client that reads nothing.
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\n", .generatedBody = std::int64_t{1} << 30});
  const std::string uri = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
  using TSetLimit = void (TNetHTTPProxyServer::*)(std::int32_t) noexcept;
  struct StallCase {
    const char* name;
    std::string sent;
    TSetLimit limit;
  };
  const std::vector<StallCase> cases = {
      {"a head that never completes", "GET " + uri + " HTTP/1.0\r\nHost: h",
       &TNetHTTPProxyServer::SetHeadTimeLimit},
      {"a body that stops", "POST " + uri + " HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc",
       &TNetHTTPProxyServer::SetBodyIdleLimit},
      {"an answer it does not read", "GET " + uri + " HTTP/1.0\r\n\r\n",
       &TNetHTTPProxyServer::SetSendStallLimit},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Longer than the wait for the worker to end below.
    for (const TSetLimit each :
         {&TNetHTTPProxyServer::SetHeadTimeLimit, &TNetHTTPProxyServer::SetBodyIdleLimit,
          &TNetHTTPProxyServer::SetSendStallLimit}) {
      (proxy_.*each)(60000);
    }
    (proxy_.*c.limit)(300);
    auto client = Connect();
    client->Send(c.sent);
    ASSERT_TRUE(testing::WaitUntil([this] { return proxy_.LiveContexts()->Count() == 1; }, 10s));
    EXPECT_TRUE(WaitIdle()) << "the worker still waits on its client";
  }
  // Only the last case reached the origin.
  EXPECT_EQ(origin.Accepted(), 1);
}

// A chunked body's trailer section is a head: it must be complete within the head's time limit
// of the last chunk's line, however its bytes trickle in below the body's pause limit.
TEST_F(ProxyTest, ATrailerThatTricklesEndsTheRequestAtTheHeadLimit) {
  proxy_.SetHeadTimeLimit(400);
  proxy_.SetBodyIdleLimit(5000);
  TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\n"});
  auto client = Connect();
  client->Send("POST http://127.0.0.1:" + std::to_string(origin.Port()) +
               "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: ");
  // One byte every 50 ms, for at most 10 s: the proxy must close first.
  const auto started = std::chrono::steady_clock::now();
  bool refused = false;
  while (std::chrono::steady_clock::now() - started < 10s) {
    if (!client->Send("t") || client->Read(1, 50ms) != "" || client->Closed()) {
      refused = true;
      break;
    }
  }
  EXPECT_TRUE(refused) << "the trailer was still read after 10 s";
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(origin.Accepted(), 0);
}

// Each head of an origin's answer must be complete within the head's time limit of its first
// byte: an origin that trickles one (interim or final) gets the client a 502 and both
// connections closed. The time before a head begins is the origin's own, under its silence
// limit only.
TEST_F(ProxyTest, AnOriginAnswerHeadThatTricklesGetsABadGateway) {
  proxy_.SetHeadTimeLimit(400);
  proxy_.SetOriginSilenceLimit(10000);
  struct TrickleCase {
    const char* name;
    int pauseMs;           // before the first byte
    std::string complete;  // sent at once after the pause
    std::string trickled;  // then a byte every 50 ms (the last one repeated until the close)
    std::string expected;
  };
  const std::string badGateway = "HTTP/1.0 502 Bad Gateway\r\n\r\n";
  const std::vector<TrickleCase> cases = {
      {"a final head", 0, "",
       "HTTP/1.0 200 OK\r\nX: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       badGateway},
      {"an interim head", 0, "",
       "HTTP/1.1 102 Processing\r\nX: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", badGateway},
      {"a final head after an interim one", 0, "HTTP/1.1 100 Continue\r\n\r\n",
       "HTTP/1.0 200 OK\r\nX: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       badGateway},
      {"a whole head after a long pause", 900, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const TrickleCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRawListener origin;
    std::atomic<bool> originClosed{false};
    std::thread serve([&] {
      const auto s = origin.Accept();
      if (!s) return;
      s->Read(1, 10s);
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      s->Send(c.complete);
      const auto started = std::chrono::steady_clock::now();
      for (std::size_t i = 0;
           !c.trickled.empty() && std::chrono::steady_clock::now() - started < 10s; ++i) {
        if (!s->Send(c.trickled.substr(std::min(i, c.trickled.size() - 1), 1), 1s)) break;
        // The proxy's close ends the wait at once.
        s->Read(1, 50ms);
        if (s->Closed()) break;
      }
      originClosed = s->Closed();
    });
    auto client = Connect();
    client->Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client->ReadAll(), c.expected);
    EXPECT_TRUE(client->Closed());
    serve.join();
    if (!c.trickled.empty()) {
      EXPECT_TRUE(originClosed.load()) << "the origin connection was kept";
    }
    EXPECT_TRUE(WaitIdle());
  }
}

TEST_F(ProxyTest, AnOriginPausingBelowTheLimitIsWaitedFor) {
  // Far above the pause: the origin's thread may wake late from it on a busy machine.
  proxy_.SetOriginSilenceLimit(10000);
  TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\n\r\nslow body", .pauseMs = 200});
  auto client = Connect();
  client->Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(client->ReadAll(), "HTTP/1.0 200 OK\r\n\r\nslow body");
}

TEST_F(ProxyTest, StoppingClosesRelaysAndTunnelsWaitingOnSilentPeers) {
  TScriptedOrigin silent;
  silent.SetScript({.answer = {}, .silent = true});
  TRawListener target;
  auto relayClient = Connect();
  relayClient->Send("GET http://127.0.0.1:" + std::to_string(silent.Port()) + "/ HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(silent.WaitRequests(1));
  TTunnel tunnel = testing::OpenTunnel(ProxyPort(), target);
  ASSERT_TRUE(tunnel.Target);
  EXPECT_EQ(tunnel.Answer, TunnelAnswer);
  auto& tunnelClient = tunnel.Client;

  // The silent peers never end by themselves: only the stop can end their relay and tunnel.
  EXPECT_TRUE(StopWithin(30s));
  EXPECT_EQ(relayClient->ReadAll(), "");
  EXPECT_TRUE(relayClient->Closed());
  EXPECT_EQ(tunnelClient->ReadAll(), "");
  EXPECT_TRUE(tunnelClient->Closed());
  tunnel.Target->Read(1);
  EXPECT_TRUE(tunnel.Target->Closed());
}

// ---- CONNECT tunnel

TEST_F(ProxyTest, ConnectAnswersWithItsStatusLineAndRelaysBothWays) {
  TRawListener target;
  TTunnel tunnel = testing::OpenTunnel(ProxyPort(), target,
                                       "Host: t\r\nProxy-Connection: keep-alive\r\n", "early");
  ASSERT_TRUE(tunnel.Target);
  EXPECT_EQ(tunnel.Answer, TunnelAnswer);
  auto& client = tunnel.Client;
  auto& s = tunnel.Target;
  EXPECT_EQ(s->Read(5), "early");
  for (int round = 0; round < 20; ++round) {
    const std::string up = "up " + std::to_string(round);
    const std::string down =
        "down " + std::to_string(round) + std::string(static_cast<std::size_t>(round) * 1000, '.');
    client->Send(up);
    EXPECT_EQ(s->Read(up.size()), up);
    s->Send(down);
    EXPECT_EQ(client->Read(down.size()), down);
  }
  s->Close();
  EXPECT_EQ(client->ReadAll(), "");
  EXPECT_TRUE(client->Closed());
}

TEST_F(ProxyTest, ABracketedIPv6TargetIsReached) {
  TRawListener target(true);
  ASSERT_TRUE(target.Listening());
  TTunnel tunnel = testing::OpenTunnel(ProxyPort(), target);
  ASSERT_TRUE(tunnel.Target);
  EXPECT_EQ(tunnel.Answer, TunnelAnswer);
  tunnel.Client->Send("six");
  EXPECT_EQ(tunnel.Target->Read(3), "six");
}

TEST_F(ProxyTest, LastBytesBeforeACloseAreForwardedFromEitherSide) {
  for (bool targetCloses : {true, false}) {
    SCOPED_TRACE(targetCloses ? "target closes" : "client closes");
    TRawListener target;
    TTunnel tunnel = testing::OpenTunnel(ProxyPort(), target);
    ASSERT_TRUE(tunnel.Target);
    ASSERT_EQ(tunnel.Answer, TunnelAnswer);
    auto& client = tunnel.Client;
    auto& s = tunnel.Target;
    const std::string last(100000, 'z');
    if (targetCloses) {
      s->Send(last + "END");
      s->Close();
      EXPECT_TRUE(client->ReadAll() == last + "END");
      EXPECT_TRUE(client->Closed());
    } else {
      client->Send(last + "END");
      client->ShutdownSend();
      EXPECT_TRUE(s->Read(last.size() + 10) == last + "END");
      EXPECT_TRUE(s->Closed());
    }
  }
}

TEST_F(ProxyTest, ATunnelCarriesABulkTransferWhileTheOtherSideIsQuiet) {
  constexpr std::size_t Total = 64 * 1024 * 1024;
  TRawListener target;
  TTunnel tunnel = testing::OpenTunnel(ProxyPort(), target);
  ASSERT_TRUE(tunnel.Target);
  ASSERT_EQ(tunnel.Answer, TunnelAnswer);
  auto& client = tunnel.Client;
  std::thread sender([&s = *tunnel.Target] {
    const std::string piece(1 << 20, 'b');
    for (std::size_t sent = 0; sent < Total; sent += piece.size()) {
      if (!s.Send(piece)) break;
    }
  });
  // The tunnel must not wait out its read timeout on the quiet side for any piece: it waits
  // only when both sides are quiet, which a sender that keeps the buffers full rarely is.
  const std::int64_t idleBefore = proxy_.TunnelIdleWaits();
  std::size_t received = 0;
  while (received < Total) {
    const std::string piece = client->Read(std::min<std::size_t>(1 << 20, Total - received), 60s);
    if (piece.empty()) break;
    received += piece.size();
  }
  sender.join();
  EXPECT_EQ(received, Total);
  // 64 MiB are at least 256 pieces of the largest relay buffer: a wait per piece is far above
  // the few pauses of a busy machine allowed here.
  const std::int64_t idle = proxy_.TunnelIdleWaits() - idleBefore;
  EXPECT_LE(idle, 16) << idle << " waits with nothing to forward";
  RecordProperty("tunnel_64MiB_idle_waits", static_cast<int>(idle));
}

}  // namespace
}  // namespace quenstral
