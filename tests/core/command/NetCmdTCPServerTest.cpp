// Threaded suite.
// The command server over loopback, seen by a raw client that checks the exact bytes: greeting,
// unknown lines, command matching and parameter splitting, the automatic and the exception
// answers, response lists, disconnecting, the help listing, the command events and the answer
// to connections over the limit.

#include "core/command/NetCmdTCPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/connection/NetIOHandler.h"
#include "core/connection/NetTCPConnection.h"
#include "core/server/NetContext.h"
#include "system/NetException.h"
#include "system/NetSocketHandle.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawSocket.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;

// The shared raw client with the two checks these suites repeat.
class Client : public testing::TRawClient {
 public:
  using testing::TRawClient::TRawClient;

  // Everything until the server closes the connection (bounded in time).
  std::string ReadToClose() {
    std::string text = ReadAll();
    EXPECT_TRUE(Closed()) << "the server did not close the connection";
    return text;
  }

  // Sends a line and checks that exactly the expected answer comes back (as many bytes as
  // it has; anything beyond shows up in the next answer read).
  void Expect(std::string_view line, const std::string& expected) {
    SCOPED_TRACE(std::string(line));
    Send(line);
    EXPECT_EQ(Read(expected.size()), expected);
  }
};

// What the unknown-line answer of the default server looks like.
std::string Unknown(const std::string& line) {
  return "400-Unknown Command\r\n400 " + line + "\r\n";
}

// A routine that answers by itself with the parameter text and the parameters.
void EchoParams(TNetCommand& command) {
  std::string text = "[" + command.ParamText() + "]";
  for (int i = 0; i < command.ParamList().Count(); ++i) text += " <" + command.ParamList()[i] + ">";
  command.SetReplyWanted(false);
  command.ClientContext()->PeerConnection()->IOHandler()->WriteLine(text);
}

class CmdServer : public ::testing::Test {
 protected:
  TNetCommandHandler* AddHandler(const std::string& command, TNetCommandEvent routine = {}) {
    TNetCommandHandler* handler = server.CommandHandlers()->Add();
    handler->SetCommand(command);
    handler->OnCommand = std::move(routine);
    return handler;
  }

  void Start(std::vector<std::string> addresses = {"127.0.0.1"}) {
    if (server.Bindings()->Count() == 0) {
      for (const auto& address : addresses)
        testing::AddLoopbackBinding(*server.Bindings(), address);
    }
    server.SetActive(true);
  }

  int Port(int binding = 0) const { return server.Bindings()->BindingAt(binding)->Port(); }

  std::unique_ptr<Client> Connect(int binding = 0) {
    return std::make_unique<Client>(server.Bindings()->BindingAt(binding)->IP(), Port(binding));
  }

  // A connected client whose greeting (the default one) has been read.
  std::unique_ptr<Client> Greeted() {
    auto client = Connect();
    EXPECT_EQ(client->Read(13), "200 Welcome\r\n");
    return client;
  }

  TNetCmdTCPServer server;
};

TEST_F(CmdServer, GreetingIsSentAsConfiguredAndCompletedFromTheTable) {
  struct Case {
    const char* code;
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "200 Welcome\r\n"},  // the class default
      {"220", "", "220 Ok\r\n"},              // no text: the table's text of the hundred
      {"", "", ""},                           // no content: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TNetCmdTCPServer local;
    if (c.code != nullptr) local.Greeting()->SetCodeAndText(c.code, c.text);
    local.CommandHandlers()->Add()->SetCommand("NOOP");
    TNetSocketHandle* binding = local.Bindings()->AddBinding();
    binding->SetIP("127.0.0.1");
    local.SetActive(true);
    // Several connections at once: each completes its own copy of the shared greeting.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i)
      clients.push_back(std::make_unique<Client>("127.0.0.1", binding->Port()));
    for (auto& client : clients) {
      // Whatever comes before the unknown-line answer is the greeting.
      client->Send("x\r\n");
      EXPECT_EQ(client->Read(c.expected.size() + Unknown("x").size()), c.expected + Unknown("x"));
    }
    local.SetActive(false);
    EXPECT_EQ(local.Greeting()->Text().Count(), c.code == nullptr ? 1 : 0);
  }
}

