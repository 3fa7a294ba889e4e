// Threaded suite.
// Connections worked by more than one thread: a peer that sends while the handler reads, a
// close from another thread under a blocked read, and connects on the connect thread.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/connection/NetIOHandlerStack.h"
#include "core/connection/NetTCPClient.h"
#include "runtime/Stream.h"
#include "system/NetException.h"
#include "tests/support/BlockedCall.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawSocket.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::TRawClient;
using testing::TRawListener;

std::string Pattern(std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(i * 31 % 251);
  return text;
}

class Client : public ::testing::Test {
 protected:
  void Connect() {
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    client.ConnectToHost();
    far = peer.Accept();
    ASSERT_TRUE(far);
  }

  TRawListener peer;
  TNetTCPClient client;
  std::unique_ptr<TRawClient> far;
};

TEST_F(Client, ReadIntoStreamUntilCloseTakesEverythingThePeerSent) {
  Connect();
  const std::string content = Pattern(70000);
  std::thread sender([&] {
    far->Send(content.substr(0, 1000));
    far->Send(content.substr(1000));
    far->Close();
  });
  TMemoryStream stream;
  client.IOHandler()->ReadIntoStream(&stream, -1, true);
  sender.join();
  EXPECT_EQ(stream.Size(), 70000);
  EXPECT_TRUE(stream.ToString() == content);
}

TEST_F(Client, ReadIntoStreamByCountWhileThePeerTrickles) {
  Connect();
  const std::string content = Pattern(100000);
  std::thread sender([&] {
    for (std::size_t at = 0; at < content.size(); at += 7000) far->Send(content.substr(at, 7000));
  });
  TMemoryStream stream;
  client.IOHandler()->ReadIntoStream(&stream, 100000, false);
  sender.join();
  EXPECT_TRUE(stream.ToString() == content);
}

TEST_F(Client, ConnectAndReadAllReadsToThePeersClose) {
  std::thread server([&] {
    auto end = peer.Accept();
    ASSERT_TRUE(end);
    end->Send("whole answer");
    end->Close();
  });
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  EXPECT_EQ(client.ConnectAndReadAll(), "whole answer");
  server.join();
  EXPECT_FALSE(client.IsConnected());
}

// The server's stop: CloseConnection(false) from another thread ends a read that waits without
// limit.
TEST_F(Client, CloseFromAnotherThreadEndsABlockedRead) {
  const std::function<void(TNetIOHandler&)> reads[] = {
      [](TNetIOHandler& h) { h.ReadLine(); },
      [](TNetIOHandler& h) {
        TStringList lines;
        h.CollectLines(&lines);
      },
      [](TNetIOHandler& h) {
        TMemoryStream stream;
        h.ReadIntoStream(&stream, 5000, false);
      },
      [](TNetIOHandler& h) {
        TBytes bytes;
        h.SetReadTimeout(100);
        while (h.IsConnected()) h.ReadIntoBytes(bytes, -1, true);  // the tunnel's loop
      },
  };
  for (const auto& read : reads) {
    Connect();
    far->Send("partial");
    testing::TBlockedCall call([&] {
      try {
        read(*client.IOHandler());
      } catch (const ENetException&) {  // the close ends the read with an error
      }
      return std::string("ended");
    });
    // Closed only once the read waits in the socket call, not on its way there; closed in any
    // case, so that the call ends.
    EXPECT_TRUE(call.WaitUntilBlocked()) << "the read did not wait";
    client.CloseConnection(false);
    const std::string outcome = call.OutcomeWithin(10s);
    if (outcome != "ended") far->Close();  // ends a read the close left waiting
    ASSERT_EQ(outcome, "ended") << "the read did not end";
    EXPECT_FALSE(client.IOHandler()->IsOpen());
    client.SetIOHandler(nullptr);  // frees the owned handler; the next round makes a new one
  }
}

