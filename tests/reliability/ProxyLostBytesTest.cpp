// Not on Windows: needs the Linux-only reliability fixtures (/proc, setrlimit, fork).
// Threaded suite.
// No byte lost, doubled or reordered: many GET answers of random sizes (with and without a
// length) and many tunnels with random traffic both ways (either side closing first) run
// through the proxy at the same time; every side checks the count and a hash of what it got
// against what the other side sent. QUENSTRAL_LONG=1 runs the full sizes.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proxy/NetHTTPProxyServer.h"
#include "tests/support/ConcurrentOrigin.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/Reliability.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ReportResult;
using testing::TByteHash;
using testing::TByteStream;
using testing::TConcurrentOrigin;
using testing::TRawClient;
using testing::TRawListener;

using testing::TunnelAnswer;

// Answers "/<seed>/<size>/<length|open>" with size bytes of the seed's stream, announcing
// the length or not.
void GeneratedAnswer(TRawClient& peer, const std::string& head) {
  unsigned long long seed = 0;
  long long size = 0;
  char kind[16] = {};
  if (std::sscanf(head.c_str(), "GET /%llu/%lld/%15[a-z]", &seed, &size, kind) != 3) return;
  std::string answer = "HTTP/1.0 200 OK\r\n";
  if (std::string(kind) == "length") answer += "Content-Length: " + std::to_string(size) + "\r\n";
  answer += "\r\n";
  if (!peer.Send(answer)) return;
  TByteStream stream(seed);
  std::vector<char> piece(1 << 16);
  while (size > 0) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<long long>(size, static_cast<long long>(piece.size())));
    stream.Fill(piece.data(), n);
    if (!peer.Send(std::string_view(piece.data(), n))) return;
    size -= static_cast<long long>(n);
  }
}

struct GetOutcome {
  std::string head;
  std::int64_t received = 0;
  std::uint64_t hash = 0;
  bool closed = false;
};

TEST(LostBytes, ConcurrentGetAnswersArriveByteExact) {
  const int count = testing::Sized(20, 100);
  const std::int64_t maxSize = std::int64_t{testing::Sized(2, 50)} << 20;
  TConcurrentOrigin origin(GeneratedAnswer);
  testing::TProxyUnderTest proxy;
  std::mt19937_64 random(20240610);
  std::vector<std::int64_t> sizes(static_cast<std::size_t>(count));
  for (auto& size : sizes)
    size = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(maxSize + 1));
  sizes[0] = 0;  // an empty body among them
  std::vector<GetOutcome> outcomes(static_cast<std::size_t>(count));
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      const std::size_t at = static_cast<std::size_t>(i);
      const std::string kind = i % 2 == 0 ? "length" : "open";
      TRawClient client(proxy.Port());
      client.Send(testing::GetRequest(
          origin.Authority(),
          "/" + std::to_string(1000 + i) + "/" + std::to_string(sizes[at]) + "/" + kind));
      GetOutcome& outcome = outcomes[at];
      outcome.head = client.ReadHead(60s);
      std::vector<char> piece(1 << 16);
      TByteHash hash;
      for (;;) {
        const std::size_t n = client.ReadInto(piece.data(), piece.size(), 60s);
        if (n == 0) break;
        hash.Add(piece.data(), n);
        outcome.received += static_cast<std::int64_t>(n);
      }
      outcome.hash = hash.Value();
      outcome.closed = client.Closed();
    });
  }
  for (auto& client : clients) client.join();
  std::int64_t checked = 0;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const std::size_t at = static_cast<std::size_t>(i);
    const GetOutcome& outcome = outcomes[at];
    EXPECT_TRUE(outcome.head.starts_with("HTTP/1.0 200 OK\r\n")) << outcome.head;
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.received, sizes[at]);
    EXPECT_EQ(outcome.hash, testing::StreamHash(static_cast<std::uint64_t>(1000 + i), sizes[at]));
    if (outcome.received == sizes[at]) checked += outcome.received;
  }
  EXPECT_TRUE(proxy.WaitIdle());
  ReportResult("get_answers_checked", count);
  ReportResult("get_bytes_checked", checked);
  ReportResult("get_max_size_bytes", *std::max_element(sizes.begin(), sizes.end()));
}

// One end of a tunnel: sends its stream and takes the other end's, both at once. The end
// that closes does so once it has everything (its own last bytes may still be in flight);
// the other end then must see the close after every byte.
struct TunnelEnd {
  int socket = -1;
  std::uint64_t sendSeed = 0;
  std::int64_t sendSize = 0;
  std::int64_t expectSize = 0;
  bool closer = false;
  // Outcome.
  std::int64_t received = 0;
  std::uint64_t hash = 0;
  bool sentAll = false;
  bool sawClose = false;

