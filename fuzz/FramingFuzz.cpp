// Feeds arbitrary lines to the request and answer head checks. Whatever they accept must be
// accepted again, with the same framing, when checked a second time (the lines they leave are
// the ones relayed), and must hold no character that ends or splits a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzLines.h"
#include "proxy/NetHTTPFraming.h"
#include "proxy/NetHeaderList.h"
#include "system/NetGlobal.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Relayable(const quenstral::TNetHeaderList& lines) {
  for (int i = 0; i < lines.Count(); ++i) {
    if (lines[i].find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return false;
  }
  return true;
}

int LengthLines(const quenstral::TNetHeaderList& lines, int first) {
  int count = 0;
  for (int i = first; i < lines.Count(); ++i) {
    if (quenstral::SameTextNoCase(quenstral::Trim(lines.NameOfLine(i)), "Content-Length")) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenstral;
  const std::string text(reinterpret_cast<const char*>(data), size);

  TNetHeaderList lines = fuzzing::LinesOf(text);

  TNetHeaderList request = lines;
  const TRequestFraming framing = CheckRequestHead(request);
  Check(request.Count() <= lines.Count());
  if (framing.Verdict == fvGood) {
    Check(Relayable(request));
    Check(LengthLines(request, 0) <= 1);
    Check(framing.Framing == bfNone || framing.Framing == bfLength || framing.Framing == bfChunked);
    Check(framing.Framing == bfLength ? framing.Length > 0 && framing.Length <= MaxRequestBody
                                      : framing.Length == 0);
    TNetHeaderList again = request;
    const TRequestFraming second = CheckRequestHead(again);
    Check(second.Verdict == fvGood && second.Framing == framing.Framing &&
          second.Length == framing.Length);
    Check(again == request);
  } else {
    Check(framing.Framing == bfBad);
  }

  TNetHeaderList answer = lines;
  const TAnswerFraming answerFraming = CheckAnswerHead(answer);
  Check(answerFraming.Length >= -1);
  if (answerFraming.Good) {
    Check(Relayable(answer));
    Check(LengthLines(answer, 1) <= 1);
    TNetHeaderList again = answer;
    const TAnswerFraming second = CheckAnswerHead(again);
    Check(second.Good && second.Length == answerFraming.Length);
    Check(again == answer);
  }
  return 0;
}
