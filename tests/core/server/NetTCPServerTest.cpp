// Threaded suite.
#include "core/server/NetTCPServer.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/connection/NetIOHandler.h"
#include "core/connection/NetIOHandlerStack.h"
#include "core/connection/NetTCPConnection.h"
#include "core/server/NetSchedulerOfThreadDefault.h"
#include "core/server/NetServerIOHandlerStack.h"
#include "system/NetException.h"
#include "system/NetSocketHandle.h"
#include "system/NetStack.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawSocket.h"
#include "tests/support/ServerHelpers.h"
#include "tests/support/Signal.h"
#include "tests/support/ThreadLimit.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackAddress;
using testing::TEventLog;
using testing::TLoopbackListener;
using testing::WaitUntil;

// The shared raw client, speaking lines as the server under test does.
class Client : public testing::TRawClient {
 public:
  explicit Client(int port, TNetIPVersion ipVersion = Net_IPv4)
      : testing::TRawClient(port, ipVersion == Net_IPv6) {}

  // The next line without its end; none when the connection closed or nothing came in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 5s) {
    std::string line = testing::TRawClient::ReadLine(limit);
    if (!line.ends_with('\n')) return std::nullopt;
    line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    return line;
  }

  std::optional<std::string> Echo(const std::string& line) {
    Send(line + "\r\n");
    return ReadLine();
  }
};

// A named echo server with one binding on the IPv4 loopback, on a port the system chooses at
// the first start (the binding keeps it).
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    server_ = std::make_unique<TNetTCPServer>();
    server_->SetName("Srv");
    server_->OnExecute = testing::EchoOnce;
    testing::AddLoopbackBinding(*server_->Bindings());
  }

  int Port() const { return server_->Bindings()->BindingAt(0)->Port(); }
  int LiveContextCount() const { return server_->LiveContexts()->Count(); }

  std::unique_ptr<TNetTCPServer> server_;
};

TEST_F(ServerTest, EchoesAndRaisesConnectExecuteDisconnectInOrderInTheWorker) {
  TEventLog log;
  std::atomic<int> executes{0};
  server_->OnConnect = [&](TNetContext&) { log.Add("connect " + CurrentThreadName()); };
  server_->OnExecute = [&](TNetContext& context) {
    if (executes++ == 0) log.Add("execute " + CurrentThreadName());
    testing::EchoOnce(context);
  };
  server_->OnDisconnect = [&](TNetContext&) { log.Add("disconnect " + CurrentThreadName()); };
  server_->SetActive(true);
  ASSERT_TRUE(server_->Active());
  ASSERT_NE(server_->Scheduler(), nullptr);
  EXPECT_TRUE(server_->OwnsScheduler());
  EXPECT_EQ(server_->Scheduler()->Name(), "SrvScheduler");

  {
    Client client(Port());
    EXPECT_EQ(client.Echo("hello"), "hello");
    EXPECT_EQ(client.Echo("again"), "again");
    client.Close();
  }
  ASSERT_TRUE(log.WaitFor("disconnect SrvScheduler User"));
  EXPECT_EQ(log.Events(),
            (std::vector<std::string>{"connect SrvScheduler User", "execute SrvScheduler User",
                                      "disconnect SrvScheduler User"}));
  EXPECT_TRUE(WaitUntil([&] { return LiveContextCount() == 0; }));

  server_->SetActive(false);
  EXPECT_FALSE(server_->Active());
  EXPECT_EQ(server_->Scheduler(), nullptr);
  EXPECT_FALSE(server_->OwnsScheduler());
  EXPECT_NE(server_->IOHandler(), nullptr) << "the implicit server I/O handler stays";
}

TEST_F(ServerTest, AcceptedHandlersAreStackHandlersAndTheListenerIsNamed) {
  TEventLog log;
  server_->OnBeforeListenerRun = [&](TNetThread& thread) { log.Add(thread.ThreadName()); };
  server_->OnConnect = [&](TNetContext& context) {
    const bool stack =
        dynamic_cast<TNetIOHandlerStack*>(context.PeerConnection()->IOHandler()) != nullptr;
    log.Add(stack ? "stack handler" : "other handler");
  };
  server_->SetActive(true);
  Client client(Port());
  EXPECT_EQ(client.Echo("x"), "x");
  EXPECT_TRUE(log.WaitFor("Srv Listener #1"));
  EXPECT_TRUE(log.WaitFor("stack handler"));
  server_->SetActive(false);
}