TEST_F(CmdServer, UnknownLinesAreQuotedAndEmptyLinesIgnored) {
  AddHandler("NOOP");
  Start();
  auto client = Greeted();
  // An empty line gets no answer: the next answer is that of the line after it.
  client->Send("\r\n\n");
  client->Expect("what is this\r\n", Unknown("what is this"));
  client->Expect("bare lf\n", Unknown("bare lf"));
  server.SetActive(false);

  // Without a text only the final line with the line received.
  server.ReplyUnknownCommand()->Text().Clear();
  server.SetActive(true);
  auto again = Greeted();
  again->Expect("zz\r\n", "400 zz\r\n");
}

TEST_F(CmdServer, CommandWordMatchesIgnoringCaseUpToItsDelimiter) {
  AddHandler("GET", EchoParams);
  AddHandler("get", [](TNetCommand& command) {  // same word, later: never runs
    command.SetReplyWanted(false);
    command.ClientContext()->PeerConnection()->IOHandler()->WriteLine("second");
  });
  AddHandler("X", EchoParams)->SetCmdDelimiter('\0');
  TNetCommandHandler* set = AddHandler("SET", EchoParams);
  set->SetParamDelimiter(',');
  TNetCommandHandler* raw = AddHandler("RAW", EchoParams);
  raw->SetParseParams(false);
  Start();
  auto client = Greeted();
  struct Case {
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {"GET a b", "[a b] <a> <b>\r\n"},
      {"gEt  a   b ", "[ a   b ] <a> <b>\r\n"},
      {"get", "[]\r\n"},
      {"GETX a", Unknown("GETX a")},
      {"GE", Unknown("GE")},
      {"xyz", "[yz] <yz>\r\n"},  // no delimiter: a prefix match
      {"X", "[]\r\n"},
      {"x 1 2", "[ 1 2] <1> <2>\r\n"},
      {"set  a , b,,c ", "[ a , b,,c ] <a> <b> <c>\r\n"},
      {"RAW p q", "[p q]\r\n"},
  };
  for (const Case& c : cases) client->Expect(c.line + "\r\n", c.answer);
}

TEST_F(CmdServer, RoutineErrorsAreAnsweredAndTheConnectionStaysOpen) {
  AddHandler("FAIL", [](TNetCommand& command) {
    throw ENetException(command.ParamText().empty() ? "boom" : "first\nsecond");
  });
  AddHandler("OWN", [](TNetCommand&) { throw ENetException("own code"); })
      ->ExceptionReply()
      ->SetCode("550");
  std::atomic<int> after{0};
  server.OnAfterCommandHandler = [&](TNetCmdTCPServer&, TNetContext&) { ++after; };
  Start();
  auto client = Greeted();
  client->Expect("fail\r\n", "500 boom\r\n");
  client->Expect("FAIL two\r\n", "500-first\r\n500 second\r\n");
  client->Expect("own\r\n", "550 own code\r\n");
  client->Expect("next\r\n", Unknown("next"));
  EXPECT_EQ(after.load(), 4);

  // An error while the routine answers by itself passes on: the connection ends unanswered.
  server.SetActive(false);
  AddHandler("SILENT", [](TNetCommand& command) {
    command.SetReplyWanted(false);
    throw ENetException("not sent");
  });
  // Added after the first activation: dispatched, though not in the help listing.
  server.SetActive(true);
  auto other = Greeted();
  other->Send("silent\r\n");
  EXPECT_EQ(other->ReadToClose(), "");
}

TEST_F(CmdServer, ResponseListsAreDotStuffedAndDisconnectCloses) {
  AddHandler("LIST", [](TNetCommand& command) {
    command.ResponseLines().Add(".");
    command.ResponseLines().Add("x");
    command.ResponseLines().Add(".y");
  });
  TNetCommandHandler* fixed = AddHandler("FIXED");
  fixed->Response().Add("one");
  fixed->NormalReply()->SetCodeAndText(201, "made");
  AddHandler("QUIT")->SetDisconnect(true);
  AddHandler("BYE", [](TNetCommand& command) {
    command.Answer()->SetCodeAndText(221, "bye");
    command.SetDisconnectAfter(true);
  });
  Start();
  auto client = Greeted();
  const std::string list = "200 Ok\r\n..\r\nx\r\n..y\r\n.\r\n";
  client->Expect("list\r\n", list);
  const std::string response = "201 made\r\none\r\n.\r\n";
  client->Expect("fixed\r\n", response);
  client->Send("quit\r\n");
  EXPECT_EQ(client->ReadToClose(), "200 Ok\r\n");

  auto second = Greeted();
  second->Send("bye\r\n");
  EXPECT_EQ(second->ReadToClose(), "221 bye\r\n");
}

