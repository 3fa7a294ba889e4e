#pragma once

// The commands of a line-command server: one handler per command word, the ordered list that
// dispatches a line, and the command object a handler runs for each accepted line.

#include <functional>
#include <memory>
#include <string>

#include "core/connection/NetReply.h"
#include "runtime/Collection.h"
#include "runtime/StringList.h"

namespace quenstral {

class TNetCmdTCPServer;
class TNetCommand;
class TNetCommandHandler;
class TNetCommandHandlers;
class TNetContext;

// The kind of reply a command server makes: a new reply referring to the given text table.
using TNetReplyClass = std::function<std::unique_ptr<TNetReply>(TNetReplies* textTable)>;
// The kind of handler a handler collection makes.
using TNetCommandHandlerClass =
    std::function<std::unique_ptr<TNetCommandHandler>(TNetCommandHandlers& collection)>;

// The command routine of a handler.
using TNetCommandEvent = std::function<void(TNetCommand& sender)>;

// One accepted command line, made when a handler takes the line and freed when the line is
// done. It carries the parsed parameters and the answer; the routine reads and writes the
// client through ClientContext's connection.
//
// Thread safety: belongs to the worker serving the line.
class TNetCommand {
 public:
  explicit TNetCommand(TNetCommandHandler* handler);
  virtual ~TNetCommand();
  TNetCommand(const TNetCommand&) = delete;
  TNetCommand& operator=(const TNetCommand&) = delete;

  // Raises the handler's OnCommand with this command, when set.
  virtual void ExecuteCommand();
  // Clears ReplyWanted, completes Answer's text from the table and writes Answer's lines to
  // the client.
  void SendAnswer();

  TNetCommandHandler* Handler() const noexcept { return handler_; }
  bool DisconnectAfter() const noexcept { return disconnect_after_; }
  void SetDisconnectAfter(bool value) noexcept { disconnect_after_ = value; }
  TStringList& ParamList() noexcept { return param_list_; }
  const TStringList& ParamList() const noexcept { return param_list_; }
  // True while the automatic answer is still to be sent; clear it to send nothing or to answer
  // by yourself.
  bool ReplyWanted() const noexcept { return reply_wanted_; }
  void SetReplyWanted(bool value) noexcept { reply_wanted_ = value; }
  const std::string& Line() const noexcept { return line_; }
  void SetLine(std::string line) { line_ = std::move(line); }
  TNetReply* Answer() const noexcept { return answer_.get(); }
  void SetAnswer(const TNetReply& reply) { answer_->Assign(reply); }
  // When not empty, sent after the answer instead of the handler's Response.
  TStringList& ResponseLines() noexcept { return response_lines_; }
  const TStringList& ResponseLines() const noexcept { return response_lines_; }
  TNetContext* ClientContext() const noexcept { return client_context_; }
  void SetClientContext(TNetContext* context) noexcept { client_context_ = context; }
  // The rest of the line after the command word and its delimiter, unparsed.
  const std::string& ParamText() const noexcept { return param_text_; }
  void SetParamText(std::string text) { param_text_ = std::move(text); }

 private:
  TNetCommandHandler* handler_;
  bool disconnect_after_ = false;
  TStringList param_list_;
  bool reply_wanted_ = false;
  std::string line_;
  std::unique_ptr<TNetReply> answer_;
  TStringList response_lines_;
  TNetContext* client_context_ = nullptr;
  std::string param_text_;
};

// One command of a command server: the command word it answers to, how the line is split, the
// routine and the replies. Built before the server listens and only read by workers after
// that; it owns Description, Response, NormalReply and ExceptionReply.
//
// Thread safety: TryLine and RunCommand run in workers, concurrently for different
// connections; they do not write the handler.
class TNetCommandHandler : public TCollectionItem {
 public:
  explicit TNetCommandHandler(TNetCommandHandlers& collection);
  ~TNetCommandHandler() override;

  std::string ClassName() const override { return "TNetCommandHandler"; }
  // The command word, or the Name when there is none.
  std::string DisplayName() const override;

  // Accepts the line when it is the command word, or begins with it and its delimiter (with a
  // NUL delimiter: begins with it), letter case ignored; then runs the command.
  virtual bool TryLine(const std::string& line, TNetContext& context);
  // Runs the routine for an accepted line and answers the client.
  virtual void RunCommand(const std::string& line, TNetContext& context,
                          const std::string& paramText);

