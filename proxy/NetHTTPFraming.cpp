#include "proxy/NetHTTPFraming.h"

#include <algorithm>
#include <vector>

#include "core/connection/NetBuffer.h"
#include "core/connection/NetIOHandler.h"
#include "runtime/Stream.h"
#include "runtime/Text.h"
#include "system/NetException.h"
#include "system/NetGlobal.h"

namespace quenstral {

namespace {

// A chunk-size line (size, blanks, extensions) may hold at most this many bytes with its LF.
constexpr std::int32_t MaxChunkSizeLine = 4096;

// Waits until the input buffer holds a whole line and answers where its LF is. Every byte is
// searched once: searched remembers how far the buffered bytes have been looked through.
THeadRead AwaitLineEnd(TNetIOHandler& io, const TReceiveMore& more, THeadAllowance& left,
                       std::int32_t& end) {
  if (left.Lines <= 0 || left.Bytes <= 0) return hrTooLarge;
  // A line fails at the first byte that is not its LF where either bound is reached: the
  // head's (no room left for the LF) or the line's (one byte past its length). The bound the
  // line reaches first decides how it fails, so the outcome is the same however its bytes
  // arrive; later in a head the head's bound comes first.
  const bool headBoundFirst = left.Bytes - 1 <= left.LineLength;
  const std::int32_t bound = headBoundFirst ? left.Bytes : left.LineLength + 1;
  const THeadRead over = headBoundFirst ? hrTooLarge : hrLineTooLong;
  TNetBuffer& input = *io.PendingInput();
  std::int32_t searched = 0;
  for (;;) {
    const std::int32_t available = input.Available();
    if (available > searched) {
      const std::int32_t found = input.SearchText("\n", searched);
      if (found >= bound) return over;
      if (found >= 0) {
        left.Bytes -= found + 1;
        --left.Lines;
        end = found;
        return hrDone;
      }
      searched = available;
    }
    // The line would need its LF at the bound or past it: receiving more cannot help, and
    // would let a peer fill memory.
    if (searched >= bound) return over;
    switch (more()) {
      case rrData:
        break;
      case rrEndOfStream:
        return hrClosed;
      case rrTimedOut:
        return hrTimedOut;
    }
  }
}

// Takes the line whose LF is at end out of the input buffer, without the LF and a CR before it.
std::string TakeLine(TNetIOHandler& io, std::int32_t end) {
  std::string line = io.PendingInput()->TakeString(end + 1);
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Control characters: C0 (HTAB among them) and DEL.
bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Cuts a header line into its name and its value trimmed of blanks; false when the line
// could be read otherwise by another party: a folded line, a name that is not a token, a
// NUL, CR or LF anywhere (other control characters in a value pass through unchanged).
bool SplitHeaderLine(std::string_view line, std::string_view& name, std::string_view& value) {
  if (line.empty() || IsBlank(line[0])) return false;
  // One pass over the line (a search for any of a set of characters looks each one up in the set).
  if (std::any_of(line.begin(), line.end(),
                  [](char c) { return c == '\0' || c == '\r' || c == '\n'; })) {
    return false;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = TrimBlanks(line.substr(colon + 1));
  return IsToken(name);
}

// A cursor over one header value.
class TValueScanner {
 public:
  explicit TValueScanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  void Skip() { ++pos_; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
  }
  std::string_view Token() {
    const std::size_t start = pos_;
    while (!AtEnd() && IsTokenChar(Peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // DQUOTE *( qdtext / quoted-pair ) DQUOTE, the scanner at its opening quote.
  bool QuotedString() {
    ++pos_;
    while (!AtEnd()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (AtEnd()) return false;
        const char escaped = text_[pos_++];
        if (IsControl(escaped) && escaped != '\t') return false;
      } else if (IsControl(c) && c != '\t') {
        return false;
      }
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// What the framing headers of a head say, collected over its lines.
struct TFramingFields {
  // A line or a framing value that cannot be relayed.
  bool Bad = false;
  bool HasLength = false;
  // The first Content-Length's digits without leading zeros, and their value when it fits.
  std::string LengthDigits;
  bool LengthOverflows = false;
  std::int64_t Length = 0;
  bool HasCoding = false;
  int Codings = 0;
  // The first transfer-coding is "chunked" without parameters.
  bool FirstIsChunked = false;
};

void CollectLength(std::string_view value, TFramingFields& fields, bool& repeated) {
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    fields.Bad = true;
    return;
  }
  const std::size_t firstSignificant = std::min(value.find_first_not_of('0'), value.size() - 1);
  const std::string_view digits = value.substr(firstSignificant);
  if (fields.HasLength) {
    if (digits == fields.LengthDigits) {
      repeated = true;
    } else {
      fields.Bad = true;
    }
    return;
  }
  fields.HasLength = true;
  fields.LengthDigits = digits;
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  for (const char c : digits) {
    const int digit = c - '0';
    if (fields.Length > (largest - digit) / 10) {
      fields.LengthOverflows = true;
      return;
    }
    fields.Length = fields.Length * 10 + digit;
  }
}

// ";" OWS token BWS "=" BWS ( token / quoted-string ) OWS, the scanner at the ";".
bool SkipTransferParameter(TValueScanner& scan) {
  scan.Skip();
  scan.SkipBlanks();
  if (scan.Token().empty()) return false;
  scan.SkipBlanks();
  if (scan.AtEnd() || scan.Peek() != '=') return false;
  scan.Skip();
  scan.SkipBlanks();
  if (scan.AtEnd()) return false;
  if (scan.Peek() == '"') {
    if (!scan.QuotedString()) return false;
  } else if (scan.Token().empty()) {
    return false;
  }
  scan.SkipBlanks();
  return true;
}

// The elements of one Transfer-Encoding value: a comma list (empty elements allowed) of
// token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) ).
void CollectCodings(std::string_view value, TFramingFields& fields) {
  fields.HasCoding = true;
  TValueScanner scan(value);
  for (;;) {
    scan.SkipBlanks();
    if (scan.AtEnd()) return;
    if (scan.Peek() == ',') {
      scan.Skip();
      continue;
    }
    const std::string_view coding = scan.Token();
    if (coding.empty()) break;
    bool parameters = false;
    scan.SkipBlanks();
    while (!scan.AtEnd() && scan.Peek() == ';') {
      if (!SkipTransferParameter(scan)) {
        fields.Bad = true;
        return;
      }
      parameters = true;
    }
    if (!scan.AtEnd() && scan.Peek() != ',') break;
    if (++fields.Codings == 1) {
      fields.FirstIsChunked = !parameters && SameTextNoCase(coding, "chunked");
    }
  }
  fields.Bad = true;
}

// Checks the header lines from first on and collects their framing headers. Content-Length
// lines that repeat the first one's value are removed: the origin server gets one length.
TFramingFields CollectFraming(TNetHeaderList& lines, int first) {
  TFramingFields fields;
  std::vector<int> repeats;
  for (int i = first; i < lines.Count(); ++i) {
    std::string_view name;
    std::string_view value;
    if (!SplitHeaderLine(lines[i], name, value)) {
      fields.Bad = true;
      continue;
    }
    if (SameTextNoCase(name, "Content-Length")) {
      bool repeated = false;
      CollectLength(value, fields, repeated);
      if (repeated) repeats.push_back(i);
    } else if (SameTextNoCase(name, "Transfer-Encoding")) {
      CollectCodings(value, fields);
    }
  }
  if (fields.HasCoding && fields.Codings == 0) fields.Bad = true;
  if (!repeats.empty()) {
    // Rebuilt in one pass rather than deleting line by line, which would cost a move of the
    // rest of the list for every repeat.
    TNetHeaderList kept = lines;
    kept.Clear();
    std::size_t next = 0;
    for (int i = 0; i < lines.Count(); ++i) {
      if (next < repeats.size() && repeats[next] == i) {
        ++next;
      } else {
        kept.Add(lines[i]);
      }
    }
    lines = std::move(kept);
  }
  return fields;
}

// Status lines may hold blanks and tabs, but no other control character.
bool StatusLineWellFormed(std::string_view line) {
  return !line.empty() &&
         std::none_of(line.begin(), line.end(), [](char c) { return IsControl(c) && c != '\t'; });
}

enum class TChunkSize { csGood, csBad, csTooLarge };

// A chunk-size line: hexadecimal digits, then optional blanks and extensions after ";".
// The size is refused as too large as soon as it passes MaxRequestBody, so it cannot overflow.
// A CR ends no line here either: one left in the line, the extensions included, is refused,
// since a party that ends lines at a CR would read the chunk's data from another byte.
TChunkSize ParseChunkSizeLine(std::string_view line, std::int64_t& size) {
  std::size_t i = 0;
  size = 0;
  if (line.find('\r') != std::string_view::npos) return TChunkSize::csBad;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    size = size * 16 + digit;
    if (size > MaxRequestBody) return TChunkSize::csTooLarge;
  }
  if (i == 0) return TChunkSize::csBad;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return i == line.size() || line[i] == ';' ? TChunkSize::csGood : TChunkSize::csBad;
}

TBodyRead BodyReadOf(THeadRead result) {
  switch (result) {
    case hrDone:
      return brDone;
    case hrTooLarge:
    case hrLineTooLong:
      return brBad;
    case hrTimedOut:
      return brTimedOut;
    case hrClosed:
      return brClosed;
  }
  return brBad;
}

// Reads one line of a chunked body within an allowance of its own; over it is brBad.
TBodyRead ReadChunkLine(TNetIOHandler& io, const TReceiveMore& more, THeadAllowance& left,
                        std::string& line) {
  return BodyReadOf(ReadHeadLine(io, more, left, line));
}

}  // namespace

TReceiveMore DeadlineReceiver(TNetIOHandler& io, std::chrono::steady_clock::time_point start,
                              std::int32_t limit) {
  if (limit <= 0) return [&io]() { return io.ReceiveMore(TimeoutInfinite); };
  const auto deadline = start + std::chrono::milliseconds(limit);
  return [&io, deadline]() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return rrTimedOut;
    return io.ReceiveMore(static_cast<std::int32_t>(left));
  };
}

THeadRead AwaitLine(TNetIOHandler& io, const TReceiveMore& more, THeadAllowance& left) {
  std::int32_t end = 0;
  return AwaitLineEnd(io, more, left, end);
}

THeadRead ReadHeadLine(TNetIOHandler& io, const TReceiveMore& more, THeadAllowance& left,
                       std::string& line) {
  line.clear();
  std::int32_t end = 0;
  const THeadRead result = AwaitLineEnd(io, more, left, end);
  if (result == hrDone) line = TakeLine(io, end);
  return result;
}

THeadRead ReadHeaderLines(TNetIOHandler& io, const TReceiveMore& more, THeadAllowance& left,
                          TNetHeaderList& lines) {
  std::string line;
  for (;;) {
    const THeadRead result = ReadHeadLine(io, more, left, line);
    if (result != hrDone || line.empty()) return result;
    lines.Add(std::move(line));
  }
}

void RaiseForUnfinishedRead(THeadRead read) {
  if (read == hrLineTooLong) RaiseNew<ENetReadLnMaxLineLengthExceeded>();
  if (read == hrTimedOut) RaiseNew<ENetReadTimeout>();
  RaiseNew<ENetConnClosedGracefully>();
}

void UnescapeDots(TNetHeaderList& lines) {
  for (int i = 0; i < lines.Count(); ++i) {
    if (lines[i].starts_with("..")) lines.SetStrings(i, lines[i].substr(1));
  }
}

namespace {

// "HTTP/" digit "." digit.
bool IsHttpVersion(std::string_view word) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return word.size() == 8 && word.starts_with("HTTP/") && digit(word[5]) && word[6] == '.' &&
         digit(word[7]);
}

}  // namespace

bool RequestLineWellFormed(std::string_view line) {
  const std::size_t firstBlank = line.find(' ');
  const std::size_t lastBlank = line.rfind(' ');
  // Exactly three words: without its version, a line could be read as a request without
  // header lines, whose header lines are the start of another.
  if (firstBlank == std::string_view::npos || firstBlank == 0 || lastBlank == firstBlank + 1 ||
      line.find(' ', firstBlank + 1) != lastBlank) {
    return false;
  }
  return IsHttpVersion(line.substr(lastBlank + 1)) &&
         std::none_of(line.begin(), line.end(), IsControl);
}

bool IsRequestLine(std::string_view line) {
  const std::size_t firstBlank = line.find(' ');
  const std::size_t lastBlank = line.rfind(' ');
  if (firstBlank == std::string_view::npos || firstBlank == lastBlank) return false;
  if (!IsToken(line.substr(0, firstBlank))) return false;
  return IsHttpVersion(line.substr(lastBlank + 1));
}

std::int32_t PortOfText(std::string_view text, std::int32_t fallback) {
  if (text.empty()) return fallback;
  if (text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::int32_t port = 0;
  for (const char c : text) port = port * 10 + (c - '0');
  return port <= 65535 ? port : 0;
}

namespace {

// Unreserved characters and the "%" of an escape.
bool IsUnreservedOrEscapeChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("-._~%").find(c) != std::string_view::npos;
}

// Unreserved characters, sub-delimiters and the "%" of an escape.
bool IsRegisteredNameChar(char c) {
  return IsUnreservedOrEscapeChar(c) ||
         std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// An IPv6 address as a URI writes one between brackets (RFC 3986 section 3.2.2, the zone as
// RFC 6874 writes it): hexadecimal digits, colons and dots, then optionally "%" and a zone of
// unreserved characters and escapes. Anything else in brackets would be looked up as a name.
bool IsIPv6LiteralText(std::string_view host) {
  const std::size_t zone = host.find('%');
  const std::string_view address = host.substr(0, zone);
  const auto addressChar = [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; };
  if (!std::all_of(address.begin(), address.end(), addressChar)) return false;
  if (zone == std::string_view::npos) return true;
  const std::string_view zoneText = host.substr(zone + 1);
  return std::all_of(zoneText.begin(), zoneText.end(), IsUnreservedOrEscapeChar);
}

// host [":" port] or "[" v6 "]" [":" port], as a whole authority without user information.
TTargetVerdict ReadHostAndPort(std::string_view text, std::int32_t defaultPort,
                               TRequestTarget& target) {
  std::string_view host;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return tvBad;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    target.IPv6 = true;
  } else {
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (host.find_first_of("[]") != std::string_view::npos) return tvBad;
  // A name or IPv4 address of the characters a URI allows there (RFC 3986 section 3.2.2); the
  // host goes on in the Host line as written.
  if (!target.IPv6 && !std::all_of(host.begin(), host.end(), IsRegisteredNameChar)) return tvBad;
  if (target.IPv6 && !IsIPv6LiteralText(host)) return tvBad;
  if (!rest.empty()) {
    if (rest.front() != ':') return tvBad;
    rest.remove_prefix(1);
    // A colon says a port follows.
    if (rest.empty()) return tvBad;
  }
  target.Port = PortOfText(rest, defaultPort);
  if (target.Port == 0) return tvBad;
  target.Host = host;
  return host.empty() ? tvNoHost : tvGood;
}

}  // namespace

TTargetVerdict ParseAbsoluteTarget(std::string_view uri, std::int32_t defaultPort,
                                   TRequestTarget& target) {
  target = {};
  constexpr std::string_view scheme = "http://";
  if (uri.size() < scheme.size() || !SameTextNoCase(uri.substr(0, scheme.size()), scheme))
    return tvBad;
  uri.remove_prefix(scheme.size());
  const std::size_t authorityEnd = std::min(uri.find_first_of("/?#"), uri.size());
  std::string_view authority = uri.substr(0, authorityEnd);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (ReadHostAndPort(authority, defaultPort, target) != tvGood) return tvBad;
  target.Authority = authority;
  std::string_view path = uri.substr(authorityEnd);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path.front() != '/') target.Path.push_back('/');
  target.Path.append(path);
  return tvGood;
}

TTargetVerdict ParseTunnelTarget(std::string_view text, std::int32_t defaultPort,
                                 TRequestTarget& target) {
  target = {};
  const TTargetVerdict verdict = ReadHostAndPort(text, defaultPort, target);
  if (verdict != tvBad) target.Authority = text;
  return verdict;
}

TNetHeaderList WithTargetHost(const TNetHeaderList& headers, std::string_view authority) {
  std::string hostLine("Host: ");
  hostLine.append(authority);
  TNetHeaderList named;
  bool placed = false;
  for (int i = 0; i < headers.Count(); ++i) {
    if (!SameTextNoCase(headers.NameOfLine(i), "Host")) {
      named.Add(headers[i]);
    } else if (!placed) {
      named.Add(hostLine);
      placed = true;
    }
  }
  if (!placed) named.Insert(0, hostLine);
  return named;
}

TRequestFraming CheckRequestHead(TNetHeaderList& headers) {
  const TFramingFields fields = CollectFraming(headers, 0);
  if (fields.Bad) return {fvBad, bfBad, 0};
  // A transfer coding decides the framing; a length beside it is dropped on the way on.
  if (fields.HasCoding) {
    if (fields.Codings == 1 && fields.FirstIsChunked) return {fvGood, bfChunked, 0};
    return {fvNotImplemented, bfBad, 0};
  }
  if (fields.LengthOverflows || fields.Length > MaxRequestBody) return {fvTooLarge, bfBad, 0};
  if (fields.Length > 0) return {fvGood, bfLength, fields.Length};
  return {};
}

TAnswerFraming CheckAnswerHead(TNetHeaderList& answer) {
  constexpr TAnswerFraming refused{false, -1};
  if (answer.Count() == 0 || !StatusLineWellFormed(answer[0])) return refused;
  const TFramingFields fields = CollectFraming(answer, 1);
  if (fields.Bad || fields.LengthOverflows) return refused;
  if (fields.HasCoding) return fields.HasLength ? refused : TAnswerFraming{true, -1};
  if (fields.HasLength) return {true, fields.Length};
  return {};
}

TBodyRead ReadBodyOfLength(TNetIOHandler& io, const TReceiveMore& more, std::int64_t length,
                           TStream& body) {
  if (length < 0) return brBad;
  TNetBuffer& input = *io.PendingInput();
  std::int64_t due = length;
  for (;;) {
    // Each arrival goes on into the stream at once, so the buffer holds at most one receive.
    const auto piece = static_cast<std::int32_t>(std::min<std::int64_t>(due, input.Available()));
    if (piece > 0) input.TakeToStream(&body, piece);
    due -= piece;
    if (due == 0) return brDone;
    switch (more()) {
      case rrData:
        break;
      case rrEndOfStream:
        return brClosed;
      case rrTimedOut:
        return brTimedOut;
    }
  }
}

TBodyRead ReadChunkedBody(TNetIOHandler& io, const TReceiveMore& more, TStream& body,
                          const TTrailerReceiver& trailerReceiver) {
  std::int64_t total = 0;
  std::string line;
  for (;;) {
    THeadAllowance sizeLine{MaxChunkSizeLine, 1};
    TBodyRead result = ReadChunkLine(io, more, sizeLine, line);
    if (result != brDone) return result;
    std::int64_t size = 0;
    switch (ParseChunkSizeLine(line, size)) {
      case TChunkSize::csGood:
        break;
      case TChunkSize::csBad:
        return brBad;
      case TChunkSize::csTooLarge:
        return brTooLarge;
    }
    if (size == 0) break;
    total += size;
    if (total > MaxRequestBody) return brTooLarge;
    result = ReadBodyOfLength(io, more, size, body);
    if (result != brDone) return result;
    // The line end after the data: a short line allowance, so stray data is not searched far.
    THeadAllowance dataEnd{2, 1};
    result = ReadChunkLine(io, more, dataEnd, line);
    if (result != brDone) return result;
    if (!line.empty()) return brBad;
  }
  THeadAllowance trailer;
  const TReceiveMore trailerMore = trailerReceiver ? trailerReceiver() : more;
  for (;;) {
    const TBodyRead result = ReadChunkLine(io, trailerMore, trailer, line);
    if (result != brDone || line.empty()) return result;
    // A trailer line is a header line: anything else would leave where the body ends to be
    // read otherwise by another party.
    std::string_view name;
    std::string_view value;
    if (!SplitHeaderLine(line, name, value)) return brBad;
  }
}

TReceiveMore BodyReceiver(TNetIOHandler& io, std::int32_t limit) {
  return [&io, limit]() { return io.ReceiveMore(limit > 0 ? limit : TimeoutInfinite); };
}

TTrailerReceiver TrailerReceiver(TNetIOHandler& io, std::int32_t limit) {
  return [&io, limit]() { return DeadlineReceiver(io, std::chrono::steady_clock::now(), limit); };
}

TBodyRead ReadAnnouncedBody(TNetIOHandler& io, const TRequestFraming& framing,
                            const TReceiveMore& more, const TTrailerReceiver& trailerReceiver,
                            TStream& body) {
  return framing.Framing == bfLength ? ReadBodyOfLength(io, more, framing.Length, body)
                                     : ReadChunkedBody(io, more, body, trailerReceiver);
}

void RaiseForUnfinishedRead(TBodyRead read) {
  RaiseForUnfinishedRead(read == brTimedOut ? hrTimedOut : hrClosed);
}

std::string HeaderBlock(std::string head, const TStringList& lines) {
  std::size_t size = head.size() + 2;
  for (int i = 0; i < lines.Count(); ++i) size += lines[i].size() + 2;
  head.reserve(size);
  for (int i = 0; i < lines.Count(); ++i) {
    head += lines[i];
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

std::int32_t StatusCode(const TNetHeaderList& answer) {
  if (answer.Count() == 0) return 0;
  // The second blank-separated word of the status line.
  const std::string_view line = answer[0];
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  const std::string_view rest = line.substr(blank + 1);
  return IntOrDefault(rest.substr(0, rest.find(' ')), 0);
}

bool IsInterimAnswer(const TNetHeaderList& answer) {
  const std::int32_t code = StatusCode(answer);
  return code >= 100 && code < 200;
}

bool AnswerHasBody(const TNetHeaderList& answer) {
  const std::int32_t code = StatusCode(answer);
  return !(IsInterimAnswer(answer) || code == 204 || code == 304);
}

namespace {

bool IsFramingHeader(std::string_view name) {
  return SameTextNoCase(name, "Transfer-Encoding") || SameTextNoCase(name, "Content-Length");
}

}  // namespace

TNetHeaderList WithDecodedLength(const TNetHeaderList& headers, std::int64_t length) {
  TNetHeaderList forwarded;
  bool replaced = false;
  for (int i = 0; i < headers.Count(); ++i) {
    if (!IsFramingHeader(headers.NameOfLine(i))) {
      forwarded.Add(headers[i]);
    } else if (!replaced) {
      forwarded.Add("Content-Length: " + std::to_string(length));
      replaced = true;
    }
  }
  return forwarded;
}

}  // namespace quenstral
