/*
 * Matches client lines to commands and carries each one out. The collection offers a line to its
 * enabled handlers in order; the first whose TryLine accepts it makes a TNetCommand, splits the
 * parameters, runs the routine and sends the answer, then any response lines. What belongs to one
 * line lives in that command object, so a handler can serve several connections at once. If the
 * routine raises an Exception, the answer comes from the handler's exception reply or else from
 * the collection's fallback.
 */
#include "core/command/NetCommandHandlers.h"

#include <utility>

#include "core/connection/NetIOHandler.h"
#include "core/connection/NetReplyRFC.h"
#include "core/connection/NetTCPConnection.h"
#include "core/server/NetContext.h"
#include "runtime/Exception.h"
#include "runtime/ScopeGuard.h"
#include "system/NetException.h"
#include "system/NetGlobal.h"

namespace quenstral {
namespace {

// The choice among normal, exception and fallback replies rests on this: a reply without a code
// counts as not set.
bool HasCode(const TNetReply& reply) { return !reply.Code().empty(); }

// A missing context and a missing connection raise the same exception, so callers can use the
// result without testing it.
TNetTCPConnection& RequireConnection(TNetContext* context) {
  TNetTCPConnection* connection = context != nullptr ? context->PeerConnection() : nullptr;
  if (connection == nullptr) throw ENetNotConnected();
  return *connection;
}

}  // namespace

std::unique_ptr<TNetReply> MakeRFCReply(TNetReplies* textTable) {
  return std::make_unique<TNetReplyRFC>(textTable);
}

// ---- TNetCommand

TNetCommand::TNetCommand(TNetCommandHandler* handler)
    : handler_(handler),
      disconnect_after_(handler->Disconnect()),
      answer_(handler->ReplyKind()(handler->Handlers().ReplyTable())) {}

TNetCommand::~TNetCommand() = default;

void TNetCommand::ExecuteCommand() {
  // A handler without a routine is complete: its normal reply and Response are still sent, which
  // is how Help works.
  if (handler_->OnCommand) handler_->OnCommand(*this);
}

void TNetCommand::SendAnswer() {
  // Cleared before the write, so that if writing fails inside a routine, RunCommand passes the
  // exception on instead of trying a second answer. It also stops the automatic answer after a
  // routine has answered by itself.
  reply_wanted_ = false;
  answer_->FillDefaultText();
  TNetTCPConnection& connection = RequireConnection(client_context_);
  connection.RequireIOHandler();
  connection.IOHandler()->WriteLines(answer_->ReplyLines());
}

// ---- TNetCommandHandler

TNetCommandHandler::TNetCommandHandler(TNetCommandHandlers& collection)
    : handlers_(collection),
      reply_kind_(collection.ReplyKind() ? collection.ReplyKind() : TNetReplyClass(MakeRFCReply)),
      exception_reply_(reply_kind_(collection.ReplyTable())),
      normal_reply_(reply_kind_(collection.ReplyTable())) {
  // An RFC handler answers "200" unless told otherwise.
  if (dynamic_cast<TNetReplyRFC*>(normal_reply_.get()) != nullptr) normal_reply_->SetCode("200");
}

TNetCommandHandler::~TNetCommandHandler() = default;

std::string TNetCommandHandler::DisplayName() const { return command_.empty() ? name_ : command_; }

std::unique_ptr<TNetCommand> TNetCommandHandler::MakeCommand() {
  return std::make_unique<TNetCommand>(this);
}

// With command "QUIT" and a space as delimiter, "quit" is accepted without parameters and "quit
// now" gives "now", while "quitter" is refused because its fifth character is not the delimiter.
// With a NUL delimiter "quitter" is accepted and gives "ter".
bool TNetCommandHandler::TryLine(const std::string& line, TNetContext& context) {
  const std::string_view text(line);
  const std::size_t n = command_.size();
  std::string paramText;
  bool accepted = false;
  if (SameTextNoCase(text, command_)) {
    accepted = true;
  } else if (cmd_delimiter_ != '\0') {
    // The length is tested first so that a line shorter than word plus delimiter is refused.
    // Parameters are cut from the original line and keep their letter case.
    if (text.size() >= n + 1 && SameTextNoCase(text.substr(0, n + 1), command_ + cmd_delimiter_)) {
      accepted = true;
      paramText = line.substr(n + 1);
    }
  } else if (text.size() >= n && SameTextNoCase(text.substr(0, n), command_)) {
    accepted = true;
    paramText = line.substr(n);
  }
  // Exceptions that RunCommand does not answer leave through here to the dispatcher.
  if (accepted) RunCommand(line, context, paramText);
  return accepted;
}

void TNetCommandHandler::RunCommand(const std::string& line, TNetContext& context,
                                    const std::string& paramText) {
  std::unique_ptr<TNetCommand> command = MakeCommand();
  command->SetLine(line);
  command->SetClientContext(&context);
  command->SetParamText(paramText);
  command->ParamList().Clear();

  // Closes the connection when the command asks for it; runs on every way out. What the
  // client sent after the command is dropped with it: a closed connection carries no further
  // command, whatever was already received.
  TScopeGuard finish([&command, &context] {
    // The guard is declared after the command, so when an exception unwinds it is destroyed first
    // and the command is still alive here.
    if (command->DisconnectAfter()) {
      if (TNetTCPConnection* connection = context.PeerConnection()) {
        connection->CloseConnection(true);
        if (TNetIOHandler* io = connection->IOHandler(); io && io->PendingInput()) {
          io->PendingInput()->DiscardAll();
        }
      }
    }
  });

  // With parsing off the list stays empty and the routine has to read ParamText.
  if (parse_params_) {
    const std::string delimiter(1, param_delimiter_);
    if (param_delimiter_ == ' ') {
      SplitOnDelimiter(paramText, &command->ParamList(), delimiter);
    } else {
      SplitAndTrim(paramText, &command->ParamList(), delimiter);
    }
  }
  // Set before the routine runs, so that the routine can clear it.
  command->SetReplyWanted(true);

  TNetReply& answer = *command->Answer();
  try {
    // The routine starts with the normal reply already in its answer and needs to change only what
    // differs. A code that the command brought along is kept.
    if (!HasCode(answer) && HasCode(*normal_reply_)) answer.Assign(*normal_reply_);
    // Only a handler whose NormalReply has no code gets here without one.
    QUENSTRAL_ASSERT(HasCode(answer));
    command->ExecuteCommand();
    // A routine that left the answer without a code gets the normal reply back.
    if (!HasCode(answer)) answer.Assign(*normal_reply_);
    answer.FillDefaultText();
  } catch (const Exception& error) {
    // Drops whatever the routine had put in the answer, so that the code tests below see only the
    // exception replies.
    answer.ResetReply();
    // The answer was already sent or declined, so the client gets no second one and the exception
    // goes on to the caller.
    if (!command->ReplyWanted()) throw;
    // The handler's own exception reply goes first, then the collection's fallback; if neither has
    // a code, the exception is raised again.
    if (HasCode(*exception_reply_)) {
      answer.Assign(*exception_reply_);
    } else if (const TNetReply* fallback = handlers_.FallbackExceptionReply()) {
      answer.Assign(*fallback);
    }
    if (!HasCode(answer)) throw;
    // The message replaces the reply's text: with the fallback code 500 and the error "Disk full",
    // the client gets 500 with "Disk full".
    answer.Text().SetText(error.Message());
    // This clears ReplyWanted, so the common path below does not answer again.
    command->SendAnswer();
  }

  if (command->ReplyWanted()) command->SendAnswer();
  // The command's own lines take the place of the handler's shared Response; the two are never
  // both sent. ReplyWanted plays no part here, so lines follow even when the routine answered by
  // itself.
  if (!command->ResponseLines().Empty()) {
    RequireConnection(&context).WriteDotTerminated(command->ResponseLines());
  } else if (!response_.Empty()) {
    RequireConnection(&context).WriteDotTerminated(response_);
  }
  // Any requested disconnect happens only now, once the answer and the response have been written.
  finish.Now();
}

// ---- TNetCommandHandlers

TNetCommandHandlers::TNetCommandHandlers(TNetCmdTCPServer* server, TNetReplyClass replyKind,
                                         TNetReplies* replyTable, TNetReply* fallbackExceptionReply,
                                         TNetCommandHandlerClass handlerKind)
    : TOwnedCollection(
          server, [this]() -> std::unique_ptr<TCollectionItem> { return handler_kind_(*this); }),
      server_(server),
      reply_kind_(replyKind ? std::move(replyKind) : TNetReplyClass(MakeRFCReply)),
      reply_table_(replyTable),
      fallback_exception_reply_(fallbackExceptionReply),
      handler_kind_(handlerKind ? std::move(handlerKind)
                                : TNetCommandHandlerClass([](TNetCommandHandlers& collection) {
                                    // The factory handed to the base reads handler_kind_ when an
                                    // item is made. The base is built before this member, so no
                                    // item may be made until construction is over.
                                    return std::make_unique<TNetCommandHandler>(collection);
                                  })) {}

TNetCommandHandlers::~TNetCommandHandlers() = default;

TNetCommandHandler* TNetCommandHandlers::Add() {
  auto* handler = static_cast<TNetCommandHandler*>(TOwnedCollection::Add());
  // The item with ID 3 is named "TNetCommandHandler3"; DisplayName shows this name until a command
  // word is set.
  handler->SetName(handler->ClassName() + std::to_string(handler->ID()));
  return handler;
}

TNetCommandHandler* TNetCommandHandlers::Items(int index) const {
  return dynamic_cast<TNetCommandHandler*>(TOwnedCollection::Items(index));
}

bool TNetCommandHandlers::DispatchCommand(TNetContext& context, std::string& line) {
  // Runs before the guard exists: if this hook raises, AfterDispatch is not called.
  if (BeforeDispatch) BeforeDispatch(context, line);
  bool accepted = false;
  TScopeGuard after([this, &context] {
    if (AfterDispatch) AfterDispatch(context);
  });
  // Order decides between overlapping words: with NUL delimiters, "LIST" placed before "LISTALL"
  // takes the lines of both.
  for (int i = 0; i < Count() && !accepted; ++i) {
    TNetCommandHandler* handler = Items(i);
    if (handler != nullptr && handler->Enabled()) accepted = handler->TryLine(line, context);
  }
  // For a line nobody accepted, the hook runs before the server sends its unknown-command answer.
  after.Now();
  return accepted;
}

}  // namespace quenstral
