/*
 * Runs a line-command protocol on top of the plain TCP server. The constructor ties together a
 * reply factory, a text table and the handler collection; the first activation fills the
 * collection and makes the shared replies before any listener starts. After that a worker reads
 * one line per HandleExecute call and passes it to the collection, and a line nobody accepts is
 * answered with the unknown-command reply. While the collection is empty, execution goes to the
 * base class instead. Workers render or complete private copies, so the shared replies stay
 * unchanged while connections run.
 */
#include "core/command/NetCmdTCPServer.h"

#include "core/connection/NetIOHandler.h"
#include "core/connection/NetReplyRFC.h"
#include "core/connection/NetTCPConnection.h"
#include "core/server/NetContext.h"
#include "runtime/StringList.h"
#include "system/NetException.h"

namespace quenstral {
namespace {

// An empty code marks a reply as not set; SetActive uses this to decide whether a Help command is
// wanted.
bool HasCode(const TNetReply& reply) { return !reply.Code().empty(); }

}  // namespace

TNetCmdTCPServer::TNetCmdTCPServer(TComponent* owner) : TNetTCPServer(owner) {
  // The order matters: ExceptionReply(), called below for the collection, goes through MakeReply,
  // which needs both the factory and the text table.
  reply_kind_ = ReplyFactory();
  reply_texts_ = ReplyTableFactory()(this);
  // The collection keeps plain pointers to the table and the exception reply. Both objects must
  // therefore stay in place; the setters copy into them and do not replace them.
  command_handlers_ = std::make_unique<TNetCommandHandlers>(this, reply_kind_, reply_texts_.get(),
                                                            ExceptionReply());
  // The line travels by reference, so an event handler can rewrite it before any command word is
  // compared.
  command_handlers_->BeforeDispatch = [this](TNetContext& context, std::string& line) {
    FireBeforeCommandHandler(context, line);
  };
  command_handlers_->AfterDispatch = [this](TNetContext& context) {
    FireAfterCommandHandler(context);
  };
}

TNetCmdTCPServer::~TNetCmdTCPServer() {
  // Workers use the handlers and replies: every connection must have ended before they go.
  StopForDestruction();
  reply_unknown_command_.reset();
  reply_texts_.reset();
  max_connection_reply_.reset();
  help_reply_.reset();
  greeting_.reset();
  exception_reply_.reset();
  command_handlers_.reset();
}

void TNetCmdTCPServer::SetActive(bool value) {
  // True only for a real change from stopped to running; setting true on a running server, in a
  // designer or while loading builds nothing.
  const bool starting = value && !Active() && !Designing() && !Loading();
  if (starting && !handlers_ready_) {
    handlers_ready_ = true;
    SetUpCommandHandlers();
    // Comes after SetUpCommandHandlers so that the listing covers the handlers added there.
    // Clearing HelpReply's code before the first start leaves the Help command out.
    if (HasCode(*HelpReply())) AddHelpHandler();
  }
  if (starting) {
    // Made here, in the starting thread, so that listeners and workers only ever read them.
    ExceptionReply();
    Greeting();
    HelpReply();
    MaxConnectionReply();
    ReplyUnknownCommand();
  }
  // Last, because the base may start listeners that need the handlers and replies prepared above.
  TNetTCPServer::SetActive(value);
}

// The listing is composed once, here, so handlers or descriptions changed later do not show up in
// it. Help is added before the collection is walked and thus lists itself. A command "QUIT"
// described as "Ends." gives the lines "QUIT", "  Ends." and an empty one.
void TNetCmdTCPServer::AddHelpHandler() {
  TNetCommandHandler* help = command_handlers_->Add();
  help->SetCommand("Help");
  help->Description().Clear();
  help->Description().Add("Displays commands that the servers supports.");
  help->SetNormalReply(*HelpReply());

  TStringList entries;
  for (int i = 0; i < command_handlers_->Count(); ++i) {
    TNetCommandHandler* handler = command_handlers_->Items(i);
    if (handler == nullptr || !handler->HelpVisible()) continue;
    // The handler's address rides along as the entry's object, so that after sorting each text
    // still leads to its own description. The addresses stay valid because no handler is added or
    // removed between the two loops.
    entries.AddObject(handler->Command() + handler->HelpSuperScript(),
                      reinterpret_cast<std::intptr_t>(handler));
  }
  entries.Sort();
  for (int i = 0; i < entries.Count(); ++i) {
    const auto* handler = reinterpret_cast<const TNetCommandHandler*>(entries.Objects(i));
    help->Response().Add(entries[i]);
    for (int j = 0; j < handler->Description().Count(); ++j) {
      help->Response().Add("  " + handler->Description()[j]);
    }
    help->Response().Add("");
  }
}

void TNetCmdTCPServer::CheckReadyToActivate() {
  // With handlers present OnExecute is not needed. A server that adds none still gets Help while
  // HelpReply has a code, so plain operation also needs that code cleared.
  if (command_handlers_->Count() == 0) TNetTCPServer::CheckReadyToActivate();
}

void TNetCmdTCPServer::HandleConnect(TNetContext& context) {
  // OnConnect runs first and may close the connection, which is why the connection is tested again
  // before greeting.
  TNetTCPServer::HandleConnect(context);
  // Without a greeting nothing is sent, and the connection is not looked at (a look receives).
  const TNetReply& greeting = *Greeting();
  if (!greeting.HasContent()) return;
  TNetTCPConnection* connection = context.PeerConnection();
  if (connection == nullptr || !connection->IsConnected()) return;
  // The text is completed on this connection's own copy: the shared greeting is only read.
  std::unique_ptr<TNetReply> copy = reply_kind_(nullptr);
  // The copy was made without a table, so the server's table is applied explicitly, after the code
  // has been copied in.
  copy->Assign(greeting);
  reply_texts_->FillText(*copy);
  WriteGreeting(context, *copy);
}

bool TNetCmdTCPServer::HandleExecute(TNetContext& context) {
  // Each call handles at most one line; the result tells the caller whether to call again.
  if (command_handlers_->Count() == 0) return TNetTCPServer::HandleExecute(context);
  TNetTCPConnection* connection = context.PeerConnection();
  // Without a connection there is nothing to read: end the worker instead of calling again.
  if (connection == nullptr) return false;
  if (connection->IsConnected()) RunCommandLine(context);
  // Asked again because the command may have closed the connection.
  return connection->IsConnected();
}

void TNetCmdTCPServer::RunCommandLine(TNetContext& context) {
  std::string line = ReadCommandLine(context);
  // The emptiness test sees the line as received, before BeforeDispatch can edit it.
  // DispatchCommand edits this same string, so the unknown-command answer quotes the edited text.
  if (!line.empty() && !command_handlers_->DispatchCommand(context, line)) {
    AnswerUnknownCommand(context, line);
  }
}

void TNetCmdTCPServer::RejectOverLimit(TNetIOHandler& handler) {
  TNetTCPServer::RejectOverLimit(handler);
  // Rendered into a list of this call's own: several listeners may refuse at once.
  TStringList lines;
  // The reply already exists by now, since SetActive made it before the listeners started; no
  // listener has to create it.
  MaxConnectionReply()->RenderLines(lines);
  handler.WriteLines(lines);
}

std::string TNetCmdTCPServer::ReadCommandLine(TNetContext& context) {
  TNetTCPConnection* connection = context.PeerConnection();
  if (connection == nullptr) throw ENetNotConnected();
  // Must precede the next line, which uses the I/O handler without a test of its own.
  connection->RequireIOHandler();
  return connection->IOHandler()->ReadLine();
}

void TNetCmdTCPServer::AnswerUnknownCommand(TNetContext& context, const std::string& line) {
  // A fresh reply for each unknown line: adding to the shared one would pile up the lines of all
  // clients. For "FOO" the default answer has code 400 and the texts "Unknown Command" and "FOO".
  std::unique_ptr<TNetReply> reply = reply_kind_(reply_texts_.get());
  reply->Assign(*ReplyUnknownCommand());
  reply->Text().Add(line);
  TNetTCPConnection* connection = context.PeerConnection();
  if (connection == nullptr) throw ENetNotConnected();
  connection->RequireIOHandler();
  connection->IOHandler()->WriteLines(reply->ReplyLines());
}

void TNetCmdTCPServer::FireBeforeCommandHandler(TNetContext& context, std::string& line) {
  if (OnBeforeCommandHandler) OnBeforeCommandHandler(*this, line, context);
}

void TNetCmdTCPServer::FireAfterCommandHandler(TNetContext& context) {
  if (OnAfterCommandHandler) OnAfterCommandHandler(*this, context);
}

// ---- Replies

std::unique_ptr<TNetReply> TNetCmdTCPServer::MakeReply(std::int32_t code, std::string_view text) {
  std::unique_ptr<TNetReply> reply = reply_kind_(reply_texts_.get());
  reply->SetCodeAndText(code, text);
  return reply;
}

std::unique_ptr<TNetReply> TNetCmdTCPServer::MakeExceptionReply() {
  // Serves as the handlers' fallback when a routine raises. RunCommand then replaces this text by
  // the exception's message and keeps the code 500.
  return MakeReply(500, "Unknown Internal Error");
}

std::unique_ptr<TNetReply> TNetCmdTCPServer::MakeGreeting() { return MakeReply(200, "Welcome"); }

std::unique_ptr<TNetReply> TNetCmdTCPServer::MakeHelpReply() {
  return MakeReply(100, "Help follows");
}

std::unique_ptr<TNetReply> TNetCmdTCPServer::MakeMaxConnectionReply() {
  return MakeReply(300, "Too many connections. Try again later.");
}

std::unique_ptr<TNetReply> TNetCmdTCPServer::MakeUnknownCommandReply() {
  return MakeReply(400, "Unknown Command");
}

TNetReply* TNetCmdTCPServer::ExceptionReply() {
  // First made from the constructor, whose collection keeps the pointer; later assignments change
  // this same object, so the handlers see them.
  if (!exception_reply_) exception_reply_ = MakeExceptionReply();
  return exception_reply_.get();
}

TNetReply* TNetCmdTCPServer::Greeting() {
  // Creation takes no lock, so the first read must happen before workers run. A greeting set
  // before the start is found here and kept.
  if (!greeting_) greeting_ = MakeGreeting();
  return greeting_.get();
}

TNetReply* TNetCmdTCPServer::HelpReply() {
  if (!help_reply_) help_reply_ = MakeHelpReply();
  return help_reply_.get();
}

TNetReply* TNetCmdTCPServer::MaxConnectionReply() {
  if (!max_connection_reply_) max_connection_reply_ = MakeMaxConnectionReply();
  return max_connection_reply_.get();
}

TNetReply* TNetCmdTCPServer::ReplyUnknownCommand() {
  if (!reply_unknown_command_) reply_unknown_command_ = MakeUnknownCommandReply();
  return reply_unknown_command_.get();
}

void TNetCmdTCPServer::SetReplyTexts(const TNetReplies& table) {
  // Without this test, assigning the table to itself would clear it before anything was copied.
  if (&table == reply_texts_.get()) return;
  reply_texts_->Clear();
  for (int i = 0; i < table.Count(); ++i) {
    // Empty slots are skipped. The table object itself survives, because the handlers and replies
    // point to it.
    if (const TNetReply* entry = table.Items(i)) reply_texts_->Add()->Assign(*entry);
  }
}

TNetRepliesClass TNetCmdTCPServer::ReplyTableFactory() {
  // The constructor calls the returned function at once, with the server as owner.
  return [](void* owner) -> std::unique_ptr<TNetReplies> {
    return std::make_unique<TNetRepliesRFC>(owner);
  };
}

TNetReplyClass TNetCmdTCPServer::ReplyFactory() { return TNetReplyClass(MakeRFCReply); }

}  // namespace quenstral
