// Not on Windows: needs the Linux-only reliability fixtures (/proc, mallinfo2).
// Threaded suite.
// The HTTP proxy turned against the machine it serves, over loopback: requests hidden inside
// the bodies of methods it does not relay, requests aimed at the proxy's own port (nested, so
// that each hop would make another), large request bodies held open by a trailer that never
// ends, and a crowd of idle tunnels. Nothing reaches a loopback service, nothing loops back
// into the proxy, the bodies held cost bounded memory and end at the head's time limit, and
// idle tunnels cost next to no processor time yet end at the stop. QUENSTRAL_LONG=1 runs the
// full sizes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/NetHTTPProxyServer.h"
#include "tests/support/ConcurrentOrigin.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/Reliability.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::ReportResult;
using testing::SmallAnswer;
using testing::TConcurrentOrigin;
using testing::TRawClient;
using testing::TRawListener;
using testing::TunnelAnswer;

constexpr std::int64_t MiB = 1 << 20;

std::int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Requests for the service, as a page would put them into an upload: a POST with its body, a
// GET and a CONNECT.
std::string SmuggledRequests(const std::string& authority) {
  return "POST http://" + authority + "/steal HTTP/1.1\r\nHost: " + authority +
         "\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nsecret"
         "\r\nGET http://" +
         authority + "/x HTTP/1.1\r\nHost: " + authority +
         "\r\n\r\n"
         "CONNECT " +
         authority + " HTTP/1.1\r\n\r\n";
}

// The text in chunks: one per line, so that every chunk's data starts with a line of its own,
// or in pieces of a fixed size that cut through the lines; then a trailer line.
std::string Chunked(const std::string& text, bool perLine) {
  std::string body;
  const auto chunk = [&](std::string_view data) {
    if (data.empty()) return;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    body += size;
    body += data;
    body += "\r\n";
  };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = perLine ? text.find('\n', at) : at + 13;
    end = end == std::string::npos ? text.size() : std::min(text.size(), end + (perLine ? 1 : 0));
    chunk(std::string_view(text).substr(at, end - at));
    at = end;
  }
  return body + "0\r\nX-After: 1\r\n\r\n";
}

// Bytes of disk taken by the files this process holds open in the folder without a name
// (temporary files made unnamed, or unlinked after they were made).
std::int64_t UnnamedFileBytesIn(const std::string& folder) {
  std::int64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with(folder + "/") || !target.ends_with(" (deleted)")) continue;
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) == 0)
      bytes += static_cast<std::int64_t>(status.st_blocks) * 512;
  }
  return bytes;
}

std::string TempFolder() {
  const char* folder = std::getenv("TMPDIR");
  std::string path = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

class MisuseTest : public ::testing::Test {
 protected:
  // Threads of the process once the proxy is idle and its listener holds its reserve worker.
  int SettledThreads() {
    {
      // Once a connection was served, the listener keeps the next worker made in reserve.
      TRawClient warmUp(proxy_.Port());
      warmUp.Send("HEAD / HTTP/1.0\r\n\r\n");
      EXPECT_EQ(warmUp.ReadAll(), "200 Ok\r\n");
    }
    EXPECT_TRUE(proxy_.WaitIdle());
    EXPECT_TRUE(proxy_.WaitSettled());
    return testing::LiveThreadCount();
  }

  testing::TProxyUnderTest proxy_;
};

// ---- Requests inside bodies

// A method the proxy does not relay gets "400 <line>" for its head's lines; its body, framed
// by its length or in chunks, is data and is dropped, and the connection goes on (the HEAD
// after it is answered). Request lines inside the body for a loopback service never run.
TEST_F(MisuseTest, RequestsInsideBodiesOfOtherMethodsReachNothing) {
  TConcurrentOrigin service(SmallAnswer);
  const std::string smuggled = SmuggledRequests(service.Authority());
  const std::vector<std::string> methods = {"PUT", "PATCH", "DELETE", "OPTIONS"};
  // The same lines a few thousand times: a body larger than one receive.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += smuggled;
  const int rounds = testing::Sized(5, 125);
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  int bodies = 0;
  for (int round = 0; round < rounds; ++round) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "out of time after " << bodies << " bodies";
      break;
    }
    const std::string& payload = round % 3 == 2 ? many : smuggled;
    for (const std::string& method : methods) {
      for (bool chunked : {false, true}) {
        SCOPED_TRACE(method + (chunked ? " chunked" : " by length") + ", round " +
                     std::to_string(round));
        const std::string body = chunked ? Chunked(payload, round % 2 == 0) : payload;
        const std::vector<std::string> head = {
            method + " http://" + service.Authority() + "/upload HTTP/1.1",
            "Host: " + service.Authority(), "Content-Type: text/plain",
            chunked ? "Transfer-Encoding: chunked"
                    : "Content-Length: " + std::to_string(body.size())};
        std::string request;
        std::string expected;
        for (const std::string& line : head) {
          request += line + "\r\n";
          expected += "400 " + line + "\r\n";
        }
        TRawClient client(proxy_.Port());
        client.Send(request + "\r\n" + body + "HEAD / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(client.ReadAll(20s), expected + "200 Ok\r\n");
        EXPECT_TRUE(client.Closed());
        ++bodies;
      }
    }
  }
  // A body whose end cannot be told one way is never read as lines either: the connection
  // ends after the head's lines were answered.
  const std::vector<std::string> unreadable = {"Content-Length: 20\r\nContent-Length: 21",
                                               "Content-Length: 12abc", "Transfer-Encoding: gzip",
                                               "Transfer-Encoding: gzip, chunked"};
  for (const std::string& framing : unreadable) {
    SCOPED_TRACE(framing);
    const std::string head =
        "PUT http://" + service.Authority() + "/upload HTTP/1.1\r\n" + framing + "\r\n";
    TRawClient client(proxy_.Port());
    client.Send(head + "\r\n" + smuggled + "HEAD / HTTP/1.0\r\n\r\n");
    const std::string answer = client.ReadAll(20s);
    EXPECT_TRUE(client.Closed());
    EXPECT_TRUE(answer.starts_with("400 PUT http://")) << answer;
    EXPECT_EQ(answer.find("200 Ok"), std::string::npos) << answer;
    ++bodies;
  }
  EXPECT_TRUE(proxy_.WaitIdle(30s));
  ReportResult("requests_in_bodies_sent", bodies);
  ReportResult("requests_in_bodies_reached", service.Accepted());
  EXPECT_EQ(service.Accepted(), 0);
}

