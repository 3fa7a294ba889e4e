#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/connection/NetIOHandler.h"
#include "proxy/NetRelayCounters.h"

namespace quenstral {

class TNetSocketHandle;
class TNetTCPConnection;

// The byte pumps of the proxy: an answer body from the origin server to the client, the two
// directions of a tunnel, and the end of a client connection whose input may still be coming.

// Header blocks are written in one send; bodies and tunnel bytes must not wait for the peer's
// delayed acknowledgement of them.
void SendWithoutDelay(TNetTCPConnection& connection);

// Moves the body bytes source already holds, at most length of them (all when length is -1),
// onto the end of text; answers how many were moved, which counts against a known length only.
std::int64_t TakeBufferedBody(TNetIOHandler& source, std::string& text, std::int64_t length);

// Whether a client has gone: its connection failed (the peer reset it) or was closed here. A
// client that only ended its sending (a half-close) has not: it still reads.
bool ClientGone(TNetIOHandler& client);

// How a relay waits on its origin server: at most silenceLimit milliseconds without input
// (0 or less: no limit). The client is looked at (ClientGone) once every watchInterval of wall
// time, whatever the origin does meanwhile (bytes already buffered, a steady trickle, or
// silence): a gone client ends the relay with ENetClosedSocket, so that an origin that keeps
// sending cannot hold the worker for a client that has left. A wait on an origin with input
// costs one clock read; the look itself comes at most once per interval.
class TRelayWait {
 public:
  using TClock = std::chrono::steady_clock;

  TRelayWait(TNetIOHandler& origin, TNetIOHandler& client, std::int32_t silenceLimit,
             std::int32_t watchInterval);

  // True when the origin has input (bytes or its end of stream) within the silence limit.
  bool WaitForOrigin();
  // Receives more from the origin within the silence limit, for the head reader, which asks
  // only when the bytes it holds are not enough: it waits for input beyond what is buffered.
  // rrData, rrEndOfStream, or rrTimedOut when the limit (or the deadline, when it comes
  // first) ran out.
  TNetReadResult ReceiveFromOrigin(TClock::time_point deadline = TClock::time_point::max());

 private:
  // Looks at the client when its look is due; the next one is due an interval later.
  void LookAtClientWhenDue(TClock::time_point now);
  // Waits for input beyond what the origin's handler holds, within the silence limit counted
  // from start and by the deadline, looking at the client whenever its look falls due.
  bool AwaitNewInput(TClock::time_point start, TClock::time_point deadline = TClock::time_point::max());

  TNetIOHandler& origin_;
  TNetIOHandler& client_;
  // The origin's socket, looked up once: the wait runs before every piece of a body.
  TNetSocketHandle* origin_handle_;
  std::int32_t silence_limit_;
  std::int32_t watch_interval_;
  TClock::time_point next_look_;
};

// Copies length bytes (all until the peer closes when length is -1) as they arrive, in pieces
// of at most the source's receive buffer size, waiting through wait. A source silent for the
// wait's limit fails with ENetReadTimeout; one closing before length bytes came, with
// ENetConnClosedGracefully. The bytes written go to counters, when given.
void StreamBody(TNetIOHandler& source, TNetIOHandler& destination, std::int64_t length,
                TRelayWait& wait, TRelayCounters* counters = nullptr);

// One worker serves both directions of a tunnel: it waits on both sockets at once and
// forwards whatever arrived, in arrival order per direction, without delay. wait bounds each
// wait in milliseconds; with TimeoutInfinite a wait ends only when something happens (bytes,
// an end of stream, a failure, or a close here), so an idle tunnel costs no wakeups. A side
// that ends its sending has that end passed on to the other side, whose bytes keep coming
// until it ends too; then the tunnel ends. A side closed here (a server stop: another thread
// releases its socket) ends it at once, also in a wait; a failed side ends it with its error.
// Each wakeup that finds nothing to forward and no end to pass on (a bounded wait that ran
// out, or a readiness with nothing behind it) adds one to idleWakeups, when given; the bytes
// forwarded either way go to counters, when given.
void RunTunnel(TNetIOHandler& clientIO, TNetIOHandler& targetIO, std::int32_t wait,
               std::atomic<std::int64_t>* idleWakeups = nullptr, TRelayCounters* counters = nullptr);

// Ends a connection with a reset: the peer sees a failure, never an orderly end of stream.
void ResetConnection(TNetIOHandler& io) noexcept;

// How long, and for how many bytes, a client's further input is read and dropped before its
// connection closes.
inline constexpr std::int32_t RefusalDrainTime = 2000;
inline constexpr std::int64_t RefusalDrainBytes = 1024 * 1024;

// An answer has to reach the client before the connection ends: closing with input still
// unread makes the system reset the connection, and a client that sees the reset may lose the
// answer it had not read yet. So the sending side ends first (the client sees the answer
// complete), and what the client still sends is read and dropped until it closes, for a bounded
// time and count: a client that goes on sending gets its reset after all.
void DropInputBeforeClose(TNetIOHandler& io);
// DropInputBeforeClose when the client has sent more than was read (bytes buffered or
// waiting); a client that sent nothing more is left to close at once. True when the client's
// connection was found open with nothing more from it: it can then close without another look.
bool DropUnreadInputBeforeClose(TNetIOHandler& io);

}  // namespace quenstral
