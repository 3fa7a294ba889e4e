#pragma once

// The labelled edit field, with its bound caption.

#include <string>

#include "toolkit/Controls.h"

namespace quenstral {

class TLabeledEdit;

enum class TLabelPosition { lpAbove, lpBelow, lpLeft, lpRight };
using enum TLabelPosition;

// The caption of a labelled edit: a label sized to its text in the window's font, so that
// the whole caption is always shown; placed beside the edit by the edit.
class TBoundLabel : public TControl {
 public:
  explicit TBoundLabel(TLabeledEdit* edit);
  ~TBoundLabel() override;

  void SetCaption(const std::string& caption) override;

 protected:
  void UpdateWidget() override;
  bool TabStop() const override { return false; }

 private:
  friend class TLabeledEdit;
  void AdjustToText();
  // The backend's part: the width and height the caption needs in the font shown now.
  void TextExtent(int& width, int& height) const;

  TLabeledEdit* edit_;
};

// A single-line edit field with an attached label (EditLabel), placed at LabelPosition with
// LabelSpacing pixels between them.
class TLabeledEdit : public TControl {
 public:
  explicit TLabeledEdit(TComponent* owner = nullptr);
  ~TLabeledEdit() override;

  TBoundLabel* EditLabel() const noexcept { return edit_label_; }
  TLabelPosition LabelPosition() const noexcept { return label_position_; }
  void SetLabelPosition(TLabelPosition value);
  int LabelSpacing() const noexcept { return label_spacing_; }
  void SetLabelSpacing(int value);

  std::string Text() const;
  void SetText(const std::string& text);
  bool ReadOnly() const noexcept { return read_only_; }
  void SetReadOnly(bool value);

  void SetParent(TWinControl* parent) override;
  void SetName(const std::string& name) override;

 protected:
  void UpdateWidget() override;

 private:
  friend class TBoundLabel;
  // Moves the label to its place beside the edit.
  void PlaceLabel();

  TBoundLabel* edit_label_;
  TLabelPosition label_position_ = lpAbove;
  int label_spacing_ = 3;
  bool read_only_ = false;
};

}  // namespace quenstral