  void Run() {
    const auto deadline = Clock::now() + 300s;
    TByteStream stream(sendSeed);
    TByteHash got;
    std::vector<char> out(1 << 16);
    std::size_t outStart = 0;
    std::size_t outEnd = 0;
    std::int64_t toGenerate = sendSize;
    std::vector<char> in(1 << 16);
    std::mt19937 random(static_cast<unsigned>(sendSeed));
    for (;;) {
      if (outStart == outEnd && toGenerate > 0) {
        // Random piece sizes, so that the proxy sees all kinds of arrivals.
        const std::size_t n =
            std::min<std::size_t>(1 + random() % out.size(), static_cast<std::size_t>(toGenerate));
        stream.Fill(out.data(), n);
        outStart = 0;
        outEnd = n;
        toGenerate -= static_cast<std::int64_t>(n);
      }
      sentAll = outStart == outEnd && toGenerate == 0;
      if (sentAll && received >= expectSize && closer) {
        ::shutdown(socket, SHUT_RDWR);
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd entry{socket, static_cast<short>(POLLIN | (sentAll ? 0 : POLLOUT)), 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      if (!sentAll && (entry.revents & POLLOUT)) {
        const ssize_t n =
            ::send(socket, out.data() + outStart, outEnd - outStart, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
          outStart += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
          break;
      }
      if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(socket, in.data(), in.size(), MSG_DONTWAIT);
        if (n > 0) {
          got.Add(in.data(), static_cast<std::size_t>(n));
          received += n;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          sawClose = true;
          break;
        }
      }
    }
    hash = got.Value();
  }
};

TEST(LostBytes, ConcurrentTunnelsCarryEveryByteBothWays) {
  const int count = testing::Sized(10, 50);
  const std::int64_t maxSize = std::int64_t{testing::Sized(1, 20)} << 20;
  testing::TProxyUnderTest proxy;
  std::mt19937_64 random(77);
  struct Tunnel {
    std::unique_ptr<TRawListener> target;
    testing::TTunnel ends;
    TunnelEnd clientEnd;
    TunnelEnd targetEnd;
  };
  std::vector<Tunnel> tunnels(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Tunnel& t = tunnels[static_cast<std::size_t>(i)];
    t.target = std::make_unique<TRawListener>();
    t.ends = testing::OpenTunnel(proxy.Port(), *t.target);
    ASSERT_TRUE(t.ends.Target);
    ASSERT_EQ(t.ends.Answer, TunnelAnswer);
    const std::int64_t up =
        static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(maxSize + 1));
    // Some tunnels carry one way only.
    const std::int64_t down =
        i % 5 == 1 ? 0
                   : static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(maxSize + 1));
    const bool clientCloses = i % 2 == 0;
    t.clientEnd = {.socket = t.ends.Client->Socket(),
                   .sendSeed = 5000u + static_cast<std::uint64_t>(i),
                   .sendSize = up,
                   .expectSize = down,
                   .closer = clientCloses};
    t.targetEnd = {.socket = t.ends.Target->Socket(),
                   .sendSeed = 9000u + static_cast<std::uint64_t>(i),
                   .sendSize = down,
                   .expectSize = up,
                   .closer = !clientCloses};
  }
  std::vector<std::thread> ends;
  for (Tunnel& t : tunnels) {
    ends.emplace_back([&t] { t.clientEnd.Run(); });
    ends.emplace_back([&t] { t.targetEnd.Run(); });
  }
  for (auto& end : ends) end.join();
  std::int64_t checked = 0;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    Tunnel& t = tunnels[static_cast<std::size_t>(i)];
    for (TunnelEnd* end : {&t.clientEnd, &t.targetEnd}) {
      const TunnelEnd& other = end == &t.clientEnd ? t.targetEnd : t.clientEnd;
      EXPECT_TRUE(end->sentAll);
      EXPECT_EQ(end->received, other.sendSize);
      EXPECT_EQ(end->hash, testing::StreamHash(other.sendSeed, other.sendSize));
      if (!end->closer) {
        EXPECT_TRUE(end->sawClose) << "the proxy did not pass the other side's close on";
      }
      if (end->received == other.sendSize) checked += end->received;
    }
    // Each side ends its own sending only now; the tunnel lasts until both have.
    t.ends.Target->Close();
    t.ends.Client->Close();
  }
  EXPECT_TRUE(proxy.WaitIdle());
  ReportResult("tunnels_checked", count);
  ReportResult("tunnel_bytes_checked", checked);
}

}  // namespace
}  // namespace quenstral
