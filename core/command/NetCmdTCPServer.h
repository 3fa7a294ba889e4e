#pragma once

// A server for line-command protocols: each client line is dispatched to the first command
// handler that takes it and answered with a numeric reply.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/command/NetCommandHandlers.h"
#include "core/connection/NetReply.h"
#include "core/server/NetTCPServer.h"

namespace quenstral {

class TNetCmdTCPServer;
class TNetContext;
class TNetIOHandler;

using TNetCmdTCPServerBeforeCommandHandlerEvent =
    std::function<void(TNetCmdTCPServer& sender, std::string& data, TNetContext& context)>;
using TNetCmdTCPServerAfterCommandHandlerEvent =
    std::function<void(TNetCmdTCPServer& sender, TNetContext& context)>;

// The kind of reply-text table a command server keeps.
using TNetRepliesClass = std::function<std::unique_ptr<TNetReplies>(void* owner)>;

// A line-command server: each client line is offered to the ordered CommandHandlers, the
// first whose command word matches runs it and the client gets a numeric reply (RFC line
// format), optional extra lines, and may be disconnected. Lines no handler takes are answered
// with ReplyUnknownCommand followed by the line. New connections get Greeting; connections
// refused by MaxConnections get MaxConnectionReply. Without handlers it behaves as the plain
// TCP server (OnExecute).
//
// The handler set is built once, at the first activation: SetUpCommandHandlers, then a "Help"
// handler listing the commands when HelpReply has a code. Restarts keep it as it is.
//
// Owns: CommandHandlers, ReplyTexts and the five replies (each made on first read, all made
// before the first listener runs).
// Thread safety: handlers and replies are built and changed in the thread that sets Active,
// while no worker runs; workers and listeners only read them and render or complete copies of
// their own, so several connections and listeners can use them at once.
class TNetCmdTCPServer : public TNetTCPServer {
 public:
  explicit TNetCmdTCPServer(TComponent* owner = nullptr);
  ~TNetCmdTCPServer() override;

  // At the first activation (outside a designer and loading) builds the handler set first.
  void SetActive(bool value) override;

  TNetCommandHandlers* CommandHandlers() const noexcept { return command_handlers_.get(); }

  // Each reply is made on first read; assigning copies code and text into the server's reply.
  TNetReply* ExceptionReply();
  void SetExceptionReply(const TNetReply& reply) { ExceptionReply()->Assign(reply); }
  TNetReply* Greeting();
  void SetGreeting(const TNetReply& reply) { Greeting()->Assign(reply); }
  TNetReply* HelpReply();
  void SetHelpReply(const TNetReply& reply) { HelpReply()->Assign(reply); }
  TNetReply* MaxConnectionReply();
  void SetMaxConnectionReply(const TNetReply& reply) { MaxConnectionReply()->Assign(reply); }
  TNetReply* ReplyUnknownCommand();
  void SetReplyUnknownCommand(const TNetReply& reply) { ReplyUnknownCommand()->Assign(reply); }
  TNetReplies* ReplyTexts() const noexcept { return reply_texts_.get(); }
  // Replaces the server's table entries by copies of the given table's.
  void SetReplyTexts(const TNetReplies& table);

  const TNetReplyClass& ReplyKind() const noexcept { return reply_kind_; }
  bool HandlersReady() const noexcept { return handlers_ready_; }

  TNetCmdTCPServerAfterCommandHandlerEvent OnAfterCommandHandler;
  TNetCmdTCPServerBeforeCommandHandlerEvent OnBeforeCommandHandler;

 protected:
  // Without handlers the OnExecute check; with handlers none.
  void CheckReadyToActivate() override;
  // OnConnect, then the greeting when it has content.
  void HandleConnect(TNetContext& context) override;
  // Reads one line and dispatches it; an empty line is ignored.
  bool HandleExecute(TNetContext& context) override;
  // Writes MaxConnectionReply's lines on the refused connection's handler.
  void RejectOverLimit(TNetIOHandler& handler) override;

  // Make the replies on their first read (at the latest at the first start). An override is
  // seen unless a constructor read the reply before the overriding class was constructed.
  virtual std::unique_ptr<TNetReply> MakeGreeting();
  virtual std::unique_ptr<TNetReply> MakeHelpReply();
  virtual std::unique_ptr<TNetReply> MakeMaxConnectionReply();
  virtual std::unique_ptr<TNetReply> MakeUnknownCommandReply();
  // Writes ReplyUnknownCommand's text lines followed by the line, as one reply.
  virtual void AnswerUnknownCommand(TNetContext& context, const std::string& line);
  // Called by the constructor, while the object is still only a TNetCmdTCPServer: no override
  // would ever be seen, so these are not virtual. The reply kind is the RFC reply, the text
  // table the RFC table, the exception reply "500 Unknown Internal Error" (change it through
  // SetExceptionReply).
  std::unique_ptr<TNetReply> MakeExceptionReply();
  TNetRepliesClass ReplyTableFactory();
  TNetReplyClass ReplyFactory();
  // Adds the server's handlers. Base: none.
  virtual void SetUpCommandHandlers() {}
  // One line from the client, with the I/O handler's defaults (LF, CR removed, its
  // ReadTimeout and MaxLineLength).
  virtual std::string ReadCommandLine(TNetContext& context);
  // Reads one line and offers it to the handlers; a line none takes gets the unknown-command
  // answer. HandleExecute's work once it has seen the connection open.
  void RunCommandLine(TNetContext& context);

  void FireBeforeCommandHandler(TNetContext& context, std::string& line);
  void FireAfterCommandHandler(TNetContext& context);

 private:
  std::unique_ptr<TNetReply> MakeReply(std::int32_t code, std::string_view text);
  void AddHelpHandler();

  TNetReplyClass reply_kind_;
  bool handlers_ready_ = false;
  std::unique_ptr<TNetReply> exception_reply_;
  std::unique_ptr<TNetReply> greeting_;
  std::unique_ptr<TNetReply> help_reply_;
  std::unique_ptr<TNetReply> max_connection_reply_;
  std::unique_ptr<TNetReply> reply_unknown_command_;
  std::unique_ptr<TNetReplies> reply_texts_;
  std::unique_ptr<TNetCommandHandlers> command_handlers_;
};

}  // namespace quenstral
