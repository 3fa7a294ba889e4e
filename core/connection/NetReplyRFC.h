#pragma once

// Replies in the form of the common Internet command protocols: a three-digit code on every
// line, a hyphen after it on all lines but the last.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/connection/NetReply.h"

namespace quenstral {

// The reply of the familiar Internet command protocols: a three-digit code (100 to 999, or
// none) and text lines, written one protocol line per text line with the code repeated, a
// hyphen after the code on every line but the last and a space on the last one:
//   500-first line
//   500 last line
// Thread safety: as TNetReply.
class TNetReplyRFC : public TNetReply {
 public:
  using TNetReply::TNetReply;

  // From another RFC reply the code goes over as its number, so the copy carries the
  // canonical decimal form; a reply without a code gives a reply without a code.
  void Assign(const TCollectionItem& source) override;
  std::string ClassName() const override { return "TNetReplyRFC"; }

  // Without a code: the text lines alone. With a code and no text: the bare code.
  void RenderLines(TStringList& lines) const override;
  // Parses a complete reply: the code from the first line's first three characters, each
  // line's text from its fifth character on. An invalid code raises after the reset.
  void SetReplyLines(const TStringList& lines) override;
  // Valid: a number from 100 to 999 (blanks around allowed), or empty or blanks only.
  bool IsValidCode(std::string_view code) const override;
  // A line shorter than four characters, or with a space as its fourth character.
  static bool IsFinalLine(std::string_view line);
  // Raises ENetReplyRFCError with the code's value and the text lines, each followed by a
  // line break.
  void RaiseAsError() const override;
  // A code of at least 1, or some text.
  bool HasContent() const override;
};

// A table of RFC replies. Besides the texts of its entries it knows a text for each hundred
// of the code: "Information", "Ok", "Temporary Error", "Permanent Error" and
// "Unknown Internal Error" for 100 to 500.
class TNetRepliesRFC : public TNetReplies {
 public:
  explicit TNetRepliesRFC(void* owner);

  // An empty text is filled from the entry with the reply's code, then from the entry of its
  // hundred, then from the built-in text of its hundred.
  void FillText(TNetReply& reply) const override;
};

}  // namespace quenstral
