#include "toolkit/ExtCtrls.h"

namespace quenstral {

TBoundLabel::~TBoundLabel() = default;

void TBoundLabel::SetCaption(const std::string& caption) {
  TControl::SetCaption(caption);
  AdjustToText();
}

// The label takes the size its text needs in the font it shows now, and the edit moves it
// back to its side.
void TBoundLabel::AdjustToText() {
  if (!Widget()) return;
  int width = 0;
  int height = 0;
  TextExtent(width, height);
  if (width != Width() || height != Height()) TControl::SetBounds(Left(), Top(), width, height);
  if (edit_) edit_->PlaceLabel();
}

TLabeledEdit::~TLabeledEdit() { edit_label_->edit_ = nullptr; }

void TLabeledEdit::SetLabelPosition(TLabelPosition value) {
  label_position_ = value;
  PlaceLabel();
}

void TLabeledEdit::SetLabelSpacing(int value) {
  label_spacing_ = value;
  PlaceLabel();
}

void TLabeledEdit::SetParent(TWinControl* parent) {
  TControl::SetParent(parent);
  edit_label_->SetParent(parent);
  edit_label_->AdjustToText();
}

void TLabeledEdit::SetName(const std::string& name) {
  // A label that still shows the old name follows the new one, as when placed in a designer.
  bool follow = edit_label_->Caption().empty() || edit_label_->Caption() == Name();
  TControl::SetName(name);
  if (follow) edit_label_->SetCaption(name);
}

void TLabeledEdit::UpdateWidget() {
  TControl::UpdateWidget();
  if (edit_label_) edit_label_->AdjustToText();
}

void TLabeledEdit::PlaceLabel() {
  TBoundLabel& label = *edit_label_;
  int left = 0;
  int top = 0;
  switch (label_position_) {
    case lpAbove:
      left = Left();
      top = Top() - label.Height() - label_spacing_;
      break;
    case lpBelow:
      left = Left();
      top = Top() + Height() + label_spacing_;
      break;
    case lpLeft:
      left = Left() - label.Width() - label_spacing_;
      top = Top() + (Height() - label.Height()) / 2;
      break;
    case lpRight:
      left = Left() + Width() + label_spacing_;
      top = Top() + (Height() - label.Height()) / 2;
      break;
  }
  if (left != label.Left() || top != label.Top()) {
    label.TControl::SetBounds(left, top, label.Width(), label.Height());
  }
}

}  // namespace quenstral
