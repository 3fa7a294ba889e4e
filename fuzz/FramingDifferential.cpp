/*
 * Reads one input twice, with the proxy's own framing functions and with http_parser, and compares
 * what the two made of it. Each side fills a TMessageRead with the start line's parts, the header
 * fields, the body's framing and pieces, and the place where the message ends. Compare picks the
 * request or answer pair of readers, settles which side accepted the input, and looks for the
 * first entry of Rules that covers that kind of message and difference. The predicates behind the
 * rules judge the raw bytes alone and share nothing with either reading, so they can be tested on
 * inputs that one side refused. The order of Rules matters, since several predicates may hold for
 * one input.
 */
#include "fuzz/FramingDifferential.h"

#include <http_parser.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "core/connection/NetBuffer.h"
#include "core/connection/NetIOHandler.h"
#include "proxy/NetHTTPFraming.h"
#include "proxy/NetHTTPProxyServer.h"
#include "proxy/NetHeaderList.h"
#include "runtime/Stream.h"
#include "system/NetGlobal.h"

namespace quenstral::differential {

namespace {

using TBody = TMessageRead::TBody;

// ---- The proxy's reading

// An I/O handler over bytes in memory: its input buffer holds them all from the start, and its
// transport has nothing more (the peer's end of stream).
class TBytesIOHandler : public TNetIOHandler {
 public:
  explicit TBytesIOHandler(std::string_view bytes) {
    OpenHandler();
    PendingInput()->AppendData(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  std::int32_t FillInputBuffer(bool, std::int32_t, bool) override { return 0; }
  void CheckDisconnect(bool, bool) override {}
  void PollInput(std::int32_t) override {}
};

// Keeps every write as a piece: with the whole input buffered, a body reader writes a chunk's
// data (or a length's) in one write.
class TPieceStream : public TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  // Copies the bytes, so the caller may reuse its buffer. One call makes one piece, which lets the
  // chunks be compared one by one with those the reference announces.
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    Pieces.emplace_back(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    size_ += count;
    return count;
  }
  // The arguments are ignored: the stream only grows at its end, so its position is its size.
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return size_; }
  std::int64_t Size() override { return size_; }
  void SetSize(std::int64_t size) override { size_ = size; }

  std::vector<std::string> Pieces;

 private:
  std::int64_t size_ = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the text given and lives no longer than it. Only spaces and tabs go,
// so a CR or another control character stays visible to the comparison; text of blanks alone comes
// back empty.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Header lines the head checks accepted: a token, a colon, the value.
void AddFields(const TNetHeaderList& lines, int first, TMessageRead& read) {
  // A request's list holds header lines alone and starts at 0; an answer's list has the status
  // line at index 0, so it starts at 1.
  for (int i = first; i < lines.Count(); ++i) {
    const std::string_view line = lines[i];
    // Needs a line with a colon. Without one, npos + 1 wraps to 0 and the whole line would become
    // both the name and the value, so this runs only on heads that have passed their check. "Host:
    // a" gives the pair "Host" and "a".
    const std::size_t colon = line.find(':');
    read.Fields.emplace_back(std::string(line.substr(0, colon)),
                             std::string(TrimBlanks(line.substr(colon + 1))));
  }
}

// The rest of a body as one piece, as the relay passes it on.
void JoinPieces(std::vector<std::string>& pieces) {
  // An empty body ends up with no piece at all instead of one empty piece. The reference's side
  // opens a piece only when body data arrives, so both describe an empty body alike.
  std::string whole;
  for (const std::string& piece : pieces) whole += piece;
  pieces.clear();
  if (!whole.empty()) pieces.push_back(std::move(whole));
}

// The bytes consumed, found as the input's size less what is still buffered: 100 bytes with 40
// left give 60. This holds because the handler's FillInputBuffer adds nothing after the
// constructor.
std::size_t Taken(std::string_view bytes, TNetIOHandler& io) {
  return bytes.size() - static_cast<std::size_t>(io.PendingInput()->Available());
}

// What the readers get when the buffer runs dry. It answers the end of the stream and not a
// timeout, so an input cut short is judged as one whose sender closed.
const TReceiveMore NothingMore = [] { return rrEndOfStream; };

// The method the command layer hands the line to (its first word in any letter case), when it
// is one the proxy relays; the parameter text follows the blank after it.
std::string_view RelayedMethod(std::string_view line, std::string_view& parameters) {
  for (const std::string_view method : {"GET", "POST"}) {
    if (SameTextNoCase(line, method)) return method;
    if (line.size() > method.size() && line[method.size()] == ' ' &&
        SameTextNoCase(line.substr(0, method.size()), method)) {
      parameters = line.substr(method.size() + 1);
      return method;
    }
  }
  return {};
}

}  // namespace

// As TNetHTTPProxyServer::HandleExecute and Relay read a request: the request line within the
// head's allowance, the dispatch, the header lines, the head checks, the target, the body.
TMessageRead OurRequest(std::string_view bytes) {
  // Handed back as it stands by each early return below. Accepted is set only after the body was
  // read whole, so a refusal at any stage looks the same to Compare.
  TMessageRead read;
  TBytesIOHandler io(bytes);
  THeadAllowance allowance;
  std::string line;
  if (ReadHeadLine(io, NothingMore, allowance, line) != hrDone) return read;
  std::string_view parameters;
  const std::string_view method = RelayedMethod(line, parameters);
  if (method.empty()) return read;
  TNetHeaderList headers;
  if (ReadHeaderLines(io, NothingMore, allowance, headers) != hrDone) return read;
  UnescapeDots(headers);
  // Copied after the dots are unescaped but before the check, which is given the list itself. The
  // comparison thus sees the fields as they arrived, whatever the check does to the list.
  const TNetHeaderList received = headers;
  const TRequestFraming framing = CheckRequestHead(headers);
  if (framing.Verdict != fvGood || !RequestLineWellFormed(line)) return read;
  TStringList words;
  SplitOnDelimiter(parameters, &words, " ");
  TRequestTarget target;
  // The count is tested first because words[0] needs an entry.
  if (words.Count() == 0 ||
      ParseAbsoluteTarget(words[0], TNetHTTPProxyServer::DefaultOriginPort, target) != tvGood) {
    return read;
  }
  TPieceStream body;
  // A length or chunked body must be read to its end, or the whole message counts as refused: a
  // Content-Length of 10 with 4 bytes behind it is not accepted. With neither framing nothing is
  // read here, and what follows the head stays buffered as the start of a next message.
  if (framing.Framing == bfLength &&
      ReadBodyOfLength(io, NothingMore, framing.Length, body) != brDone)
    return read;
  if (framing.Framing == bfChunked && ReadChunkedBody(io, NothingMore, body) != brDone) return read;
  read.Accepted = true;
  read.Method = method;
  read.Target = words[0];
  AddFields(received, 0, read);
  read.Body = framing.Framing == bfLength    ? TBody::bLength
              : framing.Framing == bfChunked ? TBody::bChunked
                                             : TBody::bNone;
  read.Pieces = std::move(body.Pieces);
  // Chunks keep their borders, so a chunk split differently by the two readers shows up. For other
  // bodies the borders are only those of the reader's writes and mean nothing.
  if (read.Body != TBody::bChunked) JoinPieces(read.Pieces);
  // Measured after the body reader has finished, so for a chunked body it lies behind the trailer
  // section and not just behind the last data.
  read.End = Taken(bytes, io);
  return read;
}

// As TNetHTTPProxyServer::RelayAnswer reads an origin's answer: heads until the final one
// (interim ones dropped), each within its own allowance and checked, then the body by its
// length, or the rest of the stream.
TMessageRead OurAnswer(std::string_view bytes) {
  TMessageRead read;
  TBytesIOHandler io(bytes);
  TNetHeaderList answer;
  TNetHeaderList received;
  TAnswerFraming framing;
  // Counts the interim heads already dropped. With a limit of 16, the head read while interim is
  // 16 may still be the final one; if it is interim too, the next turn has 17 and refuses the
  // answer.
  for (std::int32_t interim = 0;; ++interim) {
    if (interim > MaxInterimAnswers) return read;
    // The status line is appended below, so without this the lines of a dropped interim head would
    // stay in front of the final one and be judged with it.
    answer.Clear();
    THeadAllowance allowance;
    std::string statusLine;
    THeadRead head = ReadHeadLine(io, NothingMore, allowance, statusLine);
    if (head == hrDone) {
      answer.Add(statusLine);
      head = ReadHeaderLines(io, NothingMore, allowance, answer);
    }
    if (head != hrDone) return read;
    UnescapeDots(answer);
    // Taken before the check for the same reason as in OurRequest. It is overwritten in each turn,
    // so after the loop it holds the final head only.
    received = answer;
    framing = CheckAnswerHead(answer);
    if (!framing.Good) return read;
    if (!IsInterimAnswer(answer)) break;
  }
  // Three cases follow from this number. Above 0, exactly that many bytes must be there; 0 means
  // no body, which is also forced for an answer that cannot have one, whatever its header lines
  // say; below 0, the body runs to the end of the stream.
  const std::int64_t length = AnswerHasBody(answer) ? framing.Length : 0;
  TPieceStream body;
  if (length > 0 && ReadBodyOfLength(io, NothingMore, length, body) != brDone) return read;
  read.Accepted = true;
  read.Status = StatusCode(answer);
  AddFields(received, 1, read);
  if (length < 0) {
    // Relayed until the origin closes; a transfer coding goes on with it, for the client to read.
    read.Body = answer.FindName("Transfer-Encoding") >= 0 ? TBody::bByCoding : TBody::bUntilClose;
    io.PendingInput()->TakeToStream(&body, -1);
  } else {
    read.Body = length > 0 ? TBody::bLength : TBody::bNone;
  }
  read.Pieces = std::move(body.Pieces);
  JoinPieces(read.Pieces);
  read.End = Taken(bytes, io);
  return read;
}

// ---- The reference's reading

namespace {

// What the http_parser callbacks gather between calls. The parser's data pointer leads back to
// this object, so it must stay at one address for as long as the parser runs.
struct TReferenceRun {
  http_parser Parser{};
  bool IsAnswer = false;
  TMessageRead Read;
  std::string Name;
  std::string Value;
  bool InValue = false;
  bool HeadDone = false;
  bool Chunked = false;
  bool Complete = false;

