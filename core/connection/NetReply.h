#pragma once

// Numeric replies of line-command protocols, alone or in a table of default texts per code.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/Collection.h"
#include "runtime/StringList.h"

namespace quenstral {

class TNetReplies;

// A reply of a line-command protocol: a code and a list of text lines. A reply stands alone
// or is an entry of a reply table (TNetReplies); it may refer to a table (TextTable, not
// owned) from which it fills an empty text. It owns its text and its rendered lines.
//
// Thread safety: none. ReplyLines() rebuilds the reply's own rendered list, so a reply shared
// between threads is rendered with RenderLines() into a list of the caller's instead.
class TNetReply : public TCollectionItem {
 public:
  TNetReply() = default;
  explicit TNetReply(TNetReplies* textTable) : text_table_(textTable) {}

  // Copies the code, then the text lines, of another reply; anything else raises the
  // collection item's assignment error.
  void Assign(const TCollectionItem& source) override;
  // The code, followed by a space and the first text line when there is text.
  std::string DisplayName() const override;
  std::string ClassName() const override { return "TNetReply"; }

  const std::string& Code() const noexcept { return code_; }
  // Nothing happens when the code is unchanged. Otherwise the code is validated (ENetException
  // "Reply Code is not valid: <code>") and, inside a table, must not be held by another entry
  // (ENetException "Reply already exists for <code>"); then the text is emptied and the code
  // stored. On an error the reply keeps its code and text.
  void SetCode(std::string code);
  // The code read as a 32-bit integer, surrounding blanks ignored; 0 when it is not one.
  std::int32_t CodeValue() const;
  void SetCodeValue(std::int32_t value);

  const TStringList& Text() const noexcept { return text_; }
  TStringList& Text() noexcept { return text_; }
  void SetText(const TStringList& lines) { text_.Assign(lines); }

  TNetReplies* TextTable() const noexcept { return text_table_; }
  void SetTextTable(TNetReplies* table) noexcept { text_table_ = table; }

  // Renders the reply as protocol lines into the reply's own list (rebuilt at every call).
  const TStringList& ReplyLines();
  // Renders the reply as protocol lines into the caller's list, replacing its content.
  // Base: no lines.
  virtual void RenderLines(TStringList& lines) const;
  // Parses protocol lines into the reply. Base: a programming error (assertion failure).
  virtual void SetReplyLines(const TStringList& lines);

  virtual bool IsValidCode(std::string_view code) const;
  // Empties the text and the code.
  virtual void ResetReply();
  // Whether a line read from a peer ends a reply of this kind. Base: never.
  static bool IsFinalLine(std::string_view line);
  // Raises the reply as an error. Base: a programming error (assertion failure).
  virtual void RaiseAsError() const;
  virtual bool HasContent() const;
  void SetCodeAndText(std::int32_t code, std::string_view text);
  // Sets the code, then replaces the text by the given text split at its line breaks.
  void SetCodeAndText(std::string code, std::string_view text);

  // Fills an empty text from the text table, when one is set.
  void FillDefaultText();

 protected:
  // The reply's rendered list, emptied: the start of every rendering.
  TStringList& OutputLines();

 private:
  std::string code_;
  TStringList text_;
  TStringList output_;
  TNetReplies* text_table_ = nullptr;
};

// A table of replies holding default texts per code; its entries are made by the reply kind
// given at construction. Owned by the component that holds it.
class TNetReplies : public TOwnedCollection {
 public:
  using ReplyKind = std::function<std::unique_ptr<TNetReply>()>;

  // A table of plain TNetReply entries.
  explicit TNetReplies(void* owner);
  TNetReplies(void* owner, ReplyKind kind);

  // Appends a new, empty entry.
  TNetReply* Add();
  // The entry at the index (ERangeError for a bad index); none for an entry that is not a
  // reply.
  TNetReply* Items(int index) const;

  // The first entry whose code equals the code exactly and that is not the skipped entry;
  // none for an empty code.
  virtual TNetReply* FindByCode(std::string_view code, const TNetReply* skip) const;
  // When the reply's text is empty, copies the text of the entry with its code.
  virtual void FillText(TNetReply& reply) const;
};

}  // namespace quenstral
