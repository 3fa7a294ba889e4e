// Feeds arbitrary bytes to the streamed head reader as the proxy reads a request: the request
// line (AwaitLine, then the connection's ReadLine), its header lines within the same
// allowance, and the framing check of a whole head. However the bytes arrive (in one receive,
// cut as the input's plan says, see fuzz/FuzzPieces.h, or one byte at a time for short wires)
// the outcome must be the same: the same verdict, the same lines, the same allowance left, the
// same bytes left for what follows. The reader asks for more only while the bytes it holds are
// one unfinished line that may still fit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/FuzzPieces.h"
#include "proxy/NetHTTPFraming.h"
#include "proxy/NetHeaderList.h"

namespace {

using namespace quenstral;
using fuzzing::Check;

// Wires up to this size are also read one byte per receive.
constexpr std::size_t BytewiseWire = 2048;

struct THead {
  THeadRead Result = hrDone;
  std::string RequestLine;
  TNetHeaderList Headers;
  std::int32_t BytesLeft = 0;
  std::int32_t LinesLeft = 0;
  TRequestFraming Framing;
  std::string Left;
};

// A head read otherwise must be read as the head in one receive, in every part.
void CheckSame(const THead& read, const THead& whole, const char* how) {
  const auto same = [how](bool condition, const char* part) {
    if (!condition) std::fprintf(stderr, "%s: %s differs\n", how, part);
    Check(condition, "the same head however the bytes arrive");
  };
  if (read.Result != whole.Result) {
    std::fprintf(stderr, "%s: result %d, in one receive %d\n", how, static_cast<int>(read.Result),
                 static_cast<int>(whole.Result));
  }
  same(read.Result == whole.Result, "the result");
  same(read.RequestLine == whole.RequestLine, "the request line");
  same(read.Headers == whole.Headers, "the header lines");
  same(read.BytesLeft == whole.BytesLeft && read.LinesLeft == whole.LinesLeft,
       "the allowance left");
  same(read.Framing.Verdict == whole.Framing.Verdict &&
           read.Framing.Framing == whole.Framing.Framing &&
           read.Framing.Length == whole.Framing.Length,
       "the framing");
  same(read.Left == whole.Left, "what is left");
}

// The request line as the proxy takes it: awaited within the allowance, then read by the
// connection; or by the head reader alone.
enum class TFirstLine { flAwaitThenReadLine, flReadHeadLine };

THead ReadHead(const std::string& wire, std::vector<std::size_t> lengths, bool endsWithTimeout,
               bool firstBuffered, TFirstLine first) {
  fuzzing::TPiecewiseInput io(wire, std::move(lengths), endsWithTimeout, firstBuffered);
  THeadAllowance left;
  io.OnReceive = [&left](fuzzing::TPiecewiseInput& input) {
    // Only part of one line is held when more is asked for, and it still fits.
    const std::int32_t held = input.PendingInput()->Available();
    Check(input.PendingInput()->SearchText("\n") < 0, "more asked for with a whole line held");
    Check(held <= left.LineLength && held < left.Bytes, "more asked for over the allowance");
  };
  const TReceiveMore more = [&io] { return io.ReceiveMore(1000); };
  THead head;
  if (first == TFirstLine::flAwaitThenReadLine) {
    head.Result = AwaitLine(io, more, left);
    if (head.Result == hrDone) head.RequestLine = io.ReadLine();
  } else {
    head.Result = ReadHeadLine(io, more, left, head.RequestLine);
  }
  if (head.Result == hrDone) head.Result = ReadHeaderLines(io, more, left, head.Headers);
  head.BytesLeft = left.Bytes;
  head.LinesLeft = left.Lines;
  if (head.Result == hrDone) {
    TNetHeaderList checked = head.Headers;
    head.Framing = CheckRequestHead(checked);
  }
  head.Left = io.TakeLeft();
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzing::TWirePlan plan = fuzzing::PlanOf(data, size);
  const std::string& wire = plan.Wire;

  const THead whole = ReadHead(wire, {}, plan.EndsWithTimeout, false, TFirstLine::flReadHeadLine);
  // What a whole head is made of, and what it leaves.
  Check(whole.BytesLeft >= 0 && whole.LinesLeft >= 0, "the allowance never negative");
  Check(whole.RequestLine.find('\n') == std::string::npos, "no LF in the request line");
  for (int i = 0; i < whole.Headers.Count(); ++i) {
    Check(!whole.Headers[i].empty() && whole.Headers[i].find('\n') == std::string::npos,
          "header lines whole");
  }
  Check(wire.ends_with(whole.Left), "what is left is the wire's end");
  if (whole.Result == hrDone) {
    const std::size_t taken = wire.size() - whole.Left.size();
    Check(taken == static_cast<std::size_t>(MaxHeadBytes - whole.BytesLeft),
          "every byte taken counted");
    Check(wire.substr(0, taken).ends_with("\n"), "the head taken up to a line end");
  }

  const THead cut = ReadHead(wire, plan.Lengths, plan.EndsWithTimeout, plan.FirstBuffered,
                             TFirstLine::flAwaitThenReadLine);
  CheckSame(cut, whole, "cut as planned");
  if (wire.size() <= BytewiseWire) {
    const THead bytewise =
        ReadHead(wire, {1}, plan.EndsWithTimeout, plan.FirstBuffered, TFirstLine::flReadHeadLine);
    CheckSame(bytewise, whole, "one byte a receive");
  }
  return 0;
}
