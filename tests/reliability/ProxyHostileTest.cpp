// Not on Windows: needs the Linux-only reliability fixtures (/proc, setrlimit, fork).
// Threaded suite.
// The HTTP proxy against hostile clients and faulty origin servers, over loopback: over-long
// lines, huge header blocks, lying lengths, slow and vanishing clients, garbage; origins that
// refuse, do not exist, stay silent, reset, close early or never stop. In every case the
// client gets exact bytes or a closed connection, the worker ends, memory stays bounded by
// what peers actually sent, and a tunnel opened before it all still works afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "proxy/NetHTTPProxyServer.h"
#include "tests/support/ConcurrentOrigin.h"
#include "tests/support/Loopback.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/Reliability.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::GetRequest;
using testing::ReportResult;
using testing::TByteStream;
using testing::TConcurrentOrigin;
using testing::TRawClient;
using testing::TRawListener;

using testing::SmallAnswer;
using testing::TTunnel;
using testing::TunnelAnswer;

// Sends the stream of the seed with no length until the peer goes away.
void EndlessAnswer(TRawClient& peer, const std::string&) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  if (!peer.Send(head)) return;
  TByteStream stream(7);
  std::vector<char> piece(1 << 16);
  for (;;) {
    stream.Fill(piece.data(), piece.size());
    if (!peer.Send(std::string_view(piece.data(), piece.size()))) return;
  }
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tunnel that must outlive everything the case does to the proxy.
    witness_ = testing::OpenTunnel(proxy_.Port(), witnessTarget_);
    ASSERT_TRUE(witness_.Target);
    ASSERT_EQ(witness_.Answer, TunnelAnswer);
    ASSERT_TRUE(testing::WaitUntil([&] { return proxy_.LiveConnections() == 1; }));
    ASSERT_TRUE(proxy_.WaitSettled());
    baselineThreads_ = testing::LiveThreadCount();
  }

  void TearDown() override {
    // The witness tunnel still carries bytes both ways.
    witness_.Client->Send("ping");
    EXPECT_EQ(witness_.Target->Read(4), "ping");
    witness_.Target->Send("pong");
    EXPECT_EQ(witness_.Client->Read(4), "pong");
    witness_.Target->Close();
    EXPECT_TRUE(witness_.Client->WaitClosed());
  }

  // Every worker but the witness's has ended, and their threads are gone (each origin still
  // alive keeps its accepting thread).
  void ExpectWorkersEnded(int originsAlive = 0) {
    EXPECT_TRUE(testing::WaitUntil([&] { return proxy_.LiveConnections() == 1; }, 10s))
        << proxy_.LiveConnections() << " connections left";
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return testing::LiveThreadCount() <= baselineThreads_ + originsAlive; }, 10s))
        << testing::LiveThreadCount() << " threads, " << baselineThreads_
        << " before: " << testing::ThreadNames();
  }

  // A well-formed request is served as ever.
  void ExpectServed() {
    TConcurrentOrigin origin(SmallAnswer);
    TRawClient client(proxy_.Port());
    client.Send(GetRequest(origin.Authority(), "/check"));
    EXPECT_EQ(client.ReadAll(), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(client.Closed());
  }

  testing::TProxyUnderTest proxy_;
  TRawListener witnessTarget_;
  TTunnel witness_;
  int baselineThreads_ = 0;
};

// ---- Hostile clients

TEST_F(HostileTest, OverLongLinesCloseTheConnectionAndReachNoOrigin) {
  TConcurrentOrigin origin(SmallAnswer);
  const std::string longText(20000, 'a');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"request line", "GET http://" + origin.Authority() + "/" + longText + " HTTP/1.0\r\n\r\n"},
      {"unknown line", longText + "\r\n"},
      {"header line",
       "GET http://" + origin.Authority() + "/ HTTP/1.0\r\nX-Long: " + longText + "\r\n\r\n"},
      {"no line end in a megabyte", std::string(1 << 20, 'g')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = testing::ResidentKiB();
    TRawClient client(proxy_.Port());
    client.Send(c.bytes, 10s);
    EXPECT_EQ(client.ReadAll(), "");
    EXPECT_TRUE(client.Closed());
    EXPECT_LT(testing::ResidentKiB() - before, 64 * 1024);
  }
  EXPECT_EQ(origin.Accepted(), 0);
  ExpectWorkersEnded(1);
  ExpectServed();
}