  // A NUL delimiter means the command word is matched as a prefix.
  char CmdDelimiter() const noexcept { return cmd_delimiter_; }
  void SetCmdDelimiter(char value) noexcept { cmd_delimiter_ = value; }
  const std::string& Command() const noexcept { return command_; }
  void SetCommand(std::string value) { command_ = std::move(value); }
  TStringList& Description() noexcept { return description_; }
  const TStringList& Description() const noexcept { return description_; }
  void SetDescription(const TStringList& lines) { description_.Assign(lines); }
  bool Disconnect() const noexcept { return disconnect_; }
  void SetDisconnect(bool value) noexcept { disconnect_ = value; }
  bool Enabled() const noexcept { return enabled_; }
  void SetEnabled(bool value) noexcept { enabled_ = value; }
  TNetReply* ExceptionReply() const noexcept { return exception_reply_.get(); }
  void SetExceptionReply(const TNetReply& reply) { exception_reply_->Assign(reply); }
  const std::string& Name() const noexcept { return name_; }
  void SetName(std::string value) { name_ = std::move(value); }
  TNetReply* NormalReply() const noexcept { return normal_reply_.get(); }
  void SetNormalReply(const TNetReply& reply) { normal_reply_->Assign(reply); }
  char ParamDelimiter() const noexcept { return param_delimiter_; }
  void SetParamDelimiter(char value) noexcept { param_delimiter_ = value; }
  bool ParseParams() const noexcept { return parse_params_; }
  void SetParseParams(bool value) noexcept { parse_params_ = value; }
  TStringList& Response() noexcept { return response_; }
  const TStringList& Response() const noexcept { return response_; }
  void SetResponse(const TStringList& lines) { response_.Assign(lines); }
  int Tag() const noexcept { return tag_; }
  void SetTag(int value) noexcept { tag_ = value; }
  const std::string& HelpSuperScript() const noexcept { return help_super_script_; }
  void SetHelpSuperScript(std::string value) { help_super_script_ = std::move(value); }
  bool HelpVisible() const noexcept { return help_visible_; }
  void SetHelpVisible(bool value) noexcept { help_visible_ = value; }

  TNetCommandEvent OnCommand;

  const TNetReplyClass& ReplyKind() const noexcept { return reply_kind_; }
  // The handler collection it belongs to.
  TNetCommandHandlers& Handlers() const noexcept { return handlers_; }

 protected:
  // Makes the command object for an accepted line.
  virtual std::unique_ptr<TNetCommand> MakeCommand();

 private:
  TNetCommandHandlers& handlers_;
  TNetReplyClass reply_kind_;
  char cmd_delimiter_ = ' ';
  std::string command_;
  TStringList description_;
  bool disconnect_ = false;
  bool enabled_ = true;
  std::unique_ptr<TNetReply> exception_reply_;
  std::string name_;
  std::unique_ptr<TNetReply> normal_reply_;
  char param_delimiter_ = ' ';
  bool parse_params_ = true;
  TStringList response_;
  int tag_ = 0;
  std::string help_super_script_;
  bool help_visible_ = true;
};

// The ordered command handlers of a command server, owned by it. Dispatch offers a line to
// the enabled handlers in order; the first that accepts runs it.
//
// Thread safety: built in the thread that activates the server, before any worker exists;
// DispatchCommand runs in workers, concurrently, and only reads the collection.
class TNetCommandHandlers : public TOwnedCollection {
 public:
  using TBeforeDispatch = std::function<void(TNetContext& context, std::string& line)>;
  using TAfterDispatch = std::function<void(TNetContext& context)>;

  // replyKind empty: RFC replies. handlerKind empty: plain TNetCommandHandler items.
  TNetCommandHandlers(TNetCmdTCPServer* server, TNetReplyClass replyKind, TNetReplies* replyTable,
                      TNetReply* fallbackExceptionReply, TNetCommandHandlerClass handlerKind = {});
  ~TNetCommandHandlers() override;

  // Appends a new handler with the defaults, named after its class and collection ID.
  TNetCommandHandler* Add();
  // The handler at the index (ERangeError for a bad index); none for an item adopted from
  // elsewhere that is not a handler.
  TNetCommandHandler* Items(int index) const;

  // Offers the line (after BeforeDispatch may have changed it) to the enabled handlers in
  // order; AfterDispatch follows also when a handler raised. Answers whether one accepted it.
  virtual bool DispatchCommand(TNetContext& context, std::string& line);

  TNetCmdTCPServer* HostServer() const noexcept { return server_; }
  TNetReply* FallbackExceptionReply() const noexcept { return fallback_exception_reply_; }
  const TNetReplyClass& ReplyKind() const noexcept { return reply_kind_; }
  TNetReplies* ReplyTable() const noexcept { return reply_table_; }
  const TNetCommandHandlerClass& HandlerKind() const noexcept { return handler_kind_; }

  TBeforeDispatch BeforeDispatch;
  TAfterDispatch AfterDispatch;

 private:
  TNetCmdTCPServer* server_;
  TNetReplyClass reply_kind_;
  TNetReplies* reply_table_;
  TNetReply* fallback_exception_reply_;
  TNetCommandHandlerClass handler_kind_;
};

// Makes an RFC reply referring to the table: the reply kind of the command servers.
std::unique_ptr<TNetReply> MakeRFCReply(TNetReplies* textTable);

}  // namespace quenstral
