#pragma once

// Reading and checking HTTP messages: bounded head reading, the checks that decide whether a
// request or an answer is framed one way only, and the readers of bodies by length or chunks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/connection/NetIOHandler.h"
#include "proxy/NetHeaderList.h"

namespace quenstral {

class TStream;

// How HTTP messages are framed on their way through the proxy: how a head is read within its
// limits and checked, how a request announces its body and how that body is read, and the
// header blocks the proxy sends. (The answers the proxy writes itself are NetHTTPRelay's.)

// ---- Reading a head within its limits.

// A message head (the request or status line and the header block, line ends included) may
// hold at most this many bytes and lines; the empty line that ends it counts as a line.
inline constexpr std::int32_t MaxHeadBytes = 64 * 1024;
inline constexpr std::int32_t MaxHeadLines = 256;
// One line may hold at most this many bytes before its LF (a CR there included), as every
// line a connection reads by default.
inline constexpr std::int32_t MaxHeadLineLength = TNetIOHandler::DefaultMaxLineLength;
// Interim answers (1xx) an origin server may send before its final answer; one more and the
// client gets "502 Bad Gateway".
inline constexpr std::int32_t MaxInterimAnswers = 16;

// What is left of one head's allowance while it is read.
struct THeadAllowance {
  std::int32_t Bytes = MaxHeadBytes;
  std::int32_t Lines = MaxHeadLines;
  std::int32_t LineLength = MaxHeadLineLength;
};

// How a bounded read ended: done, over the allowance, one line longer than a line may be, out
// of time, or the peer's end of stream came first.
enum class THeadRead { hrDone, hrTooLarge, hrLineTooLong, hrTimedOut, hrClosed };
using enum THeadRead;

// Asks the transport for more input: rrData when bytes were appended to the handler's input
// buffer, rrEndOfStream when the peer has ended its stream, rrTimedOut when the caller's limit
// ran out. The caller's waits (a deadline, an idle limit, a watch on another connection) live
// in it; it may raise (socket errors, a stop).
using TReceiveMore = std::function<TNetReadResult()>;
// A receiver whose waits all end by a deadline limit milliseconds after start (no limit when 0
// or less): a head must be complete within its time, however slowly its bytes come.
TReceiveMore DeadlineReceiver(TNetIOHandler& io, std::chrono::steady_clock::time_point start,
                              std::int32_t limit);

// Waits until the input buffer holds a whole line (up to LF), without taking it out, and
// counts it against the allowance (its bytes with the LF, and one line). A line that leaves no
// room for its LF is hrTooLarge, one longer than LineLength hrLineTooLong; when it is both,
// the bound its bytes reach first decides, so that the outcome does not depend on how they
// arrive. Either comes as soon as the bytes buffered without a line end reach the bound,
// without receiving more: the input buffer then holds at most the allowance and one receive.
// Bytes are searched for the LF once each, however the line arrives. The allowance is
// unchanged unless hrDone.
THeadRead AwaitLine(TNetIOHandler& io, const TReceiveMore& more, THeadAllowance& left);
// As AwaitLine, then takes the line out: without its LF and a CR just before it.
THeadRead ReadHeadLine(TNetIOHandler& io, const TReceiveMore& more, THeadAllowance& left,
                       std::string& line);
// Header lines up to the empty line (taken, not stored) into lines, each as ReadHeadLine.
THeadRead ReadHeaderLines(TNetIOHandler& io, const TReceiveMore& more, THeadAllowance& left,
                          TNetHeaderList& lines);

// A head with a line over the line limit (hrLineTooLong), one that ran out of time, or one whose
// peer ended it ends the connection without an answer: raises the read's error
// (ENetReadLnMaxLineLengthExceeded, ENetReadTimeout, ENetConnClosedGracefully).
[[noreturn]] void RaiseForUnfinishedRead(THeadRead read);

// Lines beginning with two dots lose the first, as every line the proxy reads as a block;
// the head checks below see the lines after it.
void UnescapeDots(TNetHeaderList& lines);

// ---- Which heads are relayed.

enum class TFramingVerdict { fvGood, fvBad, fvTooLarge, fvNotImplemented };
using enum TFramingVerdict;

// The largest request body the relay takes: its lengths are 32-bit.
inline constexpr std::int64_t MaxRequestBody = std::numeric_limits<std::int32_t>::max();

// Header blocks go out as one send each: head, then the lines, each ended by CR LF, and the
// empty line.
std::string HeaderBlock(std::string head, const TStringList& lines);

// The status code of an answer's status line; 0 when there is none.
std::int32_t StatusCode(const TNetHeaderList& answer);
// An interim answer (1xx) comes before the real one.
bool IsInterimAnswer(const TNetHeaderList& answer);
// Answers with these codes end at their empty line, whatever their headers say.
bool AnswerHasBody(const TNetHeaderList& answer);

// How a request announces its body: by its length, by chunks, not at all, or in a way this
// proxy cannot relay safely.
enum class TBodyFraming { bfNone, bfLength, bfChunked, bfBad };
using enum TBodyFraming;

// What a checked request head announces; Length only for bfLength, Framing bfBad whenever
// Verdict is not fvGood.
struct TRequestFraming {
  TFramingVerdict Verdict = fvGood;
  TBodyFraming Framing = bfNone;
  std::int64_t Length = 0;
};

// A request line as the command layer received it: method, target and HTTP version ("HTTP/"
// digit "." digit), separated by single spaces, and no control character.
bool RequestLineWellFormed(std::string_view line);
// Whether a line is an HTTP request line at all: a method (a token), then words separated by
// blanks, the last an HTTP version ("HTTP/" digit "." digit). A request of a method the proxy
// does not relay is read as one, head and body, so that its body is never taken for lines.
bool IsRequestLine(std::string_view line);

// ---- Where a request goes.

// A port text: empty gives fallback; 1 to 5 decimal digits with a value from 1 to 65535 give
// that value; anything else (signs, blanks, other bases, 0) gives 0.
std::int32_t PortOfText(std::string_view text, std::int32_t fallback);

// The origin of a relayed request, or the target of a tunnel.
struct TRequestTarget {
  // The host: a name or an address; an IPv6 literal without its brackets.
  std::string Host;
  bool IPv6 = false;
  std::int32_t Port = 0;
  // Host and port as the client wrote them, without user information: the Host line.
  std::string Authority;
  // What follows the authority, as the client wrote it, up to a fragment; "/" when empty.
  std::string Path;
};

// How a target was read: usable, malformed (answered 400), or without a host.
enum class TTargetVerdict { tvGood, tvBad, tvNoHost };
using enum TTargetVerdict;

// An absolute "http://" target (the scheme in any letter case): the authority runs to the
// first "/", "?" or "#"; user information before its last "@" is dropped; the host is a name,
// an IPv4 address or a bracketed IPv6 literal, followed by ":" and a port or by nothing
// (defaultPort). Any other target (another scheme, a path, a query holding a URI) is tvBad: it
// is never relayed, so no text after the start of a target can choose where the request goes.
TTargetVerdict ParseAbsoluteTarget(std::string_view uri, std::int32_t defaultPort,
                                   TRequestTarget& target);
// A tunnel's "host:port" or "[v6]:port" (defaultPort when absent): tvBad for a malformed port or
// brackets, tvNoHost for an empty host.
TTargetVerdict ParseTunnelTarget(std::string_view text, std::int32_t defaultPort,
                                 TRequestTarget& target);

// The header lines with the Host line naming authority: the first Host line replaced, later
// ones dropped, or a Host line put first when there was none. A proxy names the host of the
// absolute target it was given, whatever the client's Host line said.
TNetHeaderList WithTargetHost(const TNetHeaderList& headers, std::string_view authority);
// Checks a request's header lines so that no origin server can read its framing otherwise
// than this proxy: fvBad for a folded line, a name that is not a token, a NUL or CR in a line,
// a Content-Length that is not digits or lengths that differ, a malformed Transfer-Encoding;
// fvNotImplemented for a well-formed Transfer-Encoding other than chunked alone; fvTooLarge
// for a length beyond MaxRequestBody (unless a transfer coding decides the framing). With
// several faults the verdict is fvBad, then fvNotImplemented, then fvTooLarge. Repeated
// Content-Length lines of the same value leave headers as one line, the first.
TRequestFraming CheckRequestHead(TNetHeaderList& headers);

// What a checked answer head (status line first) announces: Length -1 means the body runs
// until the origin server closes.
struct TAnswerFraming {
  bool Good = true;
  std::int64_t Length = -1;
};
// The same line rules for an origin server's answer head (its status line may hold blanks
// but no control character other than a tab); a transfer coding means the body runs until
// the close, and one together with a Content-Length is refused.
TAnswerFraming CheckAnswerHead(TNetHeaderList& answer);

// ---- Reading a request body.

enum class TBodyRead { brDone, brBad, brTooLarge, brTimedOut, brClosed };
using enum TBodyRead;

// Reads exactly length bytes into body (at its position): those in the input buffer first,
// the rest as more() brings them; nothing past length is taken out of the input buffer.
// brClosed when the peer ends its stream first, brTimedOut when more() runs out of time.
TBodyRead ReadBodyOfLength(TNetIOHandler& io, const TReceiveMore& more, std::int64_t length,
                           TStream& body);
// Gives the receiver of a chunked body's trailer section, made when the last chunk's line has
// come: a trailer is a head, with a time limit of its own from that moment.
using TTrailerReceiver = std::function<TReceiveMore()>;

// Reads a chunked body, decoded, into body; extensions and trailer lines are dropped (the
// trailer lines within a head's allowance of their own, received through trailerReceiver's
// receiver when given, else through more). brBad for malformed chunks, a chunk-size line of
// more than a few KiB, a trailer line that is not a header line (as CheckRequestHead reads
// one) or too many trailer lines; brTooLarge when the chunks add up to more
// than MaxRequestBody. Nothing past the body is taken.
TBodyRead ReadChunkedBody(TNetIOHandler& io, const TReceiveMore& more, TStream& body,
                          const TTrailerReceiver& trailerReceiver = {});

// A receiver for a request body: each wait may last the idle limit (no limit when 0 or less).
TReceiveMore BodyReceiver(TNetIOHandler& io, std::int32_t limit);
// The trailer section of a chunked body is a head: it must be complete within the head's time
// limit of the last chunk's line, however slowly its bytes come.
TTrailerReceiver TrailerReceiver(TNetIOHandler& io, std::int32_t limit);
// Reads the body a checked head announces (a length or chunks) into body.
TBodyRead ReadAnnouncedBody(TNetIOHandler& io, const TRequestFraming& framing,
                            const TReceiveMore& more, const TTrailerReceiver& trailerReceiver,
                            TStream& body);
// A body that ran out of time (brTimedOut) or whose peer ended it first ends the connection
// without an answer, as an unfinished head does (ENetReadTimeout, ENetConnClosedGracefully).
[[noreturn]] void RaiseForUnfinishedRead(TBodyRead read);

// The header lines of a checked request whose chunked body goes on decoded: the framing
// headers give way to one Content-Length where the first of them stood.
TNetHeaderList WithDecodedLength(const TNetHeaderList& headers, std::int64_t length);

}  // namespace quenstral
