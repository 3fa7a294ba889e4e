#pragma once

// One TCP connection seen from above: it holds the I/O handler, reports its work and its
// close, and speaks a simple command-and-reply line protocol.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection/NetComponent.h"
#include "core/connection/NetReply.h"
#include "runtime/StringList.h"

namespace quenstral {

class TNetIOHandler;
class TNetIOHandlerSocket;

// One TCP connection seen from above: holds an I/O handler, frees it when IOHandlerOwned is
// set, relays the handler's work reports as its own, and closes with status reports and an
// OnDisconnected event. It also speaks a compact line protocol: a command line answered by a
// numeric reply (RFC-style, "250-more" / "250 last"), kept in LastReply.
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

  // ---- Commands and replies. An empty list of allowed codes accepts any code.
  virtual std::int16_t SendCommand(std::string line, const std::vector<std::int16_t>& allowed = {});
  // Reads one reply, skipping empty lines before it, into LastReply.
  virtual void ReadReplyLines();
  virtual std::int16_t ReadResponse(const std::vector<std::int16_t>& allowed);
  // The code as text, compared with the allowed text ignoring case (empty: any).
  virtual std::string ReadResponse(std::string_view allowedCode);
  virtual std::int16_t CheckReplyCode(std::int16_t code, const std::vector<std::int16_t>& allowed);
  // LastReply raised as its own error.
  [[noreturn]] virtual void RaiseLastReply();
  // An error of class E whose message is LastReply's text lines, each followed by CR LF.
  template <class E>
  [[noreturn]] void RaiseLastReply() {
    std::string message;
    for (int i = 0; i < last_reply_->Text().Count(); ++i)
      message += last_reply_->Text()[i] + "\r\n";
    throw E(message);
  }
  TNetReply* LastReply() const noexcept { return last_reply_.get(); }
  TNetReply* GreetingReply() const noexcept { return greeting_reply_.get(); }

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  virtual void DoDisconnected();
  // A protocol may send a farewell here.
  virtual void NotifyPeerOfClose();
  // May change a command line before it is sent.
  virtual void PrepareCommandLine(std::string& line);
  // Whether a line read ends a reply of this connection's reply kind.
  virtual bool IsFinalReplyLine(std::string_view line) const;

 private:
  std::unique_ptr<TNetReply> greeting_reply_;
  TNetIOHandler* io_handler_ = nullptr;
  std::unique_ptr<TNetReply> last_reply_;
  bool io_handler_owned_ = false;
  TNetIOHandlerSocket* socket_view_ = nullptr;
};

}  // namespace quenstral