  static TReferenceRun& Of(http_parser* parser) {
    return *static_cast<TReferenceRun*>(parser->data);
  }

  // Files the field gathered so far and readies the buffers for the next; with nothing gathered it
  // does nothing. Name is cleared after the move because a moved-from string has no defined
  // content. The value is trimmed here, once all its parts are joined, so that it compares with
  // the fields made by AddFields.
  void EndField() {
    if (!Name.empty() || InValue)
      Read.Fields.emplace_back(std::move(Name), std::string(TrimBlanks(Value)));
    Name.clear();
    Value.clear();
    InValue = false;
  }
};

// Appends instead of assigning, as http_parser may hand over one element in several parts; the
// header callbacks do the same.
int OnUrl(http_parser* parser, const char* at, std::size_t length) {
  TReferenceRun::Of(parser).Read.Target.append(at, length);
  return 0;
}

int OnHeaderField(http_parser* parser, const char* at, std::size_t length) {
  TReferenceRun& run = TReferenceRun::Of(parser);
  if (run.HeadDone) return 0;  // a trailer field
  // A name part that follows a value begins a new field, while one that follows another name part
  // continues it. After "Ho", "st" and the value "a", the part "Accept" files "Host: a" and starts
  // the next name.
  if (run.InValue) run.EndField();
  run.Name.append(at, length);
  return 0;
}

int OnHeaderValue(http_parser* parser, const char* at, std::size_t length) {
  TReferenceRun& run = TReferenceRun::Of(parser);
  if (run.HeadDone) return 0;
  run.Value.append(at, length);
  // Set for a part of no bytes too, so that an empty value still closes its field when the next
  // name comes.
  run.InValue = true;
  return 0;
}

// Answers to a GET or POST without a body, as the protocol has it: interim ones, 204 and 304.
bool StatusWithoutBody(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

int OnHeadersComplete(http_parser* parser) {
  TReferenceRun& run = TReferenceRun::Of(parser);
  // The last header has no next name to close it, so it is filed here. HeadDone then keeps the
  // trailer fields, which come through the same two callbacks, out of Fields.
  run.EndField();
  run.HeadDone = true;
  run.Chunked = (parser->flags & F_CHUNKED) != 0;
  if (run.IsAnswer) {
    run.Read.Status = static_cast<int>(parser->status_code);
    // The parser's caller says which answers have no body (1: skip it).
    return StatusWithoutBody(parser->status_code) ? 1 : 0;
  }
  run.Read.Method = http_method_str(static_cast<http_method>(parser->method));
  return 0;
}

int OnChunkHeader(http_parser* parser) {
  // In this callback content_length is the size of the chunk just announced. The closing chunk has
  // size 0 and opens no piece, so "3", "abc", "0" gives the single piece "abc".
  if (parser->content_length > 0) TReferenceRun::Of(parser).Read.Pieces.emplace_back();
  return 0;
}

int OnBody(http_parser* parser, const char* at, std::size_t length) {
  TReferenceRun& run = TReferenceRun::Of(parser);
  // A body without chunks has no chunk header to open a piece, so its first data does. Later parts
  // join that piece, which keeps such a body in one piece however the parser delivers it.
  if (run.Read.Pieces.empty() || !run.Chunked) {
    if (run.Read.Pieces.empty()) run.Read.Pieces.emplace_back();
  }
  run.Read.Pieces.back().append(at, length);
  return 0;
}

int OnMessageComplete(http_parser* parser) {
  TReferenceRun& run = TReferenceRun::Of(parser);
  // The gathered reading is thrown away and the parser goes on within the same call. IsAnswer is
  // kept, as the next head belongs to the same answer. HeadDone has to be reset, or the final
  // head's fields would be skipped as if they were trailers.
  if (run.IsAnswer && parser->status_code >= 100 && parser->status_code < 200) {
    // An interim answer: the final one follows.
    run.Read = {};
    run.HeadDone = false;
    run.Chunked = false;
    return 0;
  }
  run.Complete = true;
  // Stops http_parser_execute at this message. Its return value then tells where the message ends,
  // and a following message on the same input is not parsed into this reading.
  http_parser_pause(parser, 1);
  return 0;
}

bool HasField(const TMessageRead& read, std::string_view name) {
  return std::any_of(read.Fields.begin(), read.Fields.end(),
                     [name](const auto& field) { return SameTextNoCase(field.first, name); });
}

TMessageRead ReferenceRead(std::string_view bytes, bool answer) {
  // Built once and shared by all runs: the callbacks reach their run through the parser's data
  // pointer, so the table holds nothing that belongs to one input.
  static const http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = OnUrl;
    s.on_header_field = OnHeaderField;
    s.on_header_value = OnHeaderValue;
    s.on_headers_complete = OnHeadersComplete;
    s.on_chunk_header = OnChunkHeader;
    s.on_body = OnBody;
    s.on_message_complete = OnMessageComplete;
    return s;
  }();
  TReferenceRun run;
  run.IsAnswer = answer;
  http_parser_init(&run.Parser, answer ? HTTP_RESPONSE : HTTP_REQUEST);
  // Must be set before the parser is run, since every callback that uses TReferenceRun::Of follows
  // this pointer.
  run.Parser.data = &run;
  std::size_t end = http_parser_execute(&run.Parser, &settings, bytes.data(), bytes.size());
  // A call with length 0 is how http_parser learns of the end of the stream. It is made only if
  // all bytes were taken without an error and the message is still open; a message that already
  // completed has paused the parser and needs no such call.
  if (!run.Complete && HTTP_PARSER_ERRNO(&run.Parser) == HPE_OK && end == bytes.size()) {
    // The end of the stream: a body that runs until the close ends here.
    http_parser_execute(&run.Parser, &settings, bytes.data() + end, 0);
  }
  if (!run.Complete) return {};
  TMessageRead read = std::move(run.Read);
  read.Accepted = true;
  // The count of the first call. The end-of-stream call adds no bytes, so a body that runs until
  // the close ends at the input's size.
  read.End = end;
  // The cases are tried in order: chunks, another transfer coding, a length, the close of the
  // stream. An answer whose status rules out a body matches none of the coding and close cases,
  // whatever its header lines say.
  if (run.Chunked && !(answer && StatusWithoutBody(read.Status))) {
    // A 204 or 304 with a chunked coding has no body: the parser was told to skip it.
    read.Body = TBody::bChunked;
  } else if (answer && HasField(read, "Transfer-Encoding") && !StatusWithoutBody(read.Status)) {
    read.Body = TBody::bByCoding;
  } else if ((run.Parser.flags & F_CONTENTLENGTH) != 0 && !read.Pieces.empty()) {
    // Reached only with body data. An answer with "Content-Length: 0" has no piece and fails the
    // next test too because of its length flag, so it stays without a framing, as OurAnswer has it
    // for length 0.
    read.Body = TBody::bLength;
  } else if (answer && (run.Parser.flags & F_CONTENTLENGTH) == 0 &&
             !StatusWithoutBody(read.Status)) {
    read.Body = TBody::bUntilClose;
  }
  return read;
}

}  // namespace

TMessageRead ReferenceRequest(std::string_view bytes) { return ReferenceRead(bytes, false); }

TMessageRead ReferenceAnswer(std::string_view bytes) { return ReferenceRead(bytes, true); }

// Decides which pair of readers gets the input. Letter case counts: "http/1.1 200 OK" is read as a
// request by both sides.
bool LooksLikeAnswer(std::string_view bytes) { return bytes.starts_with("HTTP/"); }

// Keeps one line of plain ASCII whatever the input holds. A backslash is written as \x5c, so the
// two characters "\" and "r" in the input cannot be taken for a CR in the output.
std::string Printable(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    // Unsigned, so that bytes from 0x80 up do not become negative in the tests and as indexes
    // below: 0x9F gives index 9, then 15, and is written as \x9f.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r') {
      text += "\\r";
    } else if (byte == '\n') {
      text += "\\n";
    } else if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
      text += "\\x";
      text += "0123456789abcdef"[byte >> 4];
      text += "0123456789abcdef"[byte & 15];
    } else {
      text += c;
    }
  }
  return text;
}

