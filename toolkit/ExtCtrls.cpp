#include "toolkit/ExtCtrls.h"

#include <QLabel>
#include <QLineEdit>
#include <QString>

namespace quenstral {

namespace {

QLineEdit* EditOf(QWidget* widget) { return static_cast<QLineEdit*>(widget); }

}  // namespace

TBoundLabel::TBoundLabel(TLabeledEdit* edit) : TControl(edit, new QLabel), edit_(edit) {
  SetName("SubLabel");
}

TBoundLabel::~TBoundLabel() = default;

void TBoundLabel::SetCaption(const std::string& caption) {
  TControl::SetCaption(caption);
  AdjustToText();
}

void TBoundLabel::UpdateWidget() {
  if (auto* label = static_cast<QLabel*>(Widget())) label->setText(QString::fromUtf8(Caption()));
  TControl::UpdateWidget();
}

// The label takes the size its text needs in the font it shows now, and the edit moves it
// back to its side.
void TBoundLabel::AdjustToText() {
  auto* label = static_cast<QLabel*>(Widget());
  if (!label) return;
  label->setText(QString::fromUtf8(Caption()));
  QSize size = label->sizeHint();
  if (size.width() != Width() || size.height() != Height()) {
    TControl::SetBounds(Left(), Top(), size.width(), size.height());
  }
  if (edit_) edit_->PlaceLabel();
}

TLabeledEdit::TLabeledEdit(TComponent* owner)
    : TControl(owner, new QLineEdit), edit_label_(new TBoundLabel(this)) {}

TLabeledEdit::~TLabeledEdit() { edit_label_->edit_ = nullptr; }

void TLabeledEdit::SetLabelPosition(TLabelPosition value) {
  label_position_ = value;
  PlaceLabel();
}

void TLabeledEdit::SetLabelSpacing(int value) {
  label_spacing_ = value;
  PlaceLabel();
}

std::string TLabeledEdit::Text() const {
  auto* edit = EditOf(Widget());
  return edit ? edit->text().toStdString() : std::string();
}

void TLabeledEdit::SetText(const std::string& text) {
  if (auto* edit = EditOf(Widget())) edit->setText(QString::fromUtf8(text));
}

void TLabeledEdit::SetReadOnly(bool value) {
  read_only_ = value;
  if (auto* edit = EditOf(Widget())) edit->setReadOnly(value);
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
