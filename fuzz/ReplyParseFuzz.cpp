// Parses arbitrary lines as an RFC reply (errors of the hierarchy are expected from the parse
// alone), and checks that a reply that has a code and text survives rendering and parsing
// again unchanged, with only its last rendered line recognised as final. An error raised after
// the parse is a fault and crashes the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/connection/NetReplyRFC.h"
#include "runtime/Exception.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckRoundTrip(const quenstral::TNetReplyRFC& reply) {
  using namespace quenstral;
  if (reply.CodeValue() < 1 || reply.Text().Empty()) return;
  TStringList rendered;
  reply.RenderLines(rendered);
  Check(rendered.Count() == reply.Text().Count());
  for (int i = 0; i < rendered.Count(); ++i) {
    Check(TNetReplyRFC::IsFinalLine(rendered[i]) == (i == rendered.Count() - 1));
  }
  TNetReplyRFC again;
  again.SetReplyLines(rendered);
  Check(again.Code() == std::to_string(reply.CodeValue()));
  Check(again.Text() == reply.Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenstral;
  const std::string text(reinterpret_cast<const char*>(data), size);
  TStringList lines;
  lines.SetText(text);

  TNetRepliesRFC table(nullptr);
  table.Add()->SetCodeAndText(400, "table text");
  TNetReplyRFC parsed(&table);
  bool valid = true;
  try {
    parsed.SetReplyLines(lines);
  } catch (const Exception&) {
    valid = false;  // not a valid reply: the reply is left empty or with its code
  }
  // Whatever a parsed reply goes through from here must not raise: an error escaping below
  // ends the run as a crash.
  if (valid) {
    Check(parsed.IsValidCode(parsed.Code()));
    CheckRoundTrip(parsed);
    TNetReplyRFC copy;
    copy.Assign(parsed);
    Check(copy.CodeValue() == parsed.CodeValue() && copy.Text() == parsed.Text());
    parsed.Text().Clear();
    parsed.FillDefaultText();
    TStringList rendered;
    parsed.RenderLines(rendered);
    Check(rendered == parsed.ReplyLines());
  }

  // A valid reply made from the input: a code from the first bytes, the lines as its text.
  if (size >= 2) {
    TNetReplyRFC made;
    made.SetCodeValue(100 + (data[0] * 256 + data[1]) % 900);
    lines.SetText(text.substr(2));
    made.SetText(lines);
    CheckRoundTrip(made);
  }
  return 0;
}