// ---- The known classes

namespace {

// The heads of an input, each as lines (a CR before the LF dropped): a request's one, or an
// answer's up to the first that is not interim.
std::vector<std::vector<std::string_view>> Heads(std::string_view bytes) {
  // Starts with one empty head, so back() is valid from the first line on, and even an empty input
  // yields one head.
  std::vector<std::vector<std::string_view>> heads(1);
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view>& head = heads.back();
    // An empty line closes a head only if the head has lines. At the start of a head it is kept as
    // an empty start line, so for an input that begins with an empty line the request line is
    // counted among the header lines.
    if (!line.empty() || head.empty()) {
      head.push_back(line);
      continue;
    }
    const std::string_view first = head.front();
    // Index 9 is the first digit of the status: in "HTTP/1.1 100" the version takes 0 to 7 and the
    // blank 8. A '1' there means an interim head, and another one follows; anything else ends the
    // walk, so body bytes are not taken for lines.
    if (!(first.starts_with("HTTP/") && first.size() > 9 && first[9] == '1')) break;
    // If the input stops right after an interim head, this new head stays empty, so callers must
    // not take its first line unasked.
    heads.emplace_back();
  }
  return heads;
}

// Declared ahead because the helpers call each other: AnyFieldLine asks this function for the
// trailer lines, and this function asks ValuesOf for the transfer coding. ValuesOf calls
// AnyFieldLine with trailers off, which is what ends the circle.
unsigned ChunkLineFaults(std::string_view bytes, std::vector<std::string_view>* trailers = nullptr);

// Every header line of every head (and, with trailers, every trailer line of a chunked body).
template <typename TTest>
bool AnyFieldLine(std::string_view bytes, const TTest& test, bool trailers = true) {
  for (const auto& head : Heads(bytes)) {
    // Steps over the start line. The minimum covers an empty head, where stepping one further
    // would pass its end.
    if (std::any_of(head.begin() + std::min<std::size_t>(1, head.size()), head.end(), test))
      return true;
  }
  std::vector<std::string_view> lines;
  if (trailers) ChunkLineFaults(bytes, &lines);
  return std::any_of(lines.begin(), lines.end(), test);
}

// The values of every header line with this name (letter case ignored).
std::vector<std::string_view> ValuesOf(std::string_view bytes, std::string_view name) {
  std::vector<std::string_view> values;
  // The test is used as a visitor: it answers false for each line, so any_of goes through them
  // all. Names are trimmed before they are compared, so "Content-Length :" counts as well. The
  // values are views into the input.
  AnyFieldLine(
      bytes,
      [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            SameTextNoCase(TrimBlanks(line.substr(0, colon)), name)) {
          values.push_back(TrimBlanks(line.substr(colon + 1)));
        }
        return false;
      },
      false);
  return values;
}