// ---- The proxy's own port

// Requests whose target is the proxy itself are refused before any connection is made: a
// nested target would otherwise hold one more worker (and thread) for each hop.
TEST_F(MisuseTest, RequestsAimedAtTheProxyItselfAreRefused) {
  const std::string self = "127.0.0.1:" + std::to_string(proxy_.Port());
  std::string nested;
  while (nested.size() < 15900) nested += "http://" + self + "/";
  const std::string forbidden = "HTTP/1.0 403 Forbidden\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"nested, about 16 KB", "GET " + nested + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n"},
      {"GET", "GET http://" + self + "/ HTTP/1.1\r\nHost: " + self + "\r\n\r\n"},
      {"GET without a path, the scheme in capitals", "GET HTTP://" + self + " HTTP/1.0\r\n\r\n"},
      {"POST", "POST http://" + self + "/form HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello"},
      {"CONNECT", "CONNECT " + self + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n"},
      {"GET to the unspecified address",
       "GET http://0.0.0.0:" + std::to_string(proxy_.Port()) + "/ HTTP/1.0\r\n\r\n"},
      {"CONNECT to the unspecified address",
       "CONNECT 0.0.0.0:" + std::to_string(proxy_.Port()) + " HTTP/1.1\r\n\r\n"},
      {"GET to another loopback address",
       "GET http://127.0.0.2:" + std::to_string(proxy_.Port()) + "/ HTTP/1.0\r\n\r\n"},
      {"CONNECT to the IPv6 loopback",
       "CONNECT [::1]:" + std::to_string(proxy_.Port()) + " HTTP/1.1\r\n\r\n"},
      {"CONNECT to the IPv4 loopback as an IPv6 address",
       "CONNECT [::ffff:127.0.0.1]:" + std::to_string(proxy_.Port()) + " HTTP/1.1\r\n\r\n"},
      {"GET to the IPv4 loopback as an IPv6 address",
       "GET http://[::ffff:127.0.0.1]:" + std::to_string(proxy_.Port()) + "/ HTTP/1.0\r\n\r\n"},
      {"GET to the loopback address as one number",
       "GET http://2130706433:" + std::to_string(proxy_.Port()) + "/ HTTP/1.0\r\n\r\n"},
      {"CONNECT to the loopback address shortened",
       "CONNECT 127.1:" + std::to_string(proxy_.Port()) + " HTTP/1.1\r\n\r\n"},
  };
  // Watches the thread count while the cases run (its own thread is in the baseline).
  std::atomic<bool> watching{true};
  std::atomic<int> peak{0};
  std::thread watcher([&] {
    while (watching) {
      const int now = testing::LiveThreadCount();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(1ms);
    }
  });
  const int baseline = SettledThreads();
  peak = baseline;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRawClient client(proxy_.Port());
    client.Send(c.request);
    const std::string answer = client.ReadAll(30s);
    EXPECT_EQ(answer, forbidden);
    EXPECT_TRUE(client.Closed());
    if (answer == forbidden) ++refused;
  }
  EXPECT_TRUE(proxy_.WaitIdle(30s));
  EXPECT_TRUE(proxy_.WaitSettled(30s));
  watching = false;
  watcher.join();
  // The watcher has ended too: one thread less than in the baseline is all there should be.
  const int added = testing::LiveThreadCount() + 1 - baseline;
  ReportResult("self_target_requests", static_cast<std::int64_t>(cases.size()));
  ReportResult("self_target_answered_403", refused);
  ReportResult("self_target_peak_threads_added", peak - baseline);
  ReportResult("self_target_threads_added", added);
  // One connection at a time: its worker, and the reserve the listener makes to replace it.
  EXPECT_LE(peak - baseline, 4) << "a request for the proxy itself made more connections to it";
  EXPECT_LE(added, 0) << testing::ThreadNames();
}

