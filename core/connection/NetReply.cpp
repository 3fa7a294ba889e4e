/*
 * Keeps a reply's code and text together and lets a table supply the text for a code that has
 * none. A new code goes through SetCode, which validates it, checks the owning table for
 * duplicates and empties the text, so the code is set first and the text after it. FillDefaultText
 * hands the reply to its table's FillText, which looks the code up with FindByCode.
 */
#include "core/connection/NetReply.h"

#include "system/NetException.h"
#include "system/NetGlobal.h"

namespace quenstral {

void TNetReply::Assign(const TCollectionItem& source) {
  const auto* reply = dynamic_cast<const TNetReply*>(&source);
  if (reply == nullptr) {
    TCollectionItem::Assign(source);
    return;
  }
  if (reply == this) return;
  SetCode(reply->Code());
  text_.Assign(reply->Text());
}

std::string TNetReply::DisplayName() const {
  if (text_.Empty()) return code_;
  return code_ + " " + text_[0];
}

void TNetReply::SetCode(std::string code) {
  if (code == code_) return;
  if (!IsValidCode(code)) {
    RaiseNew<ENetException>("Reply Code is not valid: " + code);
  }
  // No entry needs skipping in this search: the reply's own code already differs from the new one,
  // so a match is another entry.
  if (const auto* table = dynamic_cast<const TNetReplies*>(Collection())) {
    if (table->FindByCode(code, nullptr) != nullptr) {
      RaiseNew<ENetException>("Reply already exists for " + code);
    }
  }
  // Comes after both checks, which can raise; code is a by-value parameter, so emptying code_
  // leaves it intact.
  ResetReply();
  code_ = std::move(code);
}

std::int32_t TNetReply::CodeValue() const { return IntOrDefault(code_, 0); }

void TNetReply::SetCodeValue(std::int32_t value) { SetCode(std::to_string(value)); }

TStringList& TNetReply::OutputLines() {
  output_.Clear();
  return output_;
}

const TStringList& TNetReply::ReplyLines() {
  TStringList& lines = OutputLines();
  RenderLines(lines);
  return lines;
}

void TNetReply::RenderLines(TStringList& lines) const { lines.Clear(); }

void TNetReply::SetReplyLines(const TStringList&) {
  // A plain reply has no protocol form to parse.
  QUENSTRAL_ASSERT(false);
}

bool TNetReply::IsValidCode(std::string_view) const { return true; }

void TNetReply::ResetReply() {
  text_.Clear();
  code_.clear();
}

bool TNetReply::IsFinalLine(std::string_view) { return false; }

void TNetReply::RaiseAsError() const {
  // A plain reply has no error form.
  QUENSTRAL_ASSERT(false);
}

bool TNetReply::HasContent() const { return !code_.empty(); }

void TNetReply::SetCodeAndText(std::int32_t code, std::string_view text) {
  SetCodeAndText(std::to_string(code), text);
}

void TNetReply::SetCodeAndText(std::string code, std::string_view text) {
  // An unchanged code makes SetCode return early with the old text still there; SetText replaces
  // it either way.
  SetCode(std::move(code));
  text_.SetText(text);
}

void TNetReply::FillDefaultText() {
  if (text_table_ != nullptr) text_table_->FillText(*this);
}

TNetReplies::TNetReplies(void* owner)
    : TNetReplies(owner, [] { return std::make_unique<TNetReply>(); }) {}

TNetReplies::TNetReplies(void* owner, ReplyKind kind)
    : TOwnedCollection(owner, [kind = std::move(kind)]() -> std::unique_ptr<TCollectionItem> {
        return kind();
      }) {}

TNetReply* TNetReplies::Add() { return static_cast<TNetReply*>(TOwnedCollection::Add()); }

TNetReply* TNetReplies::Items(int index) const {
  // Entries adopted from elsewhere may be of another item kind; they are not replies.
  return dynamic_cast<TNetReply*>(TOwnedCollection::Items(index));
}

TNetReply* TNetReplies::FindByCode(std::string_view code, const TNetReply* skip) const {
  // Empty codes do not match, so a table can hold several fresh entries from Add() that have no
  // code yet.
  if (code.empty()) return nullptr;
  for (int i = 0; i < Count(); ++i) {
    TNetReply* entry = Items(i);
    if (entry != nullptr && entry != skip && entry->Code() == code) return entry;
  }
  return nullptr;
}

void TNetReplies::FillText(TNetReply& reply) const {
  if (!reply.Text().Empty()) return;
  // The reply may itself be an entry of this table; without the skip it could find itself and copy
  // its own empty text.
  if (const TNetReply* entry = FindByCode(reply.Code(), &reply)) {
    reply.SetText(entry->Text());
  }
}

}  // namespace quenstral
