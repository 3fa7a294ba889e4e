/*
 * Keeps a control's stored properties, its parent links and its native widget in step. The setters
 * for bounds, caption and visibility store the value first, then have UpdateWidget show it. Parent
 * and child point at each other without owning, so SetParent and both destructors clear the links
 * from either side. A windowed control that is loading puts off its font and tab order until
 * Loaded.
 */
#include "toolkit/Controls.h"

#include <algorithm>
#include <utility>

#include "runtime/Exception.h"
#include "toolkit/Forms.h"

namespace quenstral {

TControl::TControl(TComponent* owner, TNativeWidget widget) : TComponent(owner), widget_(widget) {
  AttachWidget();
}

TControl::~TControl() {
  if (parent_) parent_->RemoveControl(this);
  DestroyWidget();
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent_) parent_->RemoveControl(this);
  // ReparentWidget takes no argument, so parent_ must already hold the new parent; null leaves the
  // control in no list.
  parent_ = parent;
  ReparentWidget();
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

std::string TControl::HintText() {
  if (!show_hint_) return parent_ ? parent_->HintText() : std::string();
  // The handler edits this copy, so the stored Hint is unchanged at the next showing.
  std::string text = hint_;
  if (!OnShowHint) return text;
  try {
    OnShowHint(this, text);
  } catch (...) {
    // As in the message loop: the error is shown and the program goes on, without a tip.
    if (Application) Application->HandleException(this);
    return {};
  }
  return text;
}

TWinControl::TWinControl(TComponent* owner, TNativeWidget widget) : TControl(owner, widget) {}

TWinControl::~TWinControl() {
  // A child outliving this parent would otherwise call RemoveControl on a destroyed object.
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

void TWinControl::UpdateTabOrder() {
  std::vector<TControl*> stops;
  for (TControl* control : controls_) {
    if (control->TabStop() && control->Widget()) stops.push_back(control);
  }
  // Stable, so equal values keep insertion order: 2, -1, -1 gives the two -1 controls as inserted,
  // then 2.
  std::stable_sort(stops.begin(), stops.end(), [](const TControl* a, const TControl* b) {
    return a->TabOrder() < b->TabOrder();
  });
  LinkTabOrder(stops);
}

void TWinControl::InsertControl(TControl* control) { controls_.push_back(control); }

void TWinControl::RemoveControl(TControl* control) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
}

}  // namespace quenstral
