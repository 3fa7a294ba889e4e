#include "toolkit/Controls.h"

#include <QFont>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <algorithm>
#include <utility>

#include "runtime/Exception.h"

namespace quenstral {

TControl::TControl(TComponent* owner, QWidget* widget) : TComponent(owner), widget_(widget) {
  // A parent widget deletes its children with it; forget the widget then.
  QObject::connect(widget_, &QObject::destroyed, [this] { widget_ = nullptr; });
}

TControl::~TControl() {
  if (parent_) parent_->RemoveControl(this);
  delete std::exchange(widget_, nullptr);
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent_) parent_->RemoveControl(this);
  parent_ = parent;
  if (widget_) widget_->setParent(parent ? parent->Widget() : nullptr);
  if (parent_) parent_->InsertControl(this);
  UpdateWidget();
}

void TControl::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  UpdateWidget();
}

void TControl::SetCaption(const std::string& caption) {
  caption_ = caption;
  UpdateWidget();
}

void TControl::SetTabOrder(int value) {
  tab_order_ = value;
  if (parent_ && !parent_->Loading()) parent_->UpdateTabOrder();
}

void TControl::SetVisible(bool value) {
  visible_ = value;
  UpdateWidget();
}

void TControl::UpdateWidget() {
  if (!widget_) return;
  widget_->setGeometry(left_, top_, width_, height_);
  // A child widget follows its parent's visibility; a top-level one is shown by Show().
  if (parent_) widget_->setVisible(visible_);
}

TWinControl::TWinControl(TComponent* owner, QWidget* widget) : TControl(owner, widget) {}

TWinControl::~TWinControl() {
  for (TControl* control : controls_) control->parent_ = nullptr;
}

TControl* TWinControl::Controls(int index) const {
  if (index < 0 || index >= ControlCount()) {
    throw ERangeError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return controls_[static_cast<std::size_t>(index)];
}

void TWinControl::SetFont(const TFont& font) {
  font_ = font;
  if (!Loading()) ApplyFont();
}

void TWinControl::Loaded() {
  TControl::Loaded();
  ApplyFont();
  UpdateTabOrder();
}

void TWinControl::ApplyFont() {
  if (!Widget()) return;
  QFont font = Widget()->font();
  if (!font_.Names.empty()) {
    QStringList families;
    for (const std::string& name : font_.Names) families << QString::fromUtf8(name);
    font.setFamilies(families);
  }
  if (font_.Height > 0) {
    font.setPixelSize(font_.Height);
  } else if (font_.Size > 0) {
    font.setPointSize(font_.Size);
  }
  Widget()->setFont(font);
  // Controls sized by their text follow the new font.
  for (TControl* control : controls_) control->UpdateWidget();
}

void TWinControl::UpdateTabOrder() {
  std::vector<TControl*> stops;
  for (TControl* control : controls_) {
    if (control->TabStop() && control->Widget()) stops.push_back(control);
  }
  std::stable_sort(stops.begin(), stops.end(), [](const TControl* a, const TControl* b) {
    return a->TabOrder() < b->TabOrder();
  });
  for (std::size_t i = 1; i < stops.size(); ++i) {
    QWidget::setTabOrder(stops[i - 1]->Widget(), stops[i]->Widget());
  }
}

void TWinControl::InsertControl(TControl* control) {
  controls_.push_back(control);
}

void TWinControl::RemoveControl(TControl* control) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
}

}  // namespace quenstral