#ifndef _WIN32
// A new thread starts with the nice value of the thread that makes it, and every worker is
// made by a listener, which runs raised: the worker must still run at the scheduler's
// priority, normal by default, i.e. at the process's own nice value.
TEST_F(ServerTest, TheWorkerRunsAtTheNormalPriorityWhileItsListenerIsRaised) {
  std::atomic<int> listener_nice{INT_MIN};
  std::atomic<int> worker_nice{INT_MIN};
  server_->OnBeforeListenerRun = [&](TNetThread&) {
    listener_nice = testing::NiceOfThread(gettid());
  };
  server_->OnConnect = [&](TNetContext&) { worker_nice = testing::NiceOfThread(gettid()); };
  server_->SetActive(true);
  {
    Client client(Port());
    EXPECT_EQ(client.Echo("x"), "x");  // OnConnect has run before the echo
  }
  server_->SetActive(false);

  const int normal = testing::NiceOfThread(getpid());
  ASSERT_NE(normal, INT_MIN);
  ASSERT_NE(listener_nice.load(), INT_MIN);
  if (listener_nice.load() == normal) {
    GTEST_SKIP() << "the system keeps the listener at nice " << normal
                 << " (raising a thread's priority is refused here, or the process already runs at "
                    "the highest), so a worker has no raised priority to inherit";
  }
  EXPECT_LT(listener_nice.load(), normal);
  EXPECT_EQ(worker_nice.load(), normal) << "listener at nice " << listener_nice.load();
}
#endif

TEST_F(ServerTest, WithoutOnExecuteNothingIsMadeOrBound) {
  server_->OnExecute = nullptr;
  try {
    server_->SetActive(true);
    FAIL() << "started without OnExecute";
  } catch (const ENetTCPNoOnExecute& error) {
    EXPECT_STREQ(error.what(), "You must have an OnExecute event.");
  }
  EXPECT_FALSE(server_->Active());
  EXPECT_EQ(server_->Scheduler(), nullptr);
  EXPECT_EQ(server_->IOHandler(), nullptr);
  EXPECT_FALSE(server_->Bindings()->BindingAt(0)->SocketAllocated());
}

TEST_F(ServerTest, SettingActiveTwiceStartsOnceAndStoppingAnInactiveServerDoesNothing) {
  server_->SetActive(false);
  server_->SetActive(true);
  TNetScheduler* first = server_->Scheduler();
  server_->SetActive(true);
  EXPECT_EQ(server_->Scheduler(), first);
  Client client(Port());
  EXPECT_EQ(client.Echo("once"), "once");
  server_->SetActive(false);
  server_->SetActive(false);
  EXPECT_FALSE(server_->Active());
}

TEST(ServerDefaults, BindingsOnDefaultPortWithNumberedListenersKeptForTheNextStart) {
  TNetStackUser stack;
  const bool ipv6 = GlobalStack()->IPv6Supported();
  const int port = testing::UnusedLoopbackPort();
  TNetTCPServer server;
  server.SetName("Srv");
  server.OnExecute = testing::EchoOnce;
  server.SetDefaultPort(port);
  TEventLog log;
  server.OnBeforeListenerRun = [&](TNetThread& thread) { log.Add(thread.ThreadName()); };

  server.SetActive(true);
  ASSERT_EQ(server.Bindings()->Count(), ipv6 ? 2 : 1);
  EXPECT_EQ(server.Bindings()->BindingAt(0)->IPVersion(), Net_IPv4);
  EXPECT_EQ(server.Bindings()->BindingAt(0)->Port(), port);
  EXPECT_TRUE(log.WaitFor("Srv Listener #1"));
  {
    Client v4(port, Net_IPv4);
    EXPECT_EQ(v4.Echo("four"), "four");
  }
  if (ipv6) {
    EXPECT_EQ(server.Bindings()->BindingAt(1)->IPVersion(), Net_IPv6);
    EXPECT_EQ(server.Bindings()->BindingAt(1)->Port(), port);
    EXPECT_TRUE(log.WaitFor("Srv Listener #2"));
    Client v6(port, Net_IPv6);
    EXPECT_EQ(v6.Echo("six"), "six");
  }
  server.SetActive(false);

  // The bindings stay, with their port, whatever DefaultPort says now.
  server.SetDefaultPort(testing::UnusedLoopbackPort());
  server.SetActive(true);
  ASSERT_EQ(server.Bindings()->Count(), ipv6 ? 2 : 1);
  EXPECT_EQ(server.Bindings()->BindingAt(0)->Port(), port);
  Client again(port);
  EXPECT_EQ(again.Echo("kept"), "kept");
  server.SetActive(false);
}