std::string_view FirstLine(std::string_view bytes) {
  const std::string_view line = bytes.substr(0, bytes.find('\n'));
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// The words of a start line between single blanks.
std::vector<std::string_view> Words(std::string_view line) {
  // Each blank separates, so two in a row give an empty word between them: "GET  /" becomes "GET",
  // "" and "/". An empty line gives one empty word; the list is never empty and its front() may be
  // used unasked.
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    const std::size_t blank = line.find(' ', start);
    words.push_back(line.substr(start, blank - start));
    if (blank == std::string_view::npos) return words;
    start = blank + 1;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// HTAB, CR and LF count as controls here, and callers that allow them say so. The cast keeps bytes
// from 0x80 up, negative where char is signed, from counting as below 0x20.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool IsVersion(std::string_view word) {
  return word.size() == 8 && word.starts_with("HTTP/") && IsDigit(word[5]) && word[6] == '.' &&
         IsDigit(word[7]);
}

// ---- Known classes of requests and answers

bool BareCarriageReturn(std::string_view bytes) {
  // Looks through the whole input, body included. A CR as the very last byte counts too, as no LF
  // follows it.
  for (std::size_t at = bytes.find('\r'); at != std::string_view::npos;
       at = bytes.find('\r', at + 1)) {
    if (at + 1 == bytes.size() || bytes[at + 1] != '\n') return true;
  }
  return false;
}

// ---- Known classes of requests

bool StartsWithEmptyLine(std::string_view bytes) {
  return bytes.starts_with('\n') || bytes.starts_with("\r\n");
}

// Compares with letter case, so "get" fits here as well as in MethodInOtherLetterCase. The two
// stay apart by direction: this one serves inputs that only the reference reads, the other those
// that only the proxy reads.
bool MethodNotRelayed(std::string_view bytes) {
  const std::string_view method = Words(FirstLine(bytes)).front();
  return method != "GET" && method != "POST";
}

bool MethodInOtherLetterCase(std::string_view bytes) {
  const std::string_view method = Words(FirstLine(bytes)).front();
  return (SameTextNoCase(method, "GET") || SameTextNoCase(method, "POST")) && method != "GET" &&
         method != "POST";
}

bool RequestLineOutOfForm(std::string_view bytes) {
  const std::string_view line = FirstLine(bytes);
  const std::vector<std::string_view> words = Words(line);
  // The count is tested first, which makes the indexes 1 and 2 valid. A double blank gives a
  // fourth, empty word and so fails the count. Tabs are controls here and are not allowed anywhere
  // in the line.
  return words.size() != 3 || words[1].empty() || !IsVersion(words[2]) ||
         std::any_of(line.begin(), line.end(), IsControl);
}

// An absolute http target as the proxy relays it: the scheme in any letter case, a host name
// or address (or a bracketed IPv6 literal), an optional port of 1 to 5 digits, then nothing or
// a path, query or fragment.
bool PlainHttpTarget(std::string_view target) {
  if (target.size() < 7 || !SameTextNoCase(target.substr(0, 7), "http://")) return false;
  target.remove_prefix(7);
  const std::string_view authority = target.substr(0, target.find_first_of("/?#"));
  std::string_view host = authority.substr(0, authority.rfind(':'));
  // The colons inside brackets belong to the address, so the host is cut at the bracket and not at
  // the last colon. Without a closing bracket npos + 1 is 0, which leaves an empty host that is
  // refused below.
  if (authority.starts_with('[')) host = authority.substr(0, authority.find(']') + 1);
  const std::string_view port = authority.substr(std::min(host.size(), authority.size()));
  const auto hostChar = [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  };
  const bool hostGood =
      host.starts_with('[')
          ? host.size() > 2 && host.ends_with(']') &&
                std::all_of(
                    host.begin() + 1, host.end() - 1,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; })
          : !host.empty() && std::all_of(host.begin(), host.end(), hostChar);
  if (!hostGood) return false;
  if (port.empty()) return true;
  // The sizes include the colon, so 2 to 6 characters mean 1 to 5 digits; a colon with nothing
  // behind it is refused. The limit also keeps std::stoi from throwing, as 99999 fits an int.
  if (port.size() < 2 || port.size() > 6 || !std::all_of(port.begin() + 1, port.end(), IsDigit))
    return false;
  const int value = std::stoi(std::string(port.substr(1)));
  return value >= 1 && value <= 65535;
}

bool TargetNotRelayed(std::string_view bytes) {
  const std::vector<std::string_view> words = Words(FirstLine(bytes));
  return words.size() < 2 || !PlainHttpTarget(words[1]);
}

bool FragmentAfterAuthority(std::string_view bytes) {
  const std::vector<std::string_view> words = Words(FirstLine(bytes));
  if (words.size() < 2 || words[1].size() < 7) return false;
  const std::size_t end = words[1].find_first_of("/?#", 7);
  return end != std::string_view::npos && words[1][end] == '#';
}

bool UserInformation(std::string_view bytes) {
  const std::vector<std::string_view> words = Words(FirstLine(bytes));
  if (words.size() < 2 || words[1].size() < 7) return false;
  return words[1].substr(7, words[1].find_first_of("/?#", 7) - 7).find('@') !=
         std::string_view::npos;
}

bool LengthBesideCoding(std::string_view bytes) {
  return !ValuesOf(bytes, "Content-Length").empty() &&
         !ValuesOf(bytes, "Transfer-Encoding").empty();
}

// A transfer coding other than "chunked" alone (in any letter case, with empty list elements).
bool CodingOtherThanChunked(std::string_view bytes) {
  // Counts over all Transfer-Encoding lines together, so two lines of "chunked" are two codings,
  // just like "chunked, chunked".
  int codings = 0;
  for (const std::string_view value : ValuesOf(bytes, "Transfer-Encoding")) {
    // The bound includes the value's size so that an empty element after a last comma is visited
    // too. The minimum lets the last element end with the value; start then becomes size + 1 and
    // the loop stops.
    for (std::size_t start = 0; start <= value.size();) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      const std::string_view element = TrimBlanks(value.substr(start, comma - start));
      if (!element.empty() && (++codings > 1 || !SameTextNoCase(element, "chunked"))) return true;
      start = comma + 1;
    }
  }
  return false;
}

// What walking the chunks after the head finds: size lines or data ends closed by LF alone,
// data ends that are neither CR LF nor LF, size lines other than digits, blanks and extensions.
// And trailer lines other than header lines.
enum TChunkLineFaults : unsigned { cfBareLineFeed = 1, cfStrayByte = 2, cfTrailerNotField = 4 };

bool IsTokenChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header line whose name is not a token (or that has no colon).
bool NameNotTokenIn(std::string_view line) {
  const std::string_view name = line.substr(0, line.find(':'));
  // A name as long as the line means that no colon was found.
  return name.size() == line.size() || name.empty() ||
         !std::all_of(name.begin(), name.end(), IsTokenChar);
}