// ---- Bodies held by a trailer

// Sixteen clients send large chunked bodies, their last chunk, then a trailer one byte at a
// time that never ends. The bodies held stay within the memory all connections may share (the
// rest waits in temporary files), each request ends once the head's time is up after its last
// chunk, and nothing reaches the origin.
TEST_F(MisuseTest, BodiesHeldOpenByASlowTrailerEndAtTheHeadLimitWithBoundedMemory) {
  constexpr int Connections = 16;
  constexpr std::int32_t HeadLimit = 1500;
  // Together well beyond the memory the proxy may give to bodies (64 MiB).
  const std::int64_t bodyBytes = testing::Sized(8, 16) * MiB;
  constexpr std::int64_t Bound = 64 * MiB + 16 * MiB;
  proxy_.Server().SetHeadTimeLimit(HeadLimit);
  TConcurrentOrigin origin(SmallAnswer);
  const std::string head = "POST http://" + origin.Authority() +
                           "/held HTTP/1.1\r\nHost: " + origin.Authority() +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunk(static_cast<std::size_t>(64 * 1024), '\0');
  testing::TByteStream(5).Fill(chunk.data(), chunk.size());
  chunk = "10000\r\n" + chunk + "\r\n";
  const std::string folder = TempFolder();

  // Measured once the test's own buffers exist: what grows after them is the proxy's.
  const std::int64_t residentBefore = testing::ResidentKiB();
  const std::int64_t heapBefore = testing::HeapInUseBytes();
  const std::int64_t diskBefore = UnnamedFileBytesIn(folder);
  std::int64_t residentPeak = 0;
  std::int64_t heapPeak = 0;
  std::int64_t diskPeak = 0;
  const auto sample = [&] {
    residentPeak = std::max(residentPeak, testing::ResidentKiB() - residentBefore);
    heapPeak = std::max(heapPeak, testing::HeapInUseBytes() - heapBefore);
    diskPeak = std::max(diskPeak, UnnamedFileBytesIn(folder) - diskBefore);
  };

  std::vector<std::unique_ptr<TRawClient>> clients;
  for (int i = 0; i < Connections; ++i) {
    clients.push_back(std::make_unique<TRawClient>(proxy_.Port()));
    ASSERT_TRUE(clients.back()->Send(head)) << i;
    for (std::int64_t sent = 0; sent < bodyBytes; sent += 64 * 1024) {
      ASSERT_TRUE(clients.back()->Send(chunk, 30s)) << i;
    }
    sample();
  }
  // The last chunks, then a trailer that grows by a byte every 100 ms on every connection, for
  // at most 20 s.
  std::vector<std::chrono::steady_clock::time_point> lastChunk(Connections);
  for (int i = 0; i < Connections; ++i) {
    clients[static_cast<std::size_t>(i)]->Send("0\r\nX-Slow: ");
    lastChunk[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now();
  }
  std::vector<std::int64_t> endedAfter(Connections, -1);
  std::string answers;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline &&
         std::count(endedAfter.begin(), endedAfter.end(), -1) > 0) {
    for (int i = 0; i < Connections; ++i) {
      TRawClient& client = *clients[static_cast<std::size_t>(i)];
      if (endedAfter[static_cast<std::size_t>(i)] >= 0) continue;
      const bool sent = client.Send("s");
      answers += client.Read(1 << 16, 1ms);
      if (!sent || client.Closed())
        endedAfter[static_cast<std::size_t>(i)] =
            MillisecondsSince(lastChunk[static_cast<std::size_t>(i)]);
    }
    sample();
    std::this_thread::sleep_for(100ms);
  }
  const auto ended =
      static_cast<int>(Connections - std::count(endedAfter.begin(), endedAfter.end(), -1));
  ReportResult("held_bodies_connections", Connections);
  ReportResult("held_bodies_body_MiB", bodyBytes / MiB);
  ReportResult("held_bodies_rss_growth_KiB", residentPeak);
  ReportResult("held_bodies_heap_growth_KiB", heapPeak / 1024);
  ReportResult("held_bodies_temp_disk_KiB", diskPeak / 1024);
  ReportResult("held_bodies_ended", ended);
  ReportResult("held_bodies_slowest_end_ms",
               *std::max_element(endedAfter.begin(), endedAfter.end()));
  EXPECT_EQ(ended, Connections) << "requests still held " << MillisecondsSince(lastChunk.back())
                                << " ms after their last chunk";
  EXPECT_LT(heapPeak, Bound) << heapPeak / 1024 << " KiB of heap for " << Connections << " bodies";
  if (!testing::SanitizerAllocator()) {
    // Without a sanitizer beside it, the resident size follows the heap.
    EXPECT_LT(residentPeak * 1024, Bound)
        << residentPeak << " KiB resident for " << Connections << " bodies";
  }
  EXPECT_EQ(answers.find("HTTP/1.0 200"), std::string::npos) << answers;
  clients.clear();
  EXPECT_TRUE(proxy_.WaitIdle(30s));
  EXPECT_EQ(origin.Accepted(), 0);
}