TEST(ServerDefaults, AnUnnamedServerNamesItsSchedulerAndListenersPlainly) {
  TNetTCPServer server;
  server.OnExecute = testing::EchoOnce;
  testing::AddLoopbackBinding(*server.Bindings());
  TEventLog log;
  server.OnBeforeListenerRun = [&](TNetThread& thread) { log.Add(thread.ThreadName()); };
  server.SetActive(true);
  EXPECT_EQ(server.Scheduler()->Name(), "Scheduler");
  EXPECT_TRUE(log.WaitFor(" Listener #1"));
  server.SetActive(false);
}

TEST_F(ServerTest, BusyPortRaisesTheBindErrorAndUnwindsTheStart) {
  TNetStackUser stack;
  TLoopbackListener other;  // another listener holds the port
  // The first binding is free and binds; the second collides.
  server_->Bindings()->BindingAt(0)->SetPort(testing::UnusedLoopbackPort());
  TNetSocketHandle* busy = testing::AddLoopbackBinding(*server_->Bindings());
  busy->SetPort(other.Port());
  std::atomic<int> after_bind{0};
  server_->OnAfterBind = [&](TComponent*) { ++after_bind; };

  EXPECT_THROW(server_->SetActive(true), ENetCouldNotBindSocket);
  EXPECT_FALSE(server_->Active());
  EXPECT_EQ(server_->Scheduler(), nullptr) << "the implicit scheduler is freed";
  EXPECT_FALSE(server_->OwnsScheduler());
  EXPECT_FALSE(server_->Bindings()->BindingAt(0)->SocketAllocated());
  EXPECT_FALSE(server_->Bindings()->BindingAt(1)->SocketAllocated());
  EXPECT_EQ(after_bind.load(), 0);

  // Once the port is free the same server starts.
  busy->SetPort(testing::UnusedLoopbackPort());
  server_->SetActive(true);
  EXPECT_TRUE(server_->Active());
  server_->SetActive(false);
}

// A stop that closed a connection leaves the server's end in a closing state on the port;
// the next start must still bind there, unless address reuse is switched off (on Linux:
// Windows binds over connections left closing without the option). The client keeps its end
// open. On Windows a listener holds its port for exclusive use, and the port stays taken while
// a connection it accepted is still active: the stop therefore resets its connections, which
// the client sees (Wine closes a socket whose linger time is zero in the orderly way, and
// binds over connections left open anyway), and the start succeeds at once, without waiting
// for the port.
#if defined(_WIN32)
constexpr bool RebindsWithoutReuse = true;
#else
constexpr bool RebindsWithoutReuse = false;
#endif
TEST(ServerRestart, RebindsRightAfterAStopThatClosedConnections) {
  const struct {
    TNetReuseSocket reuse;
    bool rebinds;
  } cases[] = {{rsOSDependent, true}, {rsTrue, true}, {rsFalse, RebindsWithoutReuse}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reuse));
    TNetTCPServer server;
    server.OnExecute = testing::EchoOnce;
    server.SetReuseSocket(c.reuse);
    TNetSocketHandle* binding = testing::AddLoopbackBinding(*server.Bindings());
    server.SetActive(true);
    const int port = binding->Port();
    Client client(port);
    ASSERT_EQ(client.Echo("before"), "before");
    server.SetActive(false);
    EXPECT_TRUE(client.WaitClosed());
    if (NetSystemBindsExclusively && !testing::RunningUnderWine()) {
      EXPECT_TRUE(client.EndedByReset()) << "the stop ended the connection in the orderly way";
    } else if (NetSystemBindsExclusively) {
      std::printf("[ note ] the client of a stop saw %s\n",
                  client.EndedByReset() ? "a reset" : "the orderly end");
    }

    if (c.rebinds) {
      const auto start = std::chrono::steady_clock::now();
      server.SetActive(true);
      // At once: a start that had to wait for the port would take seconds.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
      EXPECT_EQ(binding->Port(), port);
      Client after(port);
      EXPECT_EQ(after.Echo("after"), "after");
      server.SetActive(false);
    } else {
      EXPECT_THROW(server.SetActive(true), ENetCouldNotBindSocket);
      EXPECT_FALSE(server.Active());
    }
  }
}