// Walks the raw bytes from size line to size line and answers a sum of TChunkLineFaults bits, 0
// for an input without a transfer coding. With a list given, it also collects the trailer lines as
// views into the input. It goes on after what it finds, so one input can set several bits.
unsigned ChunkLineFaults(std::string_view bytes, std::vector<std::string_view>* trailers) {
  unsigned faults = 0;
  if (ValuesOf(bytes, "Transfer-Encoding").empty()) return faults;
  // The head ends at its first empty line, whether its LF has a CR before it or not.
  const std::size_t crlfHead = bytes.find("\n\r\n");
  const std::size_t lfHead = bytes.find("\n\n");
  // The offsets 3 and 2 lead past the empty line itself, to the first body byte. With no empty
  // line both are the input's size and the loop below does not run.
  std::size_t at = std::min(crlfHead == std::string_view::npos ? bytes.size() : crlfHead + 3,
                            lfHead == std::string_view::npos ? bytes.size() : lfHead + 2);
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) break;
    std::size_t lineEnd = end;
    // The first test keeps the look at the byte before the LF within this line when the line is
    // empty.
    if (end > at && bytes[end - 1] == '\r') {
      --lineEnd;
    } else {
      faults |= cfBareLineFeed;
    }
    std::size_t after = at;
    std::size_t size = 0;
    // No more digits are taken once the size has reached the input's length. That keeps the sum
    // from overflowing, and such a chunk reaches past the end of the input anyway.
    for (; after < lineEnd && std::isxdigit(static_cast<unsigned char>(bytes[after])) &&
           size < bytes.size();
         ++after) {
      size = size * 16 +
             static_cast<std::size_t>(std::stoi(std::string(1, bytes[after]), nullptr, 16));
    }
    if (after == at) faults |= cfStrayByte;
    while (after < lineEnd && IsBlank(bytes[after])) ++after;
    if (after < lineEnd && bytes[after] != ';') faults |= cfStrayByte;
    // A line without digits leaves the size at 0 as well, so the walk then treats what follows as
    // the trailer section and ends there.
    if (size == 0) {
      // The trailer section, up to its empty line.
      for (at = end + 1; at < bytes.size();) {
        // A last line without an LF ends with the input; at then moves past the size and the loop
        // stops.
        const std::size_t next = std::min(bytes.find('\n', at), bytes.size());
        std::string_view line = bytes.substr(at, next - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        if (NameNotTokenIn(line)) faults |= cfTrailerNotField;
        if (trailers != nullptr) trailers->push_back(line);
        at = next + 1;
      }
      break;
    }
    // Jumps over the size line's LF and the data. In "3\r\nabc\r\n" the LF is at 2, so at becomes
    // 2 + 1 + 3 = 6, the CR behind the data. If the size reaches past the input, the loop ends.
    at = end + 1 + size;
    // A lone LF is one byte long, so the next size line begins right behind it; the two-byte step
    // further down would swallow that line's first digit.
    if (at < bytes.size() && bytes[at] == '\n') {
      faults |= cfBareLineFeed;
      at += 1;
      continue;
    }
    if (at < bytes.size() && bytes[at] != '\r') faults |= cfStrayByte;
    // Two bytes are passed over whichever they are, so the walk can go on to the next size line
    // after noting a byte that is no CR.
    at += 2;
  }
  return faults;
}

bool BareLineFeedInChunks(std::string_view bytes) {
  return (ChunkLineFaults(bytes) & cfBareLineFeed) != 0;
}

bool StrayByteAfterChunk(std::string_view bytes) {
  return (ChunkLineFaults(bytes) & cfStrayByte) != 0;
}

// A Content-Length among a chunked body's trailer lines that a head could not hold: a value
// other than digits, one beyond 64 bits, or a second such line.
bool LengthInTrailer(std::string_view bytes) {
  std::vector<std::string_view> trailers;
  ChunkLineFaults(bytes, &trailers);
  int lengths = 0;
  for (const std::string_view line : trailers) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !SameTextNoCase(line.substr(0, colon), "Content-Length"))
      continue;
    // Counted before its value is looked at, so a second Content-Length applies even if both have
    // the same value.
    if (++lengths > 1) return true;
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (value.empty() || !std::all_of(value.begin(), value.end(), IsDigit)) return true;
    std::uint64_t length = 0;
    for (const char digit : value) {
      const auto next = length * 10 + static_cast<std::uint64_t>(digit - '0');
      // Three bounds for one digit more: the first catches the multiplication passing 64 bits, the
      // second the addition wrapping round, the third the largest value itself, which the
      // reference does not count as a length. So 18446744073709551614 still fits, and
      // 18446744073709551615 does not.
      if (length > UINT64_MAX / 10 || next < length || next == UINT64_MAX) return true;
      length = next;
    }
  }
  return false;
}

bool TabAfterChunkSize(std::string_view bytes) {
  // A wide test: a tab anywhere in an input with a transfer coding is enough, not just one in a
  // size line. The rule stands late in Rules, so earlier classes that apply get the input first.
  return !ValuesOf(bytes, "Transfer-Encoding").empty() &&
         bytes.find('\t') != std::string_view::npos;
}

// A head over its allowance: a request's one, or any of an answer's up to its final one (each
// has an allowance of its own).
bool HeadOverAllowance(std::string_view bytes) {
  // Measures one head per turn, with line ends and the closing empty line included in its size and
  // in its count of lines. Without an empty line the whole rest is measured as a head.
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t crlfEnd = rest.find("\n\r\n");
    const std::size_t lfEnd = rest.find("\n\n");
    const std::size_t end = std::min(crlfEnd == std::string_view::npos ? rest.size() : crlfEnd + 3,
                                     lfEnd == std::string_view::npos ? rest.size() : lfEnd + 2);
    const std::string_view head = rest.substr(0, end);
    std::size_t longest = 0;
    std::size_t lines = 0;
    for (std::size_t start = 0; start < head.size(); ++lines) {
      const std::size_t next = std::min(head.find('\n', start), head.size());
      // The length of a line without its LF, but with the CR before it if there is one.
      longest = std::max(longest, next - start);
      start = next + 1;
    }
    if (head.size() > static_cast<std::size_t>(MaxHeadBytes) ||
        lines > static_cast<std::size_t>(MaxHeadLines) ||
        longest > static_cast<std::size_t>(MaxHeadLineLength)) {
      return true;
    }
    // The same sign of an interim head as in Heads. A request, or a final answer, is done after
    // this one head, so its body is not measured.
    if (!(head.starts_with("HTTP/") && head.size() > 9 && head[9] == '1')) return false;
    rest.remove_prefix(end);
  }
  return false;
}

// ---- Known classes of requests and answers

bool FoldedLine(std::string_view bytes) {
  return AnyFieldLine(bytes,
                      [](std::string_view line) { return !line.empty() && IsBlank(line.front()); });
}

bool NameNotToken(std::string_view bytes) {
  return AnyFieldLine(bytes, NameNotTokenIn) || (ChunkLineFaults(bytes) & cfTrailerNotField) != 0;
}

bool NameLongerThanTransferEncoding(std::string_view bytes) {
  return AnyFieldLine(bytes, [](std::string_view line) {
    const std::string_view name = line.substr(0, line.find(':'));
    // "Transfer-Encoding" has 17 characters, so the name must begin with it and go on:
    // "Transfer-Encoding2" applies, the plain name does not.
    return name.size() > 17 && SameTextNoCase(name.substr(0, 17), "Transfer-Encoding");
  });
}

bool BlankBeforeColon(std::string_view bytes) {
  return AnyFieldLine(bytes, [](std::string_view line) {
    const std::size_t colon = line.find(':');
    // A colon at the very start has no character before it to look at, hence the test for above 0.
    return colon != std::string_view::npos && colon > 0 && IsBlank(line[colon - 1]);
  });
}