TEST(TimedConnect, ConnectsRefusesAndGivesUpWhenNobodyAnswers) {
  TRawListener peer(false, 0, 1);  // accepts nothing: its queue fills up
  {
    TNetIOHandlerStack handler;
    handler.SetHost("127.0.0.1");
    handler.SetPort(testing::UnusedLoopbackPort());
    // A limit only bounds the wait: the refusal ends it as soon as the connect thread ran.
    handler.SetConnectTimeout(30000);
    try {
      handler.OpenHandler();
      FAIL();
    } catch (const ENetSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), 10061);  // recorded by the connect thread
    }
  }
  const auto handlerWithLimit = [&](std::int32_t limit) {
    auto handler = std::make_unique<TNetIOHandlerStack>();
    handler->SetHost("127.0.0.1");
    handler->SetPort(peer.Port());
    handler->SetConnectTimeout(limit);
    return handler;
  };
  // The first one connects within a limit that no wait for the connect thread can reach.
  std::vector<std::unique_ptr<TNetIOHandlerStack>> queued;
  queued.push_back(handlerWithLimit(30000));
  ASSERT_NO_THROW(queued.back()->OpenHandler());
  EXPECT_TRUE(queued.back()->HasSocket());
  // With short limits, the first connect that does not get in (the queue is full, or its
  // thread ran too late) times out.
  bool timedOut = false;
  for (int i = 0; i < 10 && !timedOut; ++i) {
    auto handler = handlerWithLimit(300);
    const auto start = std::chrono::steady_clock::now();
    try {
      handler->OpenHandler();
      EXPECT_TRUE(handler->HasSocket());
      queued.push_back(std::move(handler));
    } catch (const ENetConnectTimeout& e) {
      // Given up only once the limit has passed.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
      EXPECT_STREQ(e.what(), "Connect timed out.");
      EXPECT_FALSE(handler->HasSocket());
      EXPECT_FALSE(handler->IsOpen());
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);
}

#ifndef _WIN32  // finds the system call a thread waits in under /proc
// A close from another thread (a server stop) while a connect with a limit waits fails that
// connect, as it fails one without a limit: the handler is not left "connected" with no socket.
TEST(TimedConnect, ACloseFromAnotherThreadFailsTheConnect) {
  TRawListener peer(false, 0, 1);  // accepts nothing: its queue fills up
  std::vector<std::unique_ptr<TNetIOHandlerStack>> queued;
  bool full = false;
  for (int i = 0; i < 10 && !full; ++i) {
    auto handler = std::make_unique<TNetIOHandlerStack>();
    handler->SetHost("127.0.0.1");
    handler->SetPort(peer.Port());
    handler->SetConnectTimeout(300);
    try {
      handler->OpenHandler();
      queued.push_back(std::move(handler));
    } catch (const ENetConnectTimeout&) {
      full = true;
    }
  }
  ASSERT_TRUE(full) << "the peer's queue did not fill up";

  TNetIOHandlerStack handler;
  handler.SetHost("127.0.0.1");
  handler.SetPort(peer.Port());
  handler.SetConnectTimeout(30000);
  // Set by the connecting thread once its socket exists, just before the connect starts.
  std::atomic<long> connecting{0};
  handler.OnStatus = [&](TNetComponent*, TNetStatus status, const std::string&) {
    if (status == hsConnecting) connecting = static_cast<long>(::syscall(SYS_gettid));
  };
  auto connect = std::async(std::launch::async, [&] { handler.OpenHandler(); });
  // After that, the connecting thread sleeps only in the connect's wait for its connect thread.
  const auto sleepsInTheWait = [&] {
    const long tid = connecting.load();
    std::ifstream current("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return tid != 0 && current >> number &&
           (number == SYS_clock_nanosleep || number == SYS_nanosleep);
  };
  ASSERT_TRUE(testing::WaitUntil(sleepsInTheWait, 10s)) << "the connect did not wait";
  handler.CloseHandler();
  ASSERT_EQ(connect.wait_for(10s), std::future_status::ready) << "the connect did not end";
  try {
    connect.get();
    ADD_FAILURE() << "the connect reported success after its socket was closed";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10038);
  }
  EXPECT_FALSE(handler.HasSocket());
}
#endif

}  // namespace
}  // namespace quenstral