// A socket bound to a loopback port (not listening), standing for what keeps a port taken:
// the connections of a listener gone moments ago, or another program's socket.
std::unique_ptr<TNetSocketHandle> HoldPort(int port, bool exclusive = false) {
  auto holder = std::make_unique<TNetSocketHandle>();
  holder->SetIP("127.0.0.1");
  holder->SetPort(port);
  holder->OpenSocket();
  if (exclusive) holder->ClaimAddressExclusively();
  holder->BindLocal();
  return holder;
}

// A start that finds its port taken after this process's own listener gave it up moments ago
// tries again (on Windows, the connections that listener accepted may keep the port for a
// while after the stop); it starts once the port is free.
TEST(ServerRestart, AStartWaitsForAPortItsOwnListenerGaveUpMomentsAgo) {
  TNetStackUser stack;
  TNetTCPServer server;
  server.OnExecute = testing::EchoOnce;
  TNetSocketHandle* binding = testing::AddLoopbackBinding(*server.Bindings());
  server.SetActive(true);
  const int port = binding->Port();
  server.SetActive(false);

  auto holder = HoldPort(port);
  // The port comes free while the start is under way.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    holder->ReleaseSocket();
  });
  EXPECT_NO_THROW(server.SetActive(true));
  release.join();
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(binding->Port(), port);
  Client client(port);
  EXPECT_EQ(client.Echo("back"), "back");
  server.SetActive(false);
}

// Another's hold raises at once, as before: a port no listener of this process gave up, and
// (Windows) a port another socket holds for exclusive use where the start asks for address
// reuse, which the system refuses with "access denied" (10013) rather than "in use". (A start
// that also asks for exclusive use gets "in use" there, as from the connections of its own
// listener gone moments ago, and tries again for a while.)
TEST(ServerRestart, APortHeldByAnotherRaisesAtOnce) {
  TNetStackUser stack;
  const struct {
    const char* what;
    bool ownBefore;
    bool exclusive;
    TNetReuseSocket reuse;
  } cases[] = {
    {"never ours", false, false, rsOSDependent},
#if defined(_WIN32)
    {"ours before, now held for exclusive use", true, true, rsTrue},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TNetTCPServer server;
    server.OnExecute = testing::EchoOnce;
    server.SetReuseSocket(c.reuse);
    TNetSocketHandle* binding = testing::AddLoopbackBinding(*server.Bindings());
    if (c.ownBefore) {
      server.SetActive(true);
      server.SetActive(false);
    } else {
      binding->SetPort(testing::UnusedLoopbackPort());
    }
    auto holder = HoldPort(binding->Port(), c.exclusive);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(server.SetActive(true), ENetCouldNotBindSocket);
    // Well before the retries for a port of this process's own would end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s)
        << "bind error " << binding->LastBindError();
    EXPECT_FALSE(server.Active());
  }
}