TEST_F(CmdServer, HelpListsTheCommandsOfTheFirstActivationOnce) {
  AddHandler("b")->Description().Add("line one");
  AddHandler("A")->SetHelpSuperScript(" <x>");
  AddHandler("hidden")->SetHelpVisible(false);
  Start();
  const std::string listing =
      "100 Help follows\r\n"
      "A <x>\r\n"
      "\r\n"
      "b\r\n"
      "  line one\r\n"
      "\r\n"
      "Help\r\n"
      "  Displays commands that the servers supports.\r\n"
      "\r\n"
      ".\r\n";
  {
    auto client = Greeted();
    client->Expect("HELP\r\n", listing);
    client->Expect("help\r\n", listing);
  }
  server.SetActive(false);
  AddHandler("late");
  server.SetActive(true);
  int helpers = 0;
  for (int i = 0; i < server.CommandHandlers()->Count(); ++i) {
    if (server.CommandHandlers()->Items(i)->Command() == "Help") ++helpers;
  }
  EXPECT_EQ(helpers, 1);
  auto client = Greeted();
  client->Expect("Help\r\n", listing);
}

TEST_F(CmdServer, BeforeCommandHandlerRewritesTheLine) {
  AddHandler("GET", EchoParams);
  testing::TEventLog log;
  server.OnBeforeCommandHandler = [&](TNetCmdTCPServer&, std::string& data, TNetContext&) {
    log.Add("before " + data);
    if (data == "alias") data = "GET z";
    if (data == "odd") data = "renamed";
    if (data == "refuse") throw ENetException("refused");
  };
  server.OnAfterCommandHandler = [&](TNetCmdTCPServer&, TNetContext&) { log.Add("after"); };
  Start();
  auto client = Greeted();
  client->Expect("alias\r\n", "[z] <z>\r\n");
  client->Expect("odd\r\n", Unknown("renamed"));
  // An error of the event ends the connection without the after event.
  client->Send("refuse\r\n");
  EXPECT_EQ(client->ReadToClose(), "");
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"before alias", "after", "before odd", "after",
                                                    "before refuse"}));
}

TEST_F(CmdServer, ConnectionsOverTheLimitGetTheMaxConnectionReply) {
  AddHandler("NOOP");
  server.SetMaxConnections(1);
  // Two listeners, so that refusals can come from two threads at once.
  Start({"127.0.0.1", "127.0.0.2"});
  auto held = Greeted();
  const std::string refusal = "300 Too many connections. Try again later.\r\n";
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      Client client(server.Bindings()->BindingAt(i % 2)->IP(), Port(i % 2));
      if (client.ReadToClose() == refusal) ++refused;
    });
  }
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(refused.load(), 6);
  // The held connection is still served.
  held->Expect("noop\r\n", "200 Ok\r\n");
}

TEST_F(CmdServer, WithoutHandlersItIsThePlainServer) {
  // A help reply with a code makes a help handler, which is enough to start.
  {
    TNetCmdTCPServer helped;
    helped.Bindings()->AddBinding()->SetIP("127.0.0.1");
    helped.SetActive(true);
    EXPECT_EQ(helped.CommandHandlers()->Count(), 1);
  }
  server.HelpReply()->ResetReply();
  server.Bindings()->AddBinding()->SetIP("127.0.0.1");
  EXPECT_THROW(server.SetActive(true), ENetTCPNoOnExecute);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.CommandHandlers()->Count(), 0);
  // With OnExecute it runs that for every pass, after the greeting.
  server.OnExecute = [](TNetContext& context) {
    TNetIOHandler* io = context.PeerConnection()->IOHandler();
    io->WriteLine("echo " + io->ReadLine());
  };
  server.SetActive(true);
  auto client = Greeted();
  client->Expect("HELP\r\n", "echo HELP\r\n");
}

}  // namespace
}  // namespace quenstral