// A request head of exactly bytes bytes in exactly lines lines (the request line and the
// empty line included), its header lines as even as the sizes allow.
std::string HeadOfSize(const std::string& requestLine, int bytes, int lines) {
  const int headerLines = lines - 2;
  int left = bytes - static_cast<int>(requestLine.size()) - 2;
  std::string head = requestLine;
  for (int i = 0; i < headerLines; ++i) {
    const std::string name = "X-" + std::to_string(i) + ": ";
    const int size = left / (headerLines - i);
    head += name + std::string(static_cast<std::size_t>(size) - name.size() - 2, 'v') + "\r\n";
    left -= size;
  }
  return head + "\r\n";
}

TEST_F(HostileTest, HeadsAreRelayedUpToTheirLimitsAndRefusedBeyond) {
  std::string received;
  testing::TSignal got;
  TConcurrentOrigin origin([&](TRawClient& peer, const std::string& head) {
    received = head;
    got.Set();
    SmallAnswer(peer, head);
  });
  const std::string requestLine = "GET http://" + origin.Authority() + "/many HTTP/1.0\r\n";
  const std::string tooLarge = "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n";
  struct Case {
    const char* name;
    int bytes;
    int lines;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"64 KiB in 256 lines", 64 * 1024, 256, true},
      {"one byte more", 64 * 1024 + 1, 256, false},
      {"one line more", 32 * 1024, 257, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = HeadOfSize(requestLine, c.bytes, c.lines);
    ASSERT_EQ(head.size(), static_cast<std::size_t>(c.bytes));
    TRawClient client(proxy_.Port());
    client.Send(head);
    EXPECT_EQ(client.ReadAll(),
              c.relayed ? "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello" : tooLarge);
    EXPECT_TRUE(client.Closed());
    EXPECT_FALSE(client.EndedByReset());
    if (c.relayed) {
      ASSERT_TRUE(got.WaitFor(10s));
      // The header lines go on as they came, after the Host line that names the target.
      EXPECT_TRUE(received == "GET /many HTTP/1.0\r\nHost: " + origin.Authority() + "\r\n" +
                                  head.substr(requestLine.size()));
    }
  }
  EXPECT_EQ(origin.Accepted(), 1);
  ExpectWorkersEnded(1);
}

// Two-byte lines cost the proxy far more than their bytes if it keeps them: it stops reading at
// the head's limit and answers, whatever the client goes on sending.
TEST_F(HostileTest, AFloodOfShortHeaderLinesIsRefusedWithMemoryInProportion) {
  TConcurrentOrigin origin(SmallAnswer);
  std::string lines;
  for (int i = 0; i < (1 << 19); ++i) lines += "a\n";
  // Measured once the test's own buffer exists: what grows after it is the proxy's.
  const std::int64_t before = testing::ResidentKiB();
  TRawClient client(proxy_.Port());
  client.Send("GET http://" + origin.Authority() + "/flood HTTP/1.0\r\n");
  std::int64_t sent = 0;
  // Up to 20 MiB, for as long as the proxy takes them (it stops reading after its limit).
  for (int i = 0; i < 20 && client.Send(lines, 2s); ++i) {
    sent += static_cast<std::int64_t>(lines.size());
  }
  EXPECT_EQ(client.Read(51), "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n");
  const std::int64_t grown = testing::ResidentKiB() - before;
  EXPECT_LT(grown, 8 * 1024) << grown << " KiB after " << sent << " bytes sent";
  ReportResult("header_flood_bytes_sent", sent);
  ReportResult("header_flood_rss_growth_KiB", grown);
  client.Close();
  EXPECT_EQ(origin.Accepted(), 0);
  ExpectWorkersEnded(1);
}

