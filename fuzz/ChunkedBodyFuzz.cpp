// Feeds arbitrary bytes, cut into receives as the input's plan says (fuzz/FuzzPieces.h), to
// the chunked body reader, and holds it against a plain decoding of the grammar it accepts,
// done here over the whole wire at once: the same outcome, the same decoded bytes, and after a
// body read to its end exactly the rest of the wire left for the next request. Received in one
// piece it must do the same. A body read to its end, or refused, stays so whatever follows it
// and however the stream then ends; a body read to its end needs no byte after it. The body
// never holds more bytes than came, and the trailer's receiver is asked for once, when the
// last chunk's line has come.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzPieces.h"
#include "proxy/NetHTTPFraming.h"
#include "runtime/Stream.h"

namespace {

using namespace quenstral;
using fuzzing::Check;

// ---- The plain decoding.

// A chunk-size line (its LF included) may hold this many bytes at most, less one.
constexpr std::size_t SizeLineBytes = 4096;

struct TDecoded {
  TBodyRead Result = brBad;
  std::string Body;
  // After brDone: the bytes of the wire the body took.
  std::size_t Taken = 0;
  bool ReachedTrailer = false;
};

class TPlainDecoder {
 public:
  TPlainDecoder(std::string_view wire, TBodyRead atEnd) : wire_(wire), at_end_(atEnd) {}

  TDecoded Decode() {
    TDecoded out;
    out.Result = Run(out);
    if (out.Result == brDone) out.Taken = at_;
    return out;
  }

 private:
  // The next line, its LF before roomBytes and at most MaxHeadLineLength bytes before it;
  // without its LF and one CR before it. A result when there is none.
  std::optional<TBodyRead> Line(std::size_t roomBytes, std::string_view& line) {
    const std::string_view rest = wire_.substr(at_);
    const std::size_t lf = rest.find('\n');
    const std::size_t longest = static_cast<std::size_t>(MaxHeadLineLength);
    if (lf == std::string_view::npos) {
      if (rest.size() > longest || rest.size() >= roomBytes) return brBad;
      return at_end_;
    }
    if (lf > longest || lf >= roomBytes) return brBad;
    line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at_ += lf + 1;
    return std::nullopt;
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  TBodyRead Run(TDecoded& out) {
    std::int64_t total = 0;
    for (;;) {
      std::string_view line;
      if (const auto ended = Line(SizeLineBytes, line)) return *ended;
      // 1*HEXDIG *( SP / HTAB ) [ ";" anything but CR ]
      if (line.find('\r') != std::string_view::npos) return brBad;
      std::size_t i = 0;
      std::int64_t size = 0;
      for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
        size = size * 16 + HexValue(line[i]);
        if (size > MaxRequestBody) return brTooLarge;
      }
      if (i == 0) return brBad;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] != ';') return brBad;
      if (size == 0) break;
      total += size;
      if (total > MaxRequestBody) return brTooLarge;
      const std::string_view rest = wire_.substr(at_);
      if (rest.size() < static_cast<std::size_t>(size)) {
        out.Body.append(rest);
        return at_end_;
      }
      out.Body.append(rest.substr(0, static_cast<std::size_t>(size)));
      at_ += static_cast<std::size_t>(size);
      // CRLF or LF: two bytes at most before the LF is known.
      if (const auto ended = Line(2, line)) return *ended;
      if (!line.empty()) return brBad;
    }
    out.ReachedTrailer = true;
    std::size_t room = static_cast<std::size_t>(MaxHeadBytes);
    for (int lines = 0;; ++lines) {
      if (lines == MaxHeadLines || room == 0) return brBad;
      const std::size_t before = at_;
      std::string_view line;
      if (const auto ended = Line(room, line)) return *ended;
      room -= at_ - before;
      if (line.empty()) return brDone;
      if (!HeaderLine(line)) return brBad;
    }
  }

  // name ":" value: the name a token, nothing folded, no NUL or CR anywhere.
  static bool HeaderLine(std::string_view line) {
    if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) return false;
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (const char c : line.substr(0, colon)) {
      const bool alphanumeric =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alphanumeric && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
        return false;
    }
    return true;
  }

  std::string_view wire_;
  TBodyRead at_end_;
  std::size_t at_ = 0;
};

// ---- The reader.

struct TRead {
  TBodyRead Result = brBad;
  std::string Body;
  std::string Left;
  int TrailerReceivers = 0;
};

TRead ReadPieces(std::string wire, std::vector<std::size_t> lengths, bool endsWithTimeout,
                 bool firstBuffered, bool ownTrailerReceiver) {
  fuzzing::TPiecewiseInput io(std::move(wire), std::move(lengths), endsWithTimeout, firstBuffered);
  const TReceiveMore more = [&io] { return io.ReceiveMore(1000); };
  TRead read;
  TTrailerReceiver trailerReceiver;
  if (ownTrailerReceiver) {
    trailerReceiver = [&] {
      ++read.TrailerReceivers;
      return more;
    };
  }
  TMemoryStream body;
  read.Result = ReadChunkedBody(io, more, body, trailerReceiver);
  read.Body = body.ToString();
  read.Left = io.TakeLeft();
  return read;
}

void CheckAgainst(const TRead& read, const TDecoded& decoded, const std::string& wire) {
  Check(read.Result == decoded.Result, "the outcome of the plain decoding");
  Check(read.Body == decoded.Body, "the bytes of the plain decoding");
  Check(read.Body.size() <= wire.size(), "no more bytes out than in");
  if (read.Result == brDone)
    Check(read.Left == wire.substr(decoded.Taken), "exactly the rest of the wire left");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzing::TWirePlan plan = fuzzing::PlanOf(data, size);
  const std::string& wire = plan.Wire;
  const TBodyRead atEnd = plan.EndsWithTimeout ? brTimedOut : brClosed;
  const TDecoded decoded = TPlainDecoder(wire, atEnd).Decode();

  // Cut as the plan says, the trailer through a receiver of its own.
  const TRead cut = ReadPieces(wire, plan.Lengths, plan.EndsWithTimeout, plan.FirstBuffered, true);
  CheckAgainst(cut, decoded, wire);
  Check(cut.TrailerReceivers == (decoded.ReachedTrailer ? 1 : 0),
        "one trailer receiver, after the last chunk");

  // In one piece.
  const TRead whole = ReadPieces(wire, {}, plan.EndsWithTimeout, false, false);
  CheckAgainst(whole, decoded, wire);

  if (decoded.Result == brDone || decoded.Result == brBad || decoded.Result == brTooLarge) {
    // Decided before the wire's end: what follows, and how the stream then ends, change nothing.
    const std::string followed = wire + "\r\n0\r\n\r\n" + wire;
    const TRead more =
        ReadPieces(followed, plan.Lengths, !plan.EndsWithTimeout, plan.FirstBuffered, false);
    Check(more.Result == decoded.Result, "the same outcome whatever follows");
    Check(more.Body == decoded.Body, "the same bytes whatever follows");
    if (decoded.Result == brDone)
      Check(more.Left == followed.substr(decoded.Taken), "what follows left");
  }
  if (decoded.Result == brDone) {
    // Nothing past the body is waited for: a client that sends the body and then waits for
    // the answer gets it.
    const TRead exact =
        ReadPieces(wire.substr(0, decoded.Taken), plan.Lengths, true, plan.FirstBuffered, false);
    Check(exact.Result == brDone, "no byte past the body waited for");
    Check(exact.Body == decoded.Body && exact.Left.empty(), "the body alone read whole");
  }
  return 0;
}