#if defined(_WIN32)
// On Windows a listener keeps its port for itself unless address reuse is asked for: another
// socket (another program's) cannot bind there beside it, even when it asks for reuse.
TEST(ServerExclusivePort, ListenersHoldTheirPortAloneUnlessReuseIsAskedFor) {
  const struct {
    TNetReuseSocket reuse;
    std::int32_t exclusive;
  } cases[] = {{rsOSDependent, 1}, {rsFalse, 1}, {rsTrue, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reuse));
    TNetTCPServer server;
    server.OnExecute = testing::EchoOnce;
    server.SetReuseSocket(c.reuse);
    testing::AddLoopbackBinding(*server.Bindings());
    testing::AddLoopbackBinding(*server.Bindings(), LoopbackAddress(Net_IPv6))
        ->SetIPVersion(Net_IPv6);
    server.SetActive(true);
    for (int i = 0; i < server.Bindings()->Count(); ++i) {
      TNetSocketHandle* binding = server.Bindings()->BindingAt(i);
      EXPECT_EQ(GlobalStack()->GetIntOption(binding->Socket(), NetSocketLevel,
                                            NetOptionExclusiveAddressUse),
                c.exclusive)
          << i;
    }
    if (c.exclusive) {
      const int port = server.Bindings()->BindingAt(0)->Port();
      for (const bool askReuse : {false, true}) {
        SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(other, INVALID_SOCKET);
        BOOL on = TRUE;
        if (askReuse) {
          ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                       sizeof on);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = ::htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address),
                  SOCKET_ERROR)
            << askReuse;
        ::closesocket(other);
      }
    }
    server.SetActive(false);
  }
}
#endif

TEST_F(ServerTest, SchedulerCannotChangeWhileActiveAndASetSchedulerIsNotFreed) {
  TNetSchedulerOfThreadDefault mine;
  server_->SetActive(true);
  TNetScheduler* implicit = server_->Scheduler();
  try {
    server_->SetScheduler(&mine);
    FAIL() << "changed the scheduler of an active server";
  } catch (const ENetException& error) {
    EXPECT_STREQ(error.what(), "Cannot change the scheduler while the server is Active.");
  }
  EXPECT_EQ(server_->Scheduler(), implicit);
  EXPECT_THROW(server_->SetScheduler(nullptr), ENetException);
  EXPECT_THROW(server_->SetIOHandler(nullptr), ENetException);
  server_->SetActive(false);

  server_->SetScheduler(&mine);
  server_->SetActive(true);
  EXPECT_EQ(server_->Scheduler(), &mine);
  {
    Client client(Port());
    EXPECT_EQ(client.Echo("mine"), "mine");
  }
  server_->SetActive(false);
  EXPECT_EQ(server_->Scheduler(), &mine);
  EXPECT_FALSE(server_->OwnsScheduler());
  server_->SetScheduler(nullptr);
}

// With MaxThreads N the count is taken before the new worker joins, so N + 1 connections are
// served; the next waits in the listen queue, with the exhausted scheduler reported, until
// one of them ends.
TEST_F(ServerTest, MaxThreadsServesNPlusOneAndReportsTheNext) {
  constexpr int ThreadLimitCount = 2;
  TNetSchedulerOfThreadDefault scheduler;
  scheduler.SetName("Limited");
  scheduler.SetMaxThreads(ThreadLimitCount);
  server_->SetScheduler(&scheduler);
  TEventLog reports;
  server_->OnListenException = [&](TNetListenerThread&, const Exception& error) {
    if (dynamic_cast<const ENetSchedulerMaxThreadsExceeded*>(&error)) reports.Add(error.Message());
  };
  server_->SetActive(true);

  std::vector<std::unique_ptr<Client>> served;
  for (int i = 0; i <= ThreadLimitCount; ++i) {
    served.push_back(std::make_unique<Client>(Port()));
    EXPECT_EQ(served.back()->Echo("served " + std::to_string(i)), "served " + std::to_string(i));
  }
  Client waiting(Port());
  waiting.Send("waiting\r\n");
  ASSERT_TRUE(reports.WaitFor("The maximum number of threads for this scheduler is exceeded."));
  EXPECT_TRUE(waiting.StaysQuiet(0ms)) << "a client over the limit was served";

  served.front()->Close();
  EXPECT_EQ(waiting.ReadLine(), "waiting");
  for (size_t i = 1; i < served.size(); ++i) EXPECT_EQ(served[i]->Echo("still"), "still");
  server_->SetActive(false);
  server_->SetScheduler(nullptr);
}

