#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "proxy/NetHeaderList.h"

namespace quenstral {

class TNetIOHandler;
class TStream;

// How HTTP messages are framed on their way through the proxy: the answers it writes itself,
// how a request announces its body and how that body is read, and the header blocks it sends.

inline constexpr std::string_view BadRequestAnswer = "HTTP/1.0 400 Bad Request\r\n\r\n";
inline constexpr std::string_view ForbiddenAnswer = "HTTP/1.0 403 Forbidden\r\n\r\n";
inline constexpr std::string_view ContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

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

struct TAnnouncedBody {
  TBodyFraming framing = bfNone;
  std::int32_t length = 0;
};

bool IsFramingHeader(std::string_view name);
// Chunked framing wins over a length. A transfer coding other than chunked alone, lengths
// that disagree, or a blank between a framing header's name and its colon would leave this
// proxy and the origin server reading different bodies: such a request is refused. A length
// that is not a positive 32-bit number counts as absent.
TAnnouncedBody AnnouncedBody(const TNetHeaderList& headers);
// A chunk-size line: hexadecimal digits, then optional blanks and extensions after ";".
bool ParseChunkSize(const std::string& line, std::int64_t& size);
// Reads a chunked body, decoded, into body; extensions and trailer lines are dropped. False
// when the chunks are malformed or add up to more than a relayed body can hold.
bool ReadChunkedBody(TNetIOHandler& io, TStream& body);
// The header lines of a request whose chunked body goes on decoded: the framing headers (with
// their continuation lines) give way to one Content-Length where the first of them stood.
TNetHeaderList WithDecodedLength(const TNetHeaderList& headers, std::int64_t length);

}  // namespace quenstral