// Trailer lines are left out by ValuesOf. For an answer the values of its interim heads and of its
// final one are counted together.
bool RepeatedLength(std::string_view bytes) { return ValuesOf(bytes, "Content-Length").size() > 1; }

bool TabAroundLength(std::string_view bytes) {
  return AnyFieldLine(bytes, [](std::string_view line) {
    const std::size_t colon = line.find(':');
    return colon != std::string_view::npos &&
           SameTextNoCase(TrimBlanks(line.substr(0, colon)), "Content-Length") &&
           line.find('\t', colon) != std::string_view::npos;
  });
}

bool EmptyCodingElement(std::string_view bytes) {
  for (const std::string_view value : ValuesOf(bytes, "Transfer-Encoding")) {
    // The value without its blanks, so that an element of blanks alone looks like an empty one:
    // "chunked , ,gzip" becomes "chunked,,gzip". A value that is empty altogether does not apply
    // here; MalformedCodingValue covers it.
    std::string squeezed;
    for (const char c : value) {
      if (!IsBlank(c)) squeezed += c;
    }
    if (squeezed.starts_with(',') || squeezed.ends_with(',') ||
        squeezed.find(",,") != std::string::npos)
      return true;
  }
  return false;
}

bool DotLedLine(std::string_view bytes) {
  return AnyFieldLine(bytes, [](std::string_view line) { return line.starts_with(".."); });
}

bool NulInLine(std::string_view bytes) {
  return AnyFieldLine(
      bytes, [](std::string_view line) { return line.find('\0') != std::string_view::npos; });
}

// A Transfer-Encoding value that is not a comma list (empty elements allowed) of codings, each
// a token with parameters ";" token "=" (token or quoted string), blanks around each part; or
// a value without any coding.
bool MalformedCodingValue(std::string_view value) {
  // A value that is empty or made of blanks and commas names no coding, which the loop below would
  // pass as a list of empty elements.
  if (value.find_first_not_of(" \t,") == std::string_view::npos) return true;
  // The one position in the value that the helpers below share and move forward. Each of them
  // starts where the last one stopped, so the order of their calls is the grammar.
  std::size_t at = 0;
  const auto skipBlanks = [&] {
    while (at < value.size() && IsBlank(value[at])) ++at;
  };
  const auto token = [&] {
    const std::size_t start = at;
    while (at < value.size() && IsTokenChar(value[at])) ++at;
    // Answers whether at least one character was taken, so an empty token counts as missing.
    return at > start;
  };
  const auto quotedString = [&] {
    // Entered with the position on the opening quote and left, on success, just behind the closing
    // one. Running out of text before that quote is a failure.
    for (++at; at < value.size();) {
      const char c = value[at++];
      if (c == '"') return true;
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // string. A backslash at the end, or before a control character other than a tab, fails.
      if (c == '\\') {
        if (at == value.size() || (IsControl(value[at]) && value[at] != '\t')) return false;
        ++at;
      } else if (IsControl(c) && c != '\t') {
        return false;
      }
    }
    return false;
  };
  // One turn for each element or comma; reaching the end at the start of an element is the one way
  // to be well formed. In gzip;q="a,b", chunked the comma inside the quotes is taken with the
  // parameter and does not split the list.
  for (;;) {
    skipBlanks();
    if (at == value.size()) return false;
    if (value[at] == ',') {
      ++at;
      continue;
    }
    if (!token()) return true;
    skipBlanks();
    while (at < value.size() && value[at] == ';') {
      ++at;
      skipBlanks();
      if (!token()) return true;
      skipBlanks();
      // A parameter needs its "=" and a value, so "gzip;q" and "gzip;q=" both count as malformed.
      if (at == value.size() || value[at] != '=') return true;
      ++at;
      skipBlanks();
      if (at == value.size()) return true;
      if (value[at] == '"' ? !quotedString() : !token()) return true;
      skipBlanks();
    }
    // After a coding and its parameters only a comma or the end may come: in "a b" the position
    // stands on "b" here, so the value is malformed.
    if (at < value.size() && value[at] != ',') return true;
  }
}

bool MalformedCoding(std::string_view bytes) {
  const std::vector<std::string_view> values = ValuesOf(bytes, "Transfer-Encoding");
  return std::any_of(values.begin(), values.end(), MalformedCodingValue);
}

bool ControlInValue(std::string_view bytes) {
  return AnyFieldLine(bytes, [](std::string_view line) {
    // Judges whole lines, names included. A NUL, or a CR within a line, counts here too.
    return std::any_of(line.begin(), line.end(), [](char c) { return IsControl(c) && c != '\t'; });
  });
}

// ---- Known classes of answers

bool StatusLineOutOfForm(std::string_view bytes) {
  for (const auto& head : Heads(bytes)) {
    // A head is empty when the input stopped right after an interim one. It is then judged as an
    // empty line, which is out of form.
    const std::string_view line = head.empty() ? std::string_view() : head.front();
    // Twelve is the length of "HTTP/1.1 200", the shortest form allowed; a reason, even an empty
    // one, needs a blank before it. The length is tested first, which makes the indexes behind it
    // valid.
    const bool inForm = line.size() >= 12 && IsVersion(line.substr(0, 8)) && line[8] == ' ' &&
                        IsDigit(line[9]) && IsDigit(line[10]) && IsDigit(line[11]) &&
                        (line.size() == 12 || line[12] == ' ');
    if (!inForm) return true;
  }
  return false;
}

// A control character other than HTAB, CR and LF anywhere in the answer's bytes (the reference
// skips over malformed interim heads, so their lines are not counted apart).
bool ControlInAnswer(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char c) { return IsControl(c) && c != '\t' && c != '\r' && c != '\n'; });
}

// A Content-Length beyond a signed 64-bit count that still fits the reference's unsigned one.
bool LengthBeyondSignedCount(std::string_view bytes) {
  for (const std::string_view value : ValuesOf(bytes, "Content-Length")) {
    // A value that is no number has no size to judge and is passed over; another line may still
    // apply.
    if (value.empty() || !std::all_of(value.begin(), value.end(), IsDigit)) continue;
    std::uint64_t length = 0;
    bool fits = true;
    for (const char digit : value) {
      const auto next = length * 10 + static_cast<std::uint64_t>(digit - '0');
      if (length > UINT64_MAX / 10 || next < length || next == UINT64_MAX) {
        fits = false;
        break;
      }
      length = next;
    }
    // Applies from 9223372036854775808 up to 18446744073709551614. The loop above has the same
    // three bounds as LengthInTrailer, so a larger number leaves fits false and belongs to no
    // class here.
    if (fits && length > static_cast<std::uint64_t>(INT64_MAX)) return true;
  }
  return false;
}

bool AnswerWithCoding(std::string_view bytes) {
  return !ValuesOf(bytes, "Transfer-Encoding").empty();
}

// More interim heads (status 1xx) before the final one than the proxy passes on.
bool InterimAnswersOverLimit(std::string_view bytes) {
  const std::vector<std::vector<std::string_view>> heads = Heads(bytes);
  const auto interim =
      std::count_if(heads.begin(), heads.end(), [](const std::vector<std::string_view>& head) {
        return !head.empty() && head.front().starts_with("HTTP/") && head.front().size() > 9 &&
               head.front()[9] == '1';
      });
  // Agrees with OurAnswer: with a limit of 16, sixteen interim heads before the final one are
  // still read and the seventeenth makes this true.
  return interim > MaxInterimAnswers;
}

