#pragma once

// The socket transport under every connection: receives with timeouts, notices the peer's
// close, sends in a loop and connects, optionally within a time limit.

#include <cstdint>
#include <span>
#include <string>

#include "core/connection/NetIOHandlerSocket.h"
#include "runtime/Thread.h"

namespace quenstral {

class TNetSocketHandle;

// The socket I/O handler every connection of the system uses: receives into the input buffer
// with timeouts, notices the peer's close, waits for readiness, sends in a loop, and connects,
// optionally within ConnectTimeout on a helper thread.
//
// The peer's close is noticed by a receive of 0 bytes; the next CheckDisconnect then closes
// the socket and reports hsDisconnected, once. Unread input stays readable afterwards, and
// IsConnected stays true while any remains.
//
// Thread safety: worked by the thread that serves the connection. Another thread may call
// CloseHandler: a read blocked in a wait or a receive on the socket then ends with an error
// (ENetClosedSocket, ENetConnClosedGracefully or a socket error), at once.
class TNetIOHandlerStack : public TNetIOHandlerSocket {
 public:
  explicit TNetIOHandlerStack(TComponent* owner = nullptr);
  ~TNetIOHandlerStack() override;

  // The handler factory registered as the default handler class.
  static TNetIOHandler* Make(TComponent* owner);

  std::int32_t FillInputBuffer(bool raiseIfDisconnected, std::int32_t timeout,
                               bool raiseOnTimeout) override;
  void CheckDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) override;
  void PollInput(std::int32_t milliseconds) override;
  bool IsReadable(std::int32_t milliseconds) override;
  // Polls first (may take in data or notice the close), then the socket rule.
  bool IsConnected() override;
  // ENetNotConnected on a handler that was never opened.
  void SendDirect(TBytes& bytes) override;

  // Connects the prepared socket, giving up after timeout milliseconds (-1, -2: no limit):
  // ENetConnectTimeout "Connect timed out." with the handler closed. ENetNotConnected when
  // the handler holds no socket.
  void TimedConnect(std::int32_t timeout);

 protected:
  void ConnectSocket() override;

 private:
  // Keeps the received bytes (through the intercept) as pending input; answers the count kept.
  std::int32_t TakeReceived(std::span<const std::uint8_t> received);

  // A block was sent since the last receive: the answer to it is seldom there yet.
  bool sent_since_receive_ = false;
};

// Runs one blocking connect of a socket handle, recording a failure for the thread that waits.
// A failure caused by the socket being closed under the connect (a timed-out connect) is not
// recorded. FailureCode and FailureText are written before the body ends and may be read once
// Finished() answers true.
class TNetConnectThread : public TThread {
 public:
  explicit TNetConnectThread(TNetSocketHandle* target);
  ~TNetConnectThread() override;

  bool Failed() const noexcept { return failed_; }
  std::int32_t FailureCode() const noexcept { return failure_code_; }
  const std::string& FailureText() const noexcept { return failure_text_; }

 protected:
  void Execute() override;

 private:
  TNetSocketHandle* target_;
  bool failed_ = false;
  std::int32_t failure_code_ = 0;
  std::string failure_text_;
};

}  // namespace quenstral
