// The labelled edit on a Qt line edit and label.
#include "toolkit/ExtCtrls.h"

#include <QLabel>
#include <QLineEdit>
#include <QString>

namespace quenstral {

namespace {

// The unchecked cast holds because TLabeledEdit's constructor makes its widget a QLineEdit; null
// stays null, so callers test the result.
QLineEdit* EditOf(QWidget* widget) { return static_cast<QLineEdit*>(widget); }

}  // namespace

TBoundLabel::TBoundLabel(TLabeledEdit* edit) : TControl(edit, new QLabel), edit_(edit) {
  SetName("SubLabel");
}

void TBoundLabel::UpdateWidget() {
  if (auto* label = static_cast<QLabel*>(Widget())) label->setText(QString::fromUtf8(Caption()));
  TControl::UpdateWidget();
}

void TBoundLabel::TextExtent(int& width, int& height) const {
  auto* label = static_cast<QLabel*>(Widget());
  // The size hint follows the text the label holds now, so the current caption goes in before
  // measuring.
  label->setText(QString::fromUtf8(Caption()));
  QSize size = label->sizeHint();
  width = size.width();
  height = size.height();
}

TLabeledEdit::TLabeledEdit(TComponent* owner)
    : TControl(owner, new QLineEdit), edit_label_(new TBoundLabel(this)) {}

// Once a parent widget has deleted the line edit, Widget() is null and the text reads as empty.
std::string TLabeledEdit::Text() const {
  auto* edit = EditOf(Widget());
  return edit ? edit->text().toStdString() : std::string();
}

void TLabeledEdit::SetText(const std::string& text) {
  if (auto* edit = EditOf(Widget())) edit->setText(QString::fromUtf8(text));
}

void TLabeledEdit::SetReadOnly(bool value) {
  // The flag is stored even when no widget is left to take it.
  read_only_ = value;
  if (auto* edit = EditOf(Widget())) edit->setReadOnly(value);
}

}  // namespace quenstral