// The body's end comes after a pause (the worker waits, holding no more than it was sent), or
// with the short body itself, so that the counted read comes up short with the end already
// there: either way nothing is forwarded.
TEST_F(HostileTest, APostAnnouncingTwoGigabytesTakesOnlyWhatArrives) {
  TConcurrentOrigin origin(SmallAnswer);
  for (bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "the end after a pause" : "the end with the body");
    const std::int64_t before = testing::ResidentKiB();
    TRawClient client(proxy_.Port());
    client.Send("POST http://" + origin.Authority() +
                "/up HTTP/1.0\r\nContent-Length: 2000000000\r\n\r\n0123456789");
    if (pause) {
      EXPECT_TRUE(client.StaysQuiet(300ms));
      const std::int64_t grown = testing::ResidentKiB() - before;
      EXPECT_LT(grown, 64 * 1024) << grown << " KiB";
      ReportResult("post_2GB_rss_growth_KiB", grown);
    }
    client.ShutdownSend();
    EXPECT_EQ(client.ReadAll(), "");
    EXPECT_TRUE(client.Closed());
    EXPECT_TRUE(proxy_.WaitSettled());
  }
  EXPECT_EQ(origin.Accepted(), 0);
  ExpectWorkersEnded(1);
}

TEST_F(HostileTest, SlowClientsDoNotHoldUpOthers) {
  TConcurrentOrigin origin(SmallAnswer);
  constexpr int Slow = 8;
  const std::string request = GetRequest(origin.Authority(), "/slow");
  std::vector<std::unique_ptr<TRawClient>> slow;
  for (int i = 0; i < Slow; ++i) slow.push_back(std::make_unique<TRawClient>(proxy_.Port()));
  std::atomic<bool> done{false};
  // Bytes of the request every slow client has sent.
  std::size_t dripped = 0;
  // One byte per second from every slow client, for as long as the normal clients run.
  std::thread dripper([&] {
    for (; dripped < request.size() && !done; ++dripped) {
      for (auto& client : slow) client->Send(request.substr(dripped, 1));
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (int round = 0; round < 3; ++round) {
    TRawClient client(proxy_.Port());
    client.Send(GetRequest(origin.Authority(), "/fast"));
    // Generous bound, no speed asserted: the answer comes while the slow ones still drip.
    EXPECT_EQ(client.ReadAll(30s), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    std::this_thread::sleep_for(1s);  // let the slow clients drip on between the rounds
  }
  done = true;
  dripper.join();
  // Every slow client is still being served: the rest of its request gets the answer.
  for (auto& client : slow) {
    client->Send(request.substr(dripped));
    EXPECT_EQ(client->ReadAll(30s), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_FALSE(client->EndedByReset());
  }
  slow.clear();
  ExpectWorkersEnded(1);
}

TEST_F(HostileTest, GarbageGetsAnswersOrACloseAndNothingElse) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::string garbage(std::size_t{65536}, '\0');
    TByteStream(seed).Fill(garbage.data(), garbage.size());
    // Some line ends, so that whole lines reach the command layer too.
    for (std::size_t i = 0; i < garbage.size(); i += 97 + seed * 13) garbage[i] = '\n';
    TRawClient client(proxy_.Port());
    client.Send(garbage, 10s);
    client.ShutdownSend();
    const std::string answer = client.ReadAll(10s);
    EXPECT_TRUE(client.Closed());
    // Only "400 <line>" answers, never anything relayed.
    for (std::size_t at = 0; at < answer.size();) {
      EXPECT_EQ(answer.compare(at, 4, "400 "), 0) << "at " << at;
      const std::size_t end = answer.find("\r\n", at);
      if (end == std::string::npos) break;
      at = end + 2;
    }
  }
  ExpectWorkersEnded();
  ExpectServed();
}

TEST_F(HostileTest, ClientsVanishingMidAnswerCloseTheOriginConnection) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    TConcurrentOrigin origin(EndlessAnswer);
    {
      TRawClient client(proxy_.Port());
      client.Send(GetRequest(origin.Authority(), "/endless"));
      EXPECT_EQ(client.Read(1 << 20).size(), std::size_t{1} << 20);
      if (reset) client.ResetOnClose();
    }
    // The proxy's write to the gone client fails without SIGPIPE and closes the origin.
    EXPECT_TRUE(origin.WaitFinished(1, 10s));
  }
  {
    SCOPED_TRACE("tunnel");
    TRawListener target;
    TTunnel tunnel = testing::OpenTunnel(proxy_.Port(), target);
    ASSERT_TRUE(tunnel.Target);
    ASSERT_EQ(tunnel.Answer, TunnelAnswer);
    auto& client = tunnel.Client;
    TRawClient& s = *tunnel.Target;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      std::string piece(1 << 16, 't');
      while (sending && s.Send(piece, 10s)) {
      }
    });
    EXPECT_FALSE(client->Read(1 << 20).empty());
    client->ResetOnClose();
    client.reset();
    sender.join();  // ends when the proxy closes the target connection
    sending = false;
    EXPECT_TRUE(s.WaitClosed());
  }
  ExpectWorkersEnded();
  ExpectServed();
}

