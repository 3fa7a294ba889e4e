// The controls on Qt widgets.
#include "toolkit/Controls.h"

#include <QFont>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <utility>

namespace quenstral {

void TControl::AttachWidget() {
  // A parent widget deletes its children with it; forget the widget then.
  QObject::connect(widget_, &QObject::destroyed, [this] { widget_ = nullptr; });
}

void TControl::DestroyWidget() noexcept { delete std::exchange(widget_, nullptr); }

void TControl::ReparentWidget() {
  if (widget_) widget_->setParent(parent_ ? parent_->Widget() : nullptr);
}

void TControl::UpdateWidget() {
  if (!widget_) return;
  widget_->setGeometry(left_, top_, width_, height_);
  // A child widget follows its parent's visibility; a top-level one is shown by Show().
  if (parent_) widget_->setVisible(visible_);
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

void TWinControl::LinkTabOrder(const std::vector<TControl*>& stops) {
  for (std::size_t i = 1; i < stops.size(); ++i) {
    QWidget::setTabOrder(stops[i - 1]->Widget(), stops[i]->Widget());
  }
}

}  // namespace quenstral