// Single bits, so that a rule can name several ways of differing. Compare finds exactly one of
// them for an input and tests it against the rule's set.
enum TDirection : unsigned { dOursOnly = 1, dReferenceOnly = 2, dReadDiffers = 4 };
enum TMessages : unsigned { mRequests = 1, mAnswers = 2, mBoth = 3 };

// One known class with the cases it may explain. Messages and Directions are sets of bits; Applies
// gets the raw input, as one of the two readings may be empty. Class is handed out by address, so
// the rules have to live as long as the program.
struct TRule {
  TKnownClass Class;
  unsigned Messages;
  unsigned Directions;
  bool (*Applies)(std::string_view bytes);
};

// Checked in order; the first that applies to the input and to the way the readings differ
// decides its class.
const std::array Rules = {
    TRule{{"bare-cr",
           "a CR ends no line: a line ends at LF (a CR just before it dropped) and a CR elsewhere "
           "in a head is "
           "refused; the reference takes a CR followed by any byte for a line end"},
          mBoth,
          dReferenceOnly | dReadDiffers,
          BareCarriageReturn},
    TRule{{"leading-empty-line",
           "the proxy answers an empty line before a request as an unknown command and reads the "
           "request as the "
           "next one on the connection; the reference skips it"},
          mRequests,
          dReferenceOnly,
          StartsWithEmptyLine},
    TRule{{"method-not-relayed",
           "only GET and POST are relayed: HEAD gets a fixed answer, CONNECT a tunnel, other "
           "methods 400 (their "
           "bodies dropped); the reference reads every method it knows"},
          mRequests,
          dReferenceOnly,
          MethodNotRelayed},
    TRule{{"method-letter-case",
           "the command layer takes a command word in any letter case, as every command server of "
           "the framework "
           "does, and the request goes on with its method in capitals; the reference's methods are "
           "case-sensitive"},
          mRequests,
          dOursOnly,
          MethodInOtherLetterCase},
    TRule{{"request-line-form",
           "only request lines of one form are relayed: method, target and an HTTP version of one "
           "digit each, "
           "separated by single spaces (RFC 9112 section 3); the reference allows more blanks, "
           "longer versions and "
           "a line without a version (HTTP/0.9)"},
          mRequests,
          dReferenceOnly,
          RequestLineOutOfForm},
    TRule{{"target-not-relayed",
           "only absolute http targets with a host and a port of 1 to 5 digits are relayed (400 "
           "otherwise, so no "
           "text in a target chooses where a request goes); the reference takes every target its "
           "URL grammar "
           "allows"},
          mRequests,
          dReferenceOnly,
          TargetNotRelayed},
    TRule{{"fragment-after-authority",
           "a fragment is dropped wherever it begins, right after the authority too (RFC 3986 "
           "allows it there); "
           "the reference wants a path before it"},
          mRequests,
          dOursOnly,
          FragmentAfterAuthority},
    TRule{{"user-information",
           "user information before the authority's last \"@\" is dropped unread and never goes "
           "on; the "
           "reference refuses some characters in it"},
          mRequests,
          dOursOnly,
          UserInformation},
    TRule{{"head-over-allowance",
           "a head over 64 KiB or 256 lines gets 431, a line over 16 KiB a close; an origin's "
           "answer head over "
           "them gets the client 502; the reference allows 80 KiB in all"},
          mBoth,
          dReferenceOnly,
          HeadOverAllowance},
    TRule{{"obsolete-folding",
           "a folded header line could be read two ways and is refused (RFC 9112 section 5.2 "
           "allows that); the "
           "reference joins it to the line before"},
          mBoth,
          dReferenceOnly,
          FoldedLine},
    TRule{{"blank-before-colon",
           "a blank between a header name and its colon is refused, as RFC 9112 section 5.1 "
           "requires; the "
           "reference takes the blank into the name"},
          mBoth,
          dReferenceOnly,
          BlankBeforeColon},
    TRule{{"name-not-token",
           "a header or trailer line whose name is not a token (RFC 9110 section 5.1) is refused; "
           "the reference "
           "takes blanks and other characters into names"},
          mBoth,
          dReferenceOnly,
          NameNotToken},
    TRule{{"dot-led-line",
           "the proxy reads header blocks as dot-escaped text, as every block of lines in the "
           "framework: a line "
           "beginning with two dots loses the first before it is checked and passed on; the "
           "reference keeps it"},
          mBoth,
          dReadDiffers,
          DotLedLine},
    TRule{{"nul-in-line",
           "a NUL in a header line is refused (RFC 9110 section 5.5); the reference lets one "
           "through where a "
           "value begins"},
          mBoth,
          dReferenceOnly,
          NulInLine},
    TRule{{"name-extends-transfer-encoding",
           "a header whose name only begins with \"Transfer-Encoding\" is an ordinary header; the "
           "reference takes "
           "its value for the message's transfer coding"},
          mBoth,
          dOursOnly | dReadDiffers,
          NameLongerThanTransferEncoding},
    TRule{{"coding-not-relayed",
           "only request bodies in chunks alone are relayed (other transfer codings: 501); the "
           "reference reads "
           "a body by its chunks whatever codings come before"},
          mRequests,
          dReferenceOnly,
          CodingOtherThanChunked},
    TRule{{"malformed-coding",
           "a Transfer-Encoding that is not a list of codings is refused (400; an answer: 502), so "
           "that no party "
           "reads the framing otherwise; the reference reads such a body until the close"},
          mBoth,
          dReferenceOnly,
          MalformedCoding},
    TRule{{"repeated-length",
           "Content-Length lines of one value go on as one line, as RFC 9112 section 6.3 allows; "
           "the reference "
           "refuses every repeat"},
          mBoth,
          dOursOnly,
          RepeatedLength},
    TRule{{"length-beside-coding",
           "with a transfer coding a Content-Length is dropped and the coding decides (RFC 9112 "
           "section 6.3); the "
           "body goes on decoded with a length of its own; the reference refuses the pair"},
          mRequests,
          dOursOnly,
          LengthBesideCoding},
    TRule{{"tab-around-length",
           "a tab beside a Content-Length's digits is a blank (OWS, RFC 9110 section 5.6.3); the "
           "reference takes "
           "spaces only"},
          mBoth,
          dOursOnly,
          TabAroundLength},
    TRule{{"empty-coding-element",
           "empty elements of a Transfer-Encoding list are skipped, as RFC 9110 section 5.6.1 asks "
           "of a "
           "recipient; the reference refuses them"},
          mBoth,
          dOursOnly,
          EmptyCodingElement},
    TRule{{"control-in-value",
           "control characters other than NUL, CR and LF in a header value go on unchanged (RFC "
           "9110 section "
           "5.5 lets a recipient keep them); the reference refuses them"},
          mBoth,
          dOursOnly,
          ControlInValue},
    TRule{{"bare-lf-in-chunk-line",
           "every line of a request is read alike, ended by LF with or without a CR (RFC 9112 "
           "section 2.2); the "
           "chunk lines end at the proxy, which sends the body on decoded, so no other party reads "
           "them; the "
           "reference wants CR LF there, and after a chunk's data takes a lone LF for the CR and "
           "the next byte "
           "for the LF"},
          mRequests,
          dOursOnly | dReferenceOnly | dReadDiffers,
          BareLineFeedInChunks},
    TRule{{"stray-byte-after-chunk",
           "a chunk's data must be followed by its line end and the next size line must begin with "
           "its size, or "
           "the body's end is in doubt; the reference takes any byte in place of the CR there and "
           "other bytes "
           "around a size"},
          mRequests,
          dReferenceOnly,
          StrayByteAfterChunk},
    TRule{{"length-in-trailer",
           "trailer lines are dropped (the body goes on decoded, with a Content-Length of its "
           "own), so a "
           "Content-Length among them frames nothing; the reference checks it as a head's and "
           "refuses a "
           "malformed or repeated one"},
          mRequests,
          dOursOnly,
          LengthInTrailer},
    TRule{{"tab-in-chunk-line",
           "a tab before a chunk extension is a blank (BWS, RFC 9112 section 7.1.1); the reference "
           "takes spaces "
           "only"},
          mRequests,
          dOursOnly,
          TabAfterChunkSize},
    TRule{{"status-line-form",
           "an answer's status line goes to the client as the origin wrote it (without control "
           "characters), "
           "for the client to read (one without a status code counts as a final answer); the "
           "reference refuses "
           "other forms than version, three digits and reason, and reads a version's letters "
           "loosely"},
          mAnswers,
          dOursOnly | dReferenceOnly | dReadDiffers,
          StatusLineOutOfForm},
    TRule{{"control-in-status-line",
           "a status line with a control character other than a tab is refused (502): it would "
           "reach the client "
           "as written; the reference takes any byte into the reason phrase"},
          mAnswers,
          dReferenceOnly,
          ControlInAnswer},
    TRule{{"length-beyond-63-bits",
           "an answer whose Content-Length does not fit a signed 64-bit count is refused (502), "
           "whatever its "
           "status; the reference counts lengths to 2^64 - 2 and reads a 204, 304 or interim "
           "answer with one, "
           "as it has no body"},
          mAnswers,
          dReferenceOnly,
          LengthBeyondSignedCount},
    TRule{{"interim-answers-over-limit",
           "an origin may send at most 16 interim answers before its final one (502 after that), "
           "so that it "
           "cannot hold a worker with interim heads; the reference reads any number"},
          mAnswers,
          dReferenceOnly,
          InterimAnswersOverLimit},
    TRule{{"answer-coding-as-sent",
           "an answer with a transfer coding goes to the client as sent until the origin closes, "
           "its coding "
           "for the client to read; the reference decodes the chunks and refuses malformed ones"},
          mAnswers,
          dOursOnly,
          AnswerWithCoding},
};

