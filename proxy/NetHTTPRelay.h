#pragma once

// What the proxy sends once a request is read, and how a client connection ends: its own
// answers, the request to the origin and the answer back, tunnels, and closes and resets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/connection/NetIOHandler.h"
#include "proxy/NetHTTPFraming.h"
#include "proxy/NetRelayCounters.h"

namespace quenstral {

class TNetSocketHandle;
class TNetTCPConnection;
class TStream;

// What the proxy sends once it has read a request, and how a client connection ends: the
// answers the proxy writes itself, the request to the origin server and its answer back to
// the client (with the waits on the origin), the two directions of a tunnel, and the close of
// a client connection whose input may still be coming, or its reset.

// ---- The answers the proxy writes itself.

inline constexpr std::string_view BadRequestAnswer = "HTTP/1.0 400 Bad Request\r\n\r\n";
inline constexpr std::string_view ForbiddenAnswer = "HTTP/1.0 403 Forbidden\r\n\r\n";
inline constexpr std::string_view ContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view PayloadTooLargeAnswer = "HTTP/1.0 413 Payload Too Large\r\n\r\n";
inline constexpr std::string_view HeaderFieldsTooLargeAnswer =
    "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n";
inline constexpr std::string_view NotImplementedAnswer = "HTTP/1.0 501 Not Implemented\r\n\r\n";
inline constexpr std::string_view BadGatewayAnswer = "HTTP/1.0 502 Bad Gateway\r\n\r\n";
inline constexpr std::string_view ServiceUnavailableAnswer =
    "HTTP/1.0 503 Service Unavailable\r\n\r\n";
inline constexpr std::string_view TunnelAnswer =
    "HTTP/1.0 200 Connection established\r\n"
    "Proxy-agent: Quenstral-Proxy/1.1\r\n"
    "\r\n";

// The answer to a request head refused for its framing: 400, 413 or 501.
std::string_view AnswerForVerdict(TFramingVerdict verdict);

// ---- Sockets, waits and the body pump.

// The socket handle under a handler; none for a handler without one (or no handler).
TNetSocketHandle* SocketHandleOf(TNetIOHandler* io);

// Header blocks are written in one send; bodies and tunnel bytes must not wait for the peer's
// delayed acknowledgement of them.
void SendWithoutDelay(TNetTCPConnection& connection);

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
  bool AwaitNewInput(TClock::time_point start,
                     TClock::time_point deadline = TClock::time_point::max());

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

// ---- The request to the origin server, and its answer back to the client. Once an answer
// has begun, an orderly close would pass a cut answer off as a whole one: a failure while it
// is sent resets the client.

// Writes the request to the origin as HTTP/1.0: the request line and the header lines, then
// the body. In one send when the body fits the send buffer, with Nagle's algorithm left on
// (nothing follows that send); otherwise head and body, with the algorithm off so that no
// piece waits for the origin's acknowledgement of the one before. Answers the bytes written.
std::int64_t SendRequest(TNetTCPConnection& origin, bool post, const std::string& path,
                         const TNetHeaderList& headers, TStream& body);
// Reads the origin's final answer head within the head limits, waiting through wait: before
// its first byte within the origin's silence limit (an origin may work a long time before it
// answers), from its first byte on within headLimit as well, however slowly its bytes come.
// Interim answers are dropped: the request went out as HTTP/1.0, and a client that waited for
// leave to send its body got that from this proxy. False when the head is too large or framed
// in a way the proxy will not pass on, comes after more than MaxInterimAnswers interim ones,
// or takes more than headLimit from its first byte; raises when the origin went silent or
// closed first.
bool ReadFinalAnswer(TNetIOHandler& originIO, TRelayWait& wait, std::int32_t headLimit,
                     TNetHeaderList& answer, TAnswerFraming& framing);

// Sends the answer's header block with the body bytes already received after it, in one send
// (a small answer then leaves in one packet), then streams the rest of the body (length -1:
// until the origin closes) as StreamBody does. The bytes sent go to counters, when given.
void StreamAnswer(TNetIOHandler& origin, TNetIOHandler& client, const TNetHeaderList& answer,
                  std::int64_t length, TRelayWait& wait, TRelayCounters* counters = nullptr);
// Reads a whole answer body (length -1: until the origin closes) into a memory stream,
// positioned at its start, through the origin's own reads.
std::unique_ptr<TStream> ReadWholeBody(TNetIOHandler& origin, std::int64_t length);
// Sends an answer whose body a document handler may have replaced: the whole stream, wherever
// its position, after a head that gives its length (a body framed by its length or by the
// close); a transfer coding and an answer without body keep their head. No stream, or an
// answer that has no body by its status, sends no body. The bytes sent go to counters, when
// given.
void SendDocument(TNetIOHandler& client, const TNetHeaderList& answer, TStream* stream,
                  TRelayCounters* counters = nullptr);

// ---- Tunnels.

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
               std::atomic<std::int64_t>* idleWakeups = nullptr,
               TRelayCounters* counters = nullptr);

// ---- How a client connection ends.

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

// An answer the proxy writes itself, before the connection closes: input the client sent on is
// read and dropped first (DropUnreadInputBeforeClose), so that the close does not become a
// reset that may cost the client the answer.
void AnswerAndEnd(TNetIOHandler& io, std::string_view answer);
// Ends a client connection whose last answer is out, the orderly way (its further input read
// and dropped first), and forgets what it sent that was not read: a closed connection carries
// no further line, whatever was received already.
void EndAfterAnswer(TNetTCPConnection& connection);

}  // namespace quenstral