// ---- Waits and ends

// Restores a limit of the shared proxy when a case ends.
class LimitGuard {
 public:
  LimitGuard(TNetHTTPProxyServer& server, void (TNetHTTPProxyServer::*set)(std::int32_t),
             std::int32_t value, std::int32_t restored)
      : server_(server), set_(set), restored_(restored) {
    (server_.*set_)(value);
  }
  ~LimitGuard() { (server_.*set_)(restored_); }
  LimitGuard(const LimitGuard&) = delete;
  LimitGuard& operator=(const LimitGuard&) = delete;

 private:
  TNetHTTPProxyServer& server_;
  void (TNetHTTPProxyServer::*set_)(std::int32_t);
  std::int32_t restored_;
};

// A client that never completes its head, however it trickles, is closed once the head's time
// is up; nothing reaches an origin.
TEST_F(HostileTest, ClientsThatNeverCompleteAHeadAreClosedWhenItsTimeIsUp) {
  LimitGuard limit(proxy_.Server(), &TNetHTTPProxyServer::SetHeadTimeLimit, 500,
                   TNetHTTPProxyServer::DefaultHeadTimeLimit);
  TConcurrentOrigin origin(SmallAnswer);
  const std::string request = GetRequest(origin.Authority(), "/never");
  struct Case {
    const char* name;
    std::string sent;
    bool trickle;  // one more byte every 50 ms, for as long as the connection lasts
  };
  const std::vector<Case> cases = {
      {"silent", "", false},
      {"half a request line", request.substr(0, 10), false},
      {"a request line and half its headers", request.substr(0, request.size() - 3), false},
      {"a header line a byte at a time", request.substr(0, request.size() - 2), true},
      {"a help line and then silence", "HELP\r\n", false},
  };
  std::int64_t slowest = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    TRawClient client(proxy_.Port());
    client.Send(c.sent);
    std::string got;
    if (c.trickle) {
      // The close must come while the client still sends: every byte is progress, but the
      // head's time runs from the accept.
      bool sendFailed = false;
      for (int i = 0; i < 400 && !client.Closed() && !sendFailed; ++i) {
        sendFailed = !client.Send("X");
        got += client.Read(1, 50ms);
      }
      EXPECT_TRUE(client.Closed() || sendFailed) << "the trickling client was never closed";
    } else {
      got = client.ReadAll(20s);
      EXPECT_TRUE(client.Closed());
    }
    // Only the help listing is an answer here: a head that never came gets none.
    EXPECT_TRUE(got.empty() || got.starts_with("100 ")) << got;
    slowest = std::max<std::int64_t>(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count());
  }
  ReportResult("silent_client_release_ms_at_500ms_limit", slowest);
  EXPECT_EQ(origin.Accepted(), 0);
  ExpectWorkersEnded(1);
}