// Describes the first difference between two accepted readings, the proxy's side before the slash,
// or answers an empty text when they agree. The start line, the fields and the framing come before
// the pieces and the end, since a difference in the framing usually explains those that follow
// from it.
std::string Differences(const TMessageRead& ours, const TMessageRead& reference, bool answer) {
  if (!answer && ours.Method != reference.Method)
    return "method " + ours.Method + " / " + reference.Method;
  if (!answer && ours.Target != reference.Target) {
    return "target " + Printable(ours.Target) + " / " + Printable(reference.Target);
  }
  if (answer && ours.Status != reference.Status) {
    return "status " + std::to_string(ours.Status) + " / " + std::to_string(reference.Status);
  }
  if (ours.Fields != reference.Fields) {
    // Runs to the longer list, and the lambda writes "(none)" past the end of the shorter one, so
    // a header line that only one side has is reported as such.
    for (std::size_t i = 0; i < std::max(ours.Fields.size(), reference.Fields.size()); ++i) {
      const auto field = [](const auto& fields, std::size_t at) {
        return at < fields.size()
                   ? Printable(fields[at].first) + ": " + Printable(fields[at].second)
                   : "(none)";
      };
      if (field(ours.Fields, i) != field(reference.Fields, i)) {
        return "header line " + std::to_string(i) + " " + field(ours.Fields, i) + " / " +
               field(reference.Fields, i);
      }
    }
  }
  // An answer's coding goes to the client as sent: the reference only has to read it.
  if (ours.Body == TBody::bByCoding &&
      (reference.Body == TBody::bChunked || reference.Body == TBody::bByCoding)) {
    // Leaves the pieces and the end uncompared: the proxy holds the coded bytes up to the end of
    // the stream, while the reference may hold decoded chunks and stop behind the last one.
    return {};
  }
  if (ours.Body != reference.Body) {
    return "body framing " + std::to_string(static_cast<int>(ours.Body)) + " / " +
           std::to_string(static_cast<int>(reference.Body));
  }
  if (ours.Pieces != reference.Pieces) {
    return "body of " + std::to_string(ours.Pieces.size()) + " / " +
           std::to_string(reference.Pieces.size()) + " pieces";
  }
  // Compared even when all else is equal, since with another end the next message on the
  // connection would begin elsewhere.
  if (ours.End != reference.End)
    return "end " + std::to_string(ours.End) + " / " + std::to_string(reference.End);
  return {};
}

}  // namespace

const std::vector<const TKnownClass*>& KnownClasses() {
  // Pointers into Rules, in the same order. Compare hands out the same addresses, so a verdict's
  // Class can be matched with an entry of this list by pointer.
  static const std::vector<const TKnownClass*> classes = [] {
    std::vector<const TKnownClass*> all;
    for (const TRule& rule : Rules) all.push_back(&rule.Class);
    return all;
  }();
  return classes;
}

TVerdict Compare(std::string_view bytes) {
  const bool answer = LooksLikeAnswer(bytes);
  const TMessageRead ours = answer ? OurAnswer(bytes) : OurRequest(bytes);
  const TMessageRead reference = answer ? ReferenceAnswer(bytes) : ReferenceRequest(bytes);
  TVerdict verdict;
  TDirection direction;
  // Two refusals agree, whatever the reason on either side was; no difference is described and no
  // rule is looked up.
  if (!ours.Accepted && !reference.Accepted) {
    verdict.Agree = true;
    return verdict;
  }
  if (!reference.Accepted) {
    direction = dOursOnly;
    verdict.Difference = "the proxy reads the message, the reference refuses it";
  } else if (!ours.Accepted) {
    direction = dReferenceOnly;
    verdict.Difference = "the reference reads the message, the proxy refuses it";
  } else {
    verdict.Difference = Differences(ours, reference, answer);
    if (verdict.Difference.empty()) {
      verdict.Agree = true;
      return verdict;
    }
    direction = dReadDiffers;
  }
  // Both sets must contain this input's bit before the predicate is asked. Take a request with the
  // method "get" that only the proxy reads: the rule for methods not relayed covers the other
  // direction and is passed over, and the one for letter case applies. If no rule does, the
  // verdict keeps its Difference without getting a class.
  for (const TRule& rule : Rules) {
    if ((rule.Messages & (answer ? mAnswers : mRequests)) && (rule.Directions & direction) &&
        rule.Applies(bytes)) {
      verdict.Class = &rule.Class;
      break;
    }
  }
  return verdict;
}

}  // namespace quenstral::differential
