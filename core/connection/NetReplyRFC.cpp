/*
 * Parses, checks and renders replies whose lines start with a three-digit code, and finds default
 * texts for them. SetReplyLines splits received lines into code and text, RenderLines joins them
 * again, and both accept a reply without a code. TNetRepliesRFC builds on the base table lookup
 * and falls back on coarser matches when that leaves the text empty.
 */
#include "core/connection/NetReplyRFC.h"

#include "system/NetException.h"
#include "system/NetGlobal.h"

namespace quenstral {
namespace {

// The text of each hundred of the code, when no table entry gives one.
std::string_view BuiltInText(std::int32_t hundred) {
  switch (hundred) {
    case 100:
      return "Information";
    case 200:
      return "Ok";
    case 300:
      return "Temporary Error";
    case 400:
      return "Permanent Error";
    case 500:
      return "Unknown Internal Error";
    default:
      return {};
  }
}

}  // namespace

void TNetReplyRFC::Assign(const TCollectionItem& source) {
  const auto* reply = dynamic_cast<const TNetReplyRFC*>(&source);
  if (reply == nullptr) {
    TNetReply::Assign(source);
    return;
  }
  if (reply == this) return;
  const std::int32_t value = reply->CodeValue();
  if (value >= 1) {
    SetCodeValue(value);
  } else {
    SetCode({});
  }
  Text().Assign(reply->Text());
}

void TNetReplyRFC::RenderLines(TStringList& lines) const {
  lines.Clear();
  const std::int32_t value = CodeValue();
  if (value < 1) {
    lines.Assign(Text());
    return;
  }
  const std::string code = std::to_string(value);
  const int count = Text().Count();
  if (count == 0) {
    lines.Add(code);
    return;
  }
  for (int i = 0; i < count; ++i) {
    lines.Add(code + (i < count - 1 ? "-" : " ") + Text()[i]);
  }
}

void TNetReplyRFC::SetReplyLines(const TStringList& lines) {
  ResetReply();
  if (lines.Empty()) return;
  // SetCode empties the text when the code changes, so it has to run before the lines are added;
  // "250-Hi" gives the code "250" here and the text "Hi" below.
  SetCode(Trim(std::string_view(lines[0]).substr(0, 3)));
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines[i];
    // Index 4 skips the code and its separator; "250" and "250 " both give an empty text line,
    // which keeps one text line per protocol line.
    Text().Add(line.size() > 4 ? line.substr(4) : std::string());
  }
}

bool TNetReplyRFC::IsValidCode(std::string_view code) const {
  if (Trim(code).empty()) return true;
  const std::int32_t value = IntOrDefault(code, 0);
  return value >= 100 && value <= 999;
}

bool TNetReplyRFC::IsFinalLine(std::string_view line) { return line.size() < 4 || line[3] == ' '; }

void TNetReplyRFC::RaiseAsError() const { throw ENetReplyRFCError(CodeValue(), Text().Text()); }

bool TNetReplyRFC::HasContent() const { return CodeValue() >= 1 || !Text().Empty(); }

TNetRepliesRFC::TNetRepliesRFC(void* owner)
    : TNetReplies(owner, [] { return std::make_unique<TNetReplyRFC>(); }) {}

void TNetRepliesRFC::FillText(TNetReply& reply) const {
  TNetReplies::FillText(reply);
  if (!reply.Text().Empty()) return;
  // Integer division drops the last two digits: 421 / 100 * 100 is 400, while a reply without a
  // code gives 0, which has no built-in text.
  const std::int32_t hundred = reply.CodeValue() / 100 * 100;
  if (const TNetReply* entry = FindByCode(std::to_string(hundred), &reply)) {
    reply.SetText(entry->Text());
    return;
  }
  const std::string_view text = BuiltInText(hundred);
  if (!text.empty()) reply.Text().Add(std::string(text));
}

}  // namespace quenstral