// A body that stops, or whose client ends it early, is never forwarded in part.
TEST_F(HostileTest, BodiesThatStopOrEndEarlyReachNoOrigin) {
  LimitGuard limit(proxy_.Server(), &TNetHTTPProxyServer::SetBodyIdleLimit, 300,
                   TNetHTTPProxyServer::DefaultBodyIdleLimit);
  TConcurrentOrigin origin(SmallAnswer);
  const std::string post = "POST http://" + origin.Authority() + "/up HTTP/1.0\r\n";
  struct Case {
    const char* name;
    std::string sent;
    enum { kPause, kHalfClose, kClose } end;
  };
  const std::vector<Case> cases = {
      {"a length, then a pause", post + "Content-Length: 10\r\n\r\nabc", Case::kPause},
      {"a length, then a half-close", post + "Content-Length: 10\r\n\r\nabc", Case::kHalfClose},
      {"a length, then a close", post + "Content-Length: 10\r\n\r\nabc", Case::kClose},
      {"chunks, then a pause", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", Case::kPause},
      {"chunks, then a half-close", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nab",
       Case::kHalfClose},
      {"no last chunk, then a half-close", post + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       Case::kHalfClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRawClient client(proxy_.Port());
    // The end comes with the bytes, so that it is already there when the body is read.
    client.Send(c.sent);
    if (c.end == Case::kHalfClose) client.ShutdownSend();
    if (c.end == Case::kClose) {
      client.Close();
    } else {
      EXPECT_EQ(client.ReadAll(20s), "");
      EXPECT_TRUE(client.Closed());
    }
    EXPECT_TRUE(proxy_.WaitSettled());
  }
  ExpectWorkersEnded(1);
  EXPECT_EQ(origin.Accepted(), 0);
}

// A client that stops reading while its answer comes, or while a tunnel sends to it, holds its
// worker only for the send limit.
TEST_F(HostileTest, AClientThatStopsReadingReleasesItsWorker) {
  LimitGuard limit(proxy_.Server(), &TNetHTTPProxyServer::SetSendStallLimit, 500,
                   TNetHTTPProxyServer::DefaultSendStallLimit);
  {
    SCOPED_TRACE("relay");
    TConcurrentOrigin origin(EndlessAnswer);
    TRawClient client(proxy_.Port());
    client.Send(GetRequest(origin.Authority(), "/endless"));
    // The client reads nothing more; the proxy's sends stall once the buffers are full.
    EXPECT_TRUE(origin.WaitFinished(1, 30s));
  }
  {
    SCOPED_TRACE("tunnel");
    TRawListener target;
    TTunnel tunnel = testing::OpenTunnel(proxy_.Port(), target);
    ASSERT_TRUE(tunnel.Target);
    ASSERT_EQ(tunnel.Answer, TunnelAnswer);
    TRawClient& s = *tunnel.Target;
    std::thread sender([&s] {
      std::string piece(1 << 16, 't');
      while (s.Send(piece, 10s)) {
      }
    });
    EXPECT_TRUE(s.WaitClosed(30s));
    s.Shutdown();
    sender.join();
  }
  ExpectWorkersEnded();
}

// While the origin keeps the worker waiting, a client that has gone ends the relay at once; a
// client that only ended its sending still gets the whole answer.
TEST_F(HostileTest, AClientThatGoesAwayEndsTheWaitButAHalfCloseDoesNot) {
  {
    SCOPED_TRACE("gone");
    TConcurrentOrigin origin([](TRawClient& peer, const std::string&) { peer.WaitClosed(60s); });
    const auto started = std::chrono::steady_clock::now();
    {
      TRawClient client(proxy_.Port());
      client.Send(GetRequest(origin.Authority(), "/silent"));
      ASSERT_TRUE(testing::WaitUntil([&] { return origin.Accepted() == 1; }));
      client.ResetOnClose();
    }
    EXPECT_TRUE(origin.WaitFinished(1, 20s));
    ReportResult("gone_client_noticed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count());
  }
  {
    SCOPED_TRACE("half-closed");
    testing::TSignal halfClosed;
    TConcurrentOrigin origin([&](TRawClient& peer, const std::string& head) {
      // A slow origin: it answers well after the proxy looked at the client a few times.
      halfClosed.WaitFor(10s);
      std::this_thread::sleep_for(2500ms);
      SmallAnswer(peer, head);
    });
    TRawClient client(proxy_.Port());
    client.Send(GetRequest(origin.Authority(), "/slow"));
    client.ShutdownSend();
    halfClosed.Set();
    EXPECT_EQ(client.ReadAll(20s), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(client.Closed());
    EXPECT_FALSE(client.EndedByReset());
  }
  ExpectWorkersEnded(1);
}

// A side of a tunnel that ends its sending has that end passed on; the other direction goes on
// until it ends too, and its last bytes arrive.
TEST_F(HostileTest, ATunnelPassesAHalfCloseOnAndKeepsTheOtherDirection) {
  for (bool clientEndsFirst : {true, false}) {
    SCOPED_TRACE(clientEndsFirst ? "client ends first" : "target ends first");
    TRawListener target;
    TTunnel tunnel = testing::OpenTunnel(proxy_.Port(), target);
    ASSERT_TRUE(tunnel.Target);
    ASSERT_EQ(tunnel.Answer, TunnelAnswer);
    TRawClient& client = *tunnel.Client;
    TRawClient& far = *tunnel.Target;
    TRawClient& first = clientEndsFirst ? client : far;
    TRawClient& second = clientEndsFirst ? far : client;
    first.Send("last words");
    first.ShutdownSend();
    EXPECT_EQ(second.ReadAll(), "last words");
    EXPECT_TRUE(second.Closed());
    // The other direction still carries bytes, then its own end.
    const std::string reply(300000, 'r');
    EXPECT_TRUE(second.Send(reply));
    second.ShutdownSend();
    EXPECT_TRUE(first.ReadAll() == reply);
    EXPECT_TRUE(first.Closed());
    EXPECT_FALSE(first.EndedByReset());
  }
  ExpectWorkersEnded();
}

// An answer the proxy writes itself, or a relayed one, reaches a client that sent more than was
// read: the proxy ends its sending and drops the rest before it closes, instead of a reset that
// can take the answer with it.
TEST_F(HostileTest, AnswersReachClientsThatSentMoreThanWasRead) {
  TConcurrentOrigin origin(SmallAnswer);
  // More than the system buffers between the two ends.
  const std::string more(512 * 1024, 'm');
  std::string goodChunks;
  for (int i = 0; i < 20; ++i) goodChunks += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a refused head",
       "POST http://" + origin.Authority() + "/ HTTP/1.0\r\nContent-Length: 0x10\r\n\r\n" + more,
       "HTTP/1.0 400 Bad Request\r\n\r\n"},
      {"another coding",
       "POST http://" + origin.Authority() + "/ HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n" + more,
       "HTTP/1.0 501 Not Implemented\r\n\r\n"},
      {"a HEAD with its headers",
       "HEAD http://" + origin.Authority() + "/ HTTP/1.0\r\nX: y\r\n\r\n" + more, "200 Ok\r\n"},
      {"a bad chunk after more than one receive of good ones",
       "POST http://" + origin.Authority() + "/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" +
           goodChunks + "zz\r\nbad\r\n" + more,
       "HTTP/1.0 400 Bad Request\r\n\r\n"},
      {"a second request after a relayed one",
       GetRequest(origin.Authority(), "/one") + GetRequest(origin.Authority(), "/two") + more,
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRawClient client(proxy_.Port());
    const bool sent = client.Send(c.sent);
    EXPECT_EQ(client.ReadAll(), c.answer);
    EXPECT_TRUE(client.Closed());
    EXPECT_TRUE(sent && !client.EndedByReset()) << "the close came as a reset";
  }
  ExpectWorkersEnded(1);
}

// ---- Faulty origins

TEST_F(HostileTest, FaultyOriginsCloseTheClientOrRelayExactBytes) {
  const std::string head100k = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n";
  const std::string headOpen = "HTTP/1.0 200 OK\r\n\r\n";
  std::string part(5000, '\0');
  TByteStream(3).Fill(part.data(), part.size());
  // Bulk: enough for the relay to move the body from socket to socket inside the system.
  const std::string head8m = "HTTP/1.0 200 OK\r\nContent-Length: 8388608\r\n\r\n";
  std::string bulk(std::size_t{3} << 20, '\0');
  TByteStream(4).Fill(bulk.data(), bulk.size());
  struct Case {
    const char* name;
    std::string authority;  // empty: the case's own origin
    TConcurrentOrigin::Handler handler;
    std::string expected;  // what the client gets before the close
    // How long the proxy waits for a silent origin. Only the silent cases end by it; the
    // others end by the origin's close or reset, however long its thread takes to answer.
    std::int32_t silenceLimit = TNetHTTPProxyServer::DefaultOriginSilenceLimit;
    // The answer had begun when it broke off: the client connection ends with a reset, so
    // that the cut answer cannot pass for a whole one. Otherwise it closes without an answer.
    bool cut = false;
    // A reset drops what the proxy had not yet sent: after a bulk body the client may get
    // less than the origin sent, but only what it sent, in order, and the whole head.
    bool tailMayBeLost = false;
  };
  // Short where nothing is to come; where the head must come first, long enough for the
  // origin's thread to send it on a busy machine.
  constexpr std::int32_t nothingComes = 300;
  constexpr std::int32_t headComesFirst = 5000;
  const int refusedPort = testing::UnusedLoopbackPort();
  const auto resetAfter = [](std::string bytes) {
    return [bytes](TRawClient& peer, const std::string&) {
      peer.Send(bytes);
      // Wait until the proxy took the bytes in, then reset.
      std::this_thread::sleep_for(100ms);
      peer.ResetOnClose();
    };
  };
  const auto closeAfter = [](std::string bytes) {
    return [bytes](TRawClient& peer, const std::string&) { peer.Send(bytes); };
  };
  const std::vector<Case> cases = {
      {"refused", "127.0.0.1:" + std::to_string(refusedPort), nullptr, ""},
      {"unresolvable", "no-such-host.invalid", nullptr, ""},
      {"silent", "", [](TRawClient& peer, const std::string&) { peer.WaitClosed(10s); }, "",
       nothingComes},
      {"silent after the head", "",
       [&](TRawClient& peer, const std::string&) {
         peer.Send(head100k);
         peer.WaitClosed(10s);
       },
       head100k, headComesFirst, true},
      {"closes inside the header block", "", closeAfter("HTTP/1.0 200 OK\r\nServer: x\r\n"), ""},
      {"closes inside the status line", "", closeAfter("HTTP/1.0 2"), ""},
      {"resets inside the header block", "", resetAfter("HTTP/1.0 200 OK\r\nServer: x\r\n"), ""},
      {"resets mid-body with a length", "", resetAfter(head100k + part), head100k + part,
       TNetHTTPProxyServer::DefaultOriginSilenceLimit, true},
      {"resets mid-body without a length", "", resetAfter(headOpen + part), headOpen + part,
       TNetHTTPProxyServer::DefaultOriginSilenceLimit, true},
      {"closes before its length", "", closeAfter(head100k + part), head100k + part,
       TNetHTTPProxyServer::DefaultOriginSilenceLimit, true},
      {"closes 7 bytes short of a small length", "",
       closeAfter("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       TNetHTTPProxyServer::DefaultOriginSilenceLimit, true},
      {"closes after bulk, before its length", "", closeAfter(head8m + bulk), head8m + bulk,
       TNetHTTPProxyServer::DefaultOriginSilenceLimit, true, true},
      {"closes after bulk without a length: the whole answer", "", closeAfter(headOpen + bulk),
       headOpen + bulk},
  };
  int faults = 0;
  int resetsSeen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_.Server().SetOriginSilenceLimit(c.silenceLimit);
    std::unique_ptr<TConcurrentOrigin> origin;
    std::string authority = c.authority;
    if (c.handler) {
      origin = std::make_unique<TConcurrentOrigin>(c.handler);
      authority = origin->Authority();
    }
    TRawClient client(proxy_.Port());
    client.Send(GetRequest(authority, "/fault"));
    // The client reads as the bytes come, so that the reset after a cut answer finds them
    // read: every byte the origin sent before the fault arrives, and nothing else.
    const std::string got = client.ReadAll(20s);
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(client.EndedByReset(), c.cut);
    if (c.cut && client.EndedByReset()) ++resetsSeen;
    if (c.tailMayBeLost) {
      EXPECT_TRUE(got.size() > head8m.size() && c.expected.starts_with(got))
          << got.size() << " bytes of " << c.expected.size();
    } else {
      EXPECT_TRUE(got == c.expected) << got.size() << " bytes of " << c.expected.size();
    }
    if (origin) {
      EXPECT_TRUE(origin->WaitFinished(1, 10s));
    }
    ExpectWorkersEnded(origin ? 1 : 0);
    ++faults;
  }
  ReportResult("origin_faults_injected", faults);
  ReportResult("cut_answers_reset_seen", resetsSeen);
  ReportResult("cut_answers",
               static_cast<std::int64_t>(
                   std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.cut; })));
  proxy_.Server().SetOriginSilenceLimit(TNetHTTPProxyServer::DefaultOriginSilenceLimit);
  ExpectServed();
}

TEST_F(HostileTest, AnEndlessBodyIsRelayedInOrderWithBoundedMemory) {
  const std::int64_t total = std::int64_t{testing::Sized(32, 1024)} << 20;
  TConcurrentOrigin origin(EndlessAnswer);
  std::vector<char> piece(1 << 20);
  std::vector<char> expected(1 << 20);
  // Measured once the test's own buffers exist: what grows after them is the proxy's.
  const std::int64_t before = testing::ResidentKiB();
  auto client = std::make_unique<TRawClient>(proxy_.Port());
  client->Send(GetRequest(origin.Authority(), "/endless"));
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  ASSERT_EQ(client->Read(head.size()), head);
  TByteStream stream(7);
  std::int64_t received = 0;
  bool inOrder = true;
  while (received < total && inOrder) {
    const std::size_t count = client->ReadInto(piece.data(), piece.size(), 30s);
    if (count == 0) break;
    stream.Fill(expected.data(), count);
    inOrder = std::memcmp(piece.data(), expected.data(), count) == 0;
    received += static_cast<std::int64_t>(count);
  }
  EXPECT_TRUE(inOrder);
  EXPECT_GE(received, total);
  const std::int64_t grown = testing::ResidentKiB() - before;
  EXPECT_LT(grown, 64 * 1024) << grown << " KiB";
  ReportResult("endless_body_bytes_checked", received);
  ReportResult("endless_body_rss_growth_KiB", grown);
  client->ResetOnClose();
  client.reset();
  EXPECT_TRUE(origin.WaitFinished(1, 10s));
  ExpectWorkersEnded(1);
}

}  // namespace
}  // namespace quenstral
