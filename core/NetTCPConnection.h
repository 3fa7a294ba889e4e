#pragma once

#include "core/NetComponent.h"
#include "runtime/StringList.h"

namespace quenstral {

class TNetIOHandler;
class TNetIOHandlerSocket;

// One TCP connection seen from above: holds an I/O handler, frees it when IOHandlerOwned is
// set, relays the handler's work reports as its own, and closes with status reports and an
// OnDisconnected event.
//
// A handler it does not own is only linked: when that handler is destroyed elsewhere the
// connection forgets it.
//
// Thread safety: worked by one thread. CloseConnection(false) may be called from another
// thread while the worker is blocked in a read; the read then ends with an error.
class TNetTCPConnection : public TNetComponent {
 public:
  explicit TNetTCPConnection(TComponent* owner = nullptr);
  ~TNetTCPConnection() override;

  TNotifyEvent OnDisconnected;

  TNetIOHandler* IOHandler() const noexcept { return io_handler_; }
  // Frees the current handler when owned, clears IOHandlerOwned, and links the new one.
  virtual void SetIOHandler(TNetIOHandler* handler);
  bool IOHandlerOwned() const noexcept { return io_handler_owned_; }
  void SetIOHandlerOwned(bool value) noexcept { io_handler_owned_ = value; }
  // The handler when it is a socket handler, else none.
  TNetIOHandlerSocket* SocketView() const noexcept { return socket_view_; }

  virtual bool IsConnected();
  // With notifyPeer and a live connection, NotifyPeerOfClose first; then, if the handler is
  // open: "Disconnecting.", close, OnDisconnected, "Disconnected.". Nothing when closed.
  virtual void CloseConnection(bool notifyPeer = true);
  virtual void CheckGracefulDisconnect(bool raiseIfDisconnected = true);
  // ENetNotConnected "Not connected." without an I/O handler.
  void RequireIOHandler() const;
  // The lines dot-stuffed, then a line holding a single dot.
  void WriteDotTerminated(const TStringList& lines);

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  virtual void DoDisconnected();
  // A protocol may send a farewell here.
  virtual void NotifyPeerOfClose();

 private:
  TNetIOHandler* io_handler_ = nullptr;
  bool io_handler_owned_ = false;
  TNetIOHandlerSocket* socket_view_ = nullptr;
};

}  // namespace quenstral