// Accepts as the server's own handler does, after failing a given number of passes with a
// given socket error.
class FailingAcceptHandler : public TNetServerIOHandlerStack {
 public:
  FailingAcceptHandler(int code, int failures) : code_(code), failures_left_(failures) {}

  std::unique_ptr<TNetIOHandler> AcceptConnection(TNetSocketHandle* binding, TNetThread* listener,
                                                  TNetYarn* yarn) override {
    if (failures_left_.fetch_sub(1) > 0) throw ENetSocketError(code_, "injected");
    return TNetServerIOHandlerStack::AcceptConnection(binding, listener, yarn);
  }

 private:
  int code_;
  std::atomic<int> failures_left_;
};

// A machine out of descriptors (10024) or buffer memory (10055) makes the listener pause for
// up to one accept wait after reporting; other failures are reported and retried at once,
// with no pause begun before the next report. Either way the listener survives and serves the
// client once accepting works again.
TEST_F(ServerTest, AcceptFailuresAreReportedAndPauseOnlyForLackOfAResource) {
  constexpr int Failures = 3;
  const struct {
    int code;
    bool pauses;
  } cases[] = {{10024, true}, {10055, true}, {10054, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FailingAcceptHandler handler(c.code, Failures);
    server_->SetIOHandler(&handler);
    std::mutex mutex;
    std::vector<int> codes;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<int> pausesBefore;  // pauses the listener had begun when each failure came
    server_->OnListenException = [&](TNetListenerThread& listener, const Exception& error) {
      std::lock_guard lock(mutex);
      pausesBefore.push_back(listener.ShortagePauses());
      const auto* socket_error = dynamic_cast<const ENetSocketError*>(&error);
      codes.push_back(socket_error ? socket_error->ErrorCode() : 0);
      times.push_back(std::chrono::steady_clock::now());
    };
    server_->SetActive(true);
    Client client(Port());
    EXPECT_EQ(client.Echo("served"), "served");
    server_->SetActive(false);
    server_->SetIOHandler(nullptr);

    std::lock_guard lock(mutex);
    ASSERT_GE(codes.size(), static_cast<size_t>(Failures));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), c.code), Failures);
    for (int i = 0; i < Failures; ++i)
      EXPECT_EQ(pausesBefore[i], c.pauses ? i : 0) << "failure " << i;
    if (c.pauses) {
      // Two pauses at least lie between the first and the third report.
      EXPECT_GE(times[Failures - 1] - times[0], 400ms);
    }
  }
}

TEST_F(ServerTest, MaxConnectionsRejectsTheThirdAndServesTheNextWhenOneEnds) {
  server_->SetMaxConnections(2);
  std::atomic<int> reports{0};
  server_->OnListenException = [&](TNetListenerThread&, const Exception&) { ++reports; };
  server_->SetActive(true);

  Client first(Port());
  Client second(Port());
  EXPECT_EQ(first.Echo("1"), "1");
  EXPECT_EQ(second.Echo("2"), "2");
  Client third(Port());
  EXPECT_TRUE(third.WaitClosed()) << "the connection over the limit stays open";
  EXPECT_EQ(LiveContextCount(), 2);

  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return LiveContextCount() == 1; }));
  Client next(Port());
  EXPECT_EQ(next.Echo("next"), "next");
  EXPECT_EQ(second.Echo("2 again"), "2 again");
  EXPECT_EQ(reports.load(), 0);
  server_->SetActive(false);
}