// ---- Idle tunnels

// Many open tunnels with nothing to carry: the process takes next to no processor time while
// they wait, each still carries bytes, and the server's stop ends them all.
TEST_F(MisuseTest, IdleTunnelsWaitWithoutWakingAndEndAtTheStop) {
  const std::int64_t fileLimit = testing::RaiseOpenFileLimit();
  // Descriptors per tunnel: the client's, the proxy's two, the target's.
  const int tunnels =
      static_cast<int>(std::min<std::int64_t>(testing::Sized(200, 1000), (fileLimit - 200) / 4));
  ASSERT_GE(tunnels, 50) << "open file limit " << fileLimit;
  TRawListener target(false, 0, 256);
  std::vector<std::unique_ptr<TRawClient>> clients;
  std::vector<std::unique_ptr<TRawClient>> far;
  for (int i = 0; i < tunnels; ++i) {
    testing::TTunnel tunnel = testing::OpenTunnel(proxy_.Port(), target);
    clients.push_back(std::move(tunnel.Client));
    ASSERT_TRUE(tunnel.Target) << i;
    far.push_back(std::move(tunnel.Target));
    ASSERT_EQ(tunnel.Answer, TunnelAnswer) << i;
  }
  ASSERT_TRUE(proxy_.WaitSettled(30s));
  // The window is the measurement itself: how much the waiting costs over it.
  const double cpuBefore = testing::ProcessCpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = testing::ProcessCpuSeconds() - cpuBefore;
  ReportResult("idle_tunnels", tunnels);
  ReportResult("idle_tunnel_cpu_us_per_s_per_1000",
               static_cast<std::int64_t>(1e6 * cpu / wall * 1000 / tunnels));
  // The first and the last still carry bytes both ways after the wait.
  for (std::size_t i : {std::size_t{0}, clients.size() - 1}) {
    SCOPED_TRACE(i);
    clients[i]->Send("ping");
    EXPECT_EQ(far[i]->Read(4), "ping");
    far[i]->Send("pong");
    EXPECT_EQ(clients[i]->Read(4), "pong");
  }
  const auto stopping = std::chrono::steady_clock::now();
  proxy_.Server().SetActive(false);
  const std::int64_t stopMs = MillisecondsSince(stopping);
  // One deadline for all: a stop that left them open must not cost a wait for each.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int closed = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i]->ReadAll(std::chrono::milliseconds(testing::RemainingMs(deadline)));
    far[i]->ReadAll(std::chrono::milliseconds(testing::RemainingMs(deadline)));
    if (clients[i]->Closed() && far[i]->Closed()) ++closed;
  }
  ReportResult("idle_tunnels_stop_ms", stopMs);
  EXPECT_EQ(closed, tunnels);
  EXPECT_EQ(proxy_.LiveConnections(), 0);
}

}  // namespace
}  // namespace quenstral
