/*
 * Ties a connection to one I/O handler and runs command and reply exchanges over it. SetIOHandler
 * replaces the handler together with its socket view and ownership flag, and Notification forgets
 * a handler that is destroyed elsewhere. A command goes out through SendCommand, ReadReplyLines
 * gathers the answer into last_reply_, and the code check either returns the code or raises that
 * reply as an error. Each reply read overwrites last_reply_, so one exchange must finish before
 * the next begins.
 */
#include "core/connection/NetTCPConnection.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "core/connection/NetIOHandler.h"
#include "core/connection/NetIOHandlerSocket.h"
#include "core/connection/NetReplyRFC.h"
#include "system/NetException.h"

namespace quenstral {

TNetTCPConnection::TNetTCPConnection(TComponent* owner)
    : TNetComponent(owner),
      greeting_reply_(std::make_unique<TNetReplyRFC>()),
      last_reply_(std::make_unique<TNetReplyRFC>()) {}

TNetTCPConnection::~TNetTCPConnection() {
  if (io_handler_) {
    try {
      // Closes the handler directly rather than through CloseConnection, so OnDisconnected is not
      // raised from an object that is being destroyed.
      io_handler_->CloseHandler();
    } catch (...) {  // a destructor never throws
    }
    TNetTCPConnection::SetIOHandler(nullptr);
  }
}

void TNetTCPConnection::SetIOHandler(TNetIOHandler* handler) {
  if (handler == io_handler_) return;
  if (io_handler_owned_ && io_handler_) {
    TNetIOHandler* old = io_handler_;
    // Cleared before the delete, so nothing that runs during the handler's destruction reaches it
    // through this object; the detach step below then skips it too.
    io_handler_ = nullptr;
    socket_view_ = nullptr;
    delete old;
  }
  io_handler_owned_ = false;
  if (io_handler_) {
    io_handler_->SetWorkRelay(nullptr);
    io_handler_->RemoveFreeNotification(this);
  }
  if (handler) handler->SetWorkRelay(this);
  socket_view_ = dynamic_cast<TNetIOHandlerSocket*>(handler);
  if (handler) handler->FreeNotification(this);
  io_handler_ = handler;
}

void TNetTCPConnection::Notification(TComponent* component, TOperation operation) {
  TNetComponent::Notification(component, operation);
  if (operation == opRemove && component != nullptr && component == io_handler_) {
    io_handler_ = nullptr;
    socket_view_ = nullptr;
  }
}

bool TNetTCPConnection::IsConnected() { return io_handler_ && io_handler_->IsConnected(); }

void TNetTCPConnection::CloseConnection(bool notifyPeer) {
  // A failure while notifying the peer is held back until the handler is closed and the events are
  // raised; rethrown at once, it would leave the connection open.
  std::exception_ptr failure;
  try {
    if (notifyPeer && IsConnected()) NotifyPeerOfClose();
  } catch (...) {
    failure = std::current_exception();
  }
  if (io_handler_ && io_handler_->IsOpen()) {
    ReportStatus(hsDisconnecting);
    io_handler_->CloseHandler();
    DoDisconnected();
    ReportStatus(hsDisconnected);
  }
  if (failure) std::rethrow_exception(failure);
}

void TNetTCPConnection::CheckGracefulDisconnect(bool raiseIfDisconnected) {
  if (io_handler_) {
    io_handler_->CheckDisconnect(raiseIfDisconnected, false);
  } else if (raiseIfDisconnected) {
    RaiseNew<ENetException>("Not Connected");
  }
}

void TNetTCPConnection::RequireIOHandler() const {
  if (!io_handler_) RaiseNew<ENetNotConnected>();
}

void TNetTCPConnection::WriteDotTerminated(const TStringList& lines) {
  RequireIOHandler();
  io_handler_->WriteDotStuffedLines(lines, true);
}

void TNetTCPConnection::DoDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

void TNetTCPConnection::NotifyPeerOfClose() {}

void TNetTCPConnection::PrepareCommandLine(std::string&) {}

bool TNetTCPConnection::IsFinalReplyLine(std::string_view line) const {
  return TNetReplyRFC::IsFinalLine(line);
}

std::int16_t TNetTCPConnection::SendCommand(std::string line,
                                            const std::vector<std::int16_t>& allowed) {
  RequireIOHandler();
  PrepareCommandLine(line);
  io_handler_->WriteLine(line);
  return ReadResponse(allowed);
}

void TNetTCPConnection::ReadReplyLines() {
  RequireIOHandler();
  TStringList lines;
  // Reading goes on until a line is final: "250-a" asks for another, "250 b" ends the reply, and a
  // lone "220 ready" needs no further read. The first line is added before the loop, so its
  // last-line lookup has an element.
  lines.Add(io_handler_->ReadNonEmptyLine(std::numeric_limits<std::int32_t>::max()));
  while (!IsFinalReplyLine(lines[lines.Count() - 1])) lines.Add(io_handler_->ReadLine());
  last_reply_->SetReplyLines(lines);
}

std::int16_t TNetTCPConnection::ReadResponse(const std::vector<std::int16_t>& allowed) {
  ReadReplyLines();
  // The cast loses nothing, as valid codes end at 999; a reply without a code gives 0, which
  // passes only an empty list or one holding 0.
  return CheckReplyCode(static_cast<std::int16_t>(last_reply_->CodeValue()), allowed);
}

std::string TNetTCPConnection::ReadResponse(std::string_view allowedCode) {
  ReadReplyLines();
  if (!allowedCode.empty() && CompareTextNoCase(allowedCode, last_reply_->Code()) != 0)
    RaiseLastReply();
  return last_reply_->Code();
}

std::int16_t TNetTCPConnection::CheckReplyCode(std::int16_t code,
                                               const std::vector<std::int16_t>& allowed) {
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), code) == allowed.end())
    RaiseLastReply();
  return code;
}

// Callers count on this not returning: CheckReplyCode would otherwise hand back a code that is not
// allowed.
void TNetTCPConnection::RaiseLastReply() {
  last_reply_->RaiseAsError();
  QUENSTRAL_ASSERT(false);  // every reply kind used here raises
  throw ENetReplyError();
}

}  // namespace quenstral