TEST_F(ServerTest, StopClosesOpenAndBlockedConnectionsAndWaitsForEveryWorker) {
  constexpr int ClientCount = 6;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  server_->OnConnect = [&](TNetContext&) { ++connects; };
  server_->OnDisconnect = [&](TNetContext&) { ++disconnects; };
  const int threads_before = LiveThreadCount().Value();
  server_->SetActive(true);

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < ClientCount; ++i) {
    clients.push_back(std::make_unique<Client>(Port()));
    // Every worker has served one line and is now blocked reading the next.
    EXPECT_EQ(clients.back()->Echo("open"), "open");
  }
  // One more is connected but has never sent anything.
  Client silent(Port());
  ASSERT_TRUE(WaitUntil([&] { return LiveContextCount() == ClientCount + 1; }));
  // Its worker has started (a worker stopped before it starts runs neither event).
  ASSERT_TRUE(WaitUntil([&] { return connects.load() == ClientCount + 1; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server_->SetActive(false);
    stopped = true;
  });
  // The blocked workers never end by themselves: only the stop can end them.
  const bool returned = WaitUntil([&] { return stopped.load(); }, 30s);
  stopper.join();
  EXPECT_TRUE(returned) << "the stop did not return within 30 s";

  // The stop returned only after every context was freed and every worker ran its tear-down.
  EXPECT_EQ(LiveContextCount(), 0);
  EXPECT_EQ(disconnects.load(), ClientCount + 1);
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(silent.WaitClosed());
  // Workers free themselves after their tear-down, which a loaded machine (and the thread
  // checker) may delay by seconds: the same bound as the stop's.
  EXPECT_TRUE(WaitUntil([&] { return LiveThreadCount().Value() == threads_before; }, 30s));
}

TEST_F(ServerTest, DestroyingAnActiveServerStopsIt) {
  server_->SetActive(true);
  Client client(Port());
  EXPECT_EQ(client.Echo("bye"), "bye");
  server_.reset();
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(ServerTest, AStoredActiveStartsWhenLoadingEndsButNeverInADesigner) {
  server_->BeginLoading();
  server_->SetActive(true);
  EXPECT_FALSE(server_->Bindings()->BindingAt(0)->SocketAllocated()) << "started while loading";
  server_->Loaded();
  EXPECT_TRUE(server_->Active());
  {
    Client client(Port());
    EXPECT_EQ(client.Echo("loaded"), "loaded");
  }
  server_->SetActive(false);

  TNetTCPServer designed;
  designed.OnExecute = testing::EchoOnce;
  designed.SetDesigning(true);
  designed.BeginLoading();
  designed.SetActive(true);
  designed.Loaded();
  EXPECT_EQ(designed.Bindings()->Count(), 0) << "a server in a designer started";
  EXPECT_EQ(designed.Scheduler(), nullptr);
}

// Many echo clients keep connecting while the server is started and stopped again and again;
// bounded in rounds and in time.
TEST(ServerSoak, ManyClientsWhileTheServerStopsAndStartsRepeatedly) {
  constexpr int ClientCount = 12;
  constexpr int Rounds = 5;
  TNetStackUser stack;
  const int threads_before = LiveThreadCount().Value();
  TNetTCPServer server;
  server.OnExecute = testing::EchoOnce;
  TNetSocketHandle* binding = testing::AddLoopbackBinding(*server.Bindings());
  server.SetActive(true);
  const int port = binding->Port();

  std::atomic<bool> done{false};
  std::atomic<int> echoes{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < ClientCount; ++i) {
    clients.emplace_back([&, i] {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      for (int n = 0; !done && std::chrono::steady_clock::now() < deadline; ++n) {
        try {
          Client client(port);
          const std::string line = std::to_string(i) + ":" + std::to_string(n);
          for (int k = 0; k < 3 && !done; ++k) {
            auto answer = client.Echo(line);
            if (!answer) break;  // the server stopped under this client
            EXPECT_EQ(*answer, line);
            ++echoes;
          }
        } catch (const std::runtime_error&) {  // refused while the server is stopped
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }

  for (int round = 0; round < Rounds; ++round) {
    const int before = echoes.load();
    EXPECT_TRUE(WaitUntil([&] { return echoes.load() > before + ClientCount; }, 10s));
    server.SetActive(false);
    EXPECT_EQ(server.LiveContexts()->Count(), 0);
    server.SetActive(true);
  }
  done = true;
  for (auto& client : clients) client.join();
  server.SetActive(false);
  EXPECT_EQ(server.LiveContexts()->Count(), 0);
  EXPECT_TRUE(WaitUntil([&] { return LiveThreadCount().Value() == threads_before; }));
}

}  // namespace
}  // namespace quenstral
