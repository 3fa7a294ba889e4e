/*
 * Manages the link between a connection and its I/O handler: attaching, replacing, forgetting and
 * closing it. SetIOHandler changes io_handler_ and socket_view_ together, and Notification clears
 * both when the handler is destroyed elsewhere. The calls that work on the handler check for a
 * missing one first.
 */
#include "core/NetTCPConnection.h"

#include <exception>

#include "core/NetIOHandler.h"
#include "core/NetIOHandlerSocket.h"
#include "system/NetException.h"

namespace quenstral {

TNetTCPConnection::TNetTCPConnection(TComponent* owner) : TNetComponent(owner) {}

TNetTCPConnection::~TNetTCPConnection() {
  if (io_handler_) {
    try {
      io_handler_->CloseHandler();
    } catch (...) {  // a destructor never throws
    }
    // Closing above is done for a handler that is not owned too; this call then frees an owned one
    // or unlinks the other. No status report or OnDisconnected comes from here.
    TNetTCPConnection::SetIOHandler(nullptr);
  }
}

void TNetTCPConnection::SetIOHandler(TNetIOHandler* handler) {
  if (handler == io_handler_) return;
  if (io_handler_owned_ && io_handler_) {
    // The members are cleared before the delete, so a removal notice sent during it matches
    // nothing and the unlinking below skips the freed handler.
    TNetIOHandler* old = io_handler_;
    io_handler_ = nullptr;
    socket_view_ = nullptr;
    delete old;
  }
  // Ownership does not pass to the new handler: SetIOHandlerOwned(true) has to come after this
  // call.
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
  // A failed farewell must not keep the connection open, so its error is held until the close is
  // done and then rethrown.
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
  if (!io_handler_) RaiseNew<ENetNotConnected>("Not connected.");
}

void TNetTCPConnection::WriteDotTerminated(const TStringList& lines) {
  RequireIOHandler();
  io_handler_->WriteDotStuffedLines(lines, true);
}

void TNetTCPConnection::DoDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

void TNetTCPConnection::NotifyPeerOfClose() {}

}  // namespace quenstral
