// The controls on Qt widgets.
#include "toolkit/Controls.h"

#include <QEvent>
#include <QFont>
#include <QHelpEvent>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QToolTip>
#include <QWidget>
#include <utility>

namespace quenstral {

namespace {

// Shows a control's tip when the pointer rests on its widget: the text is asked for then
// (HintText), so it is fresh each time. A child of the widget, it goes with it.
class THintFilter : public QObject {
 public:
  THintFilter(TControl* control, QWidget* widget) : QObject(widget), control_(control) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ToolTip) return false;
    // Taken here either way: the parent's tip is part of HintText already, and a control whose
    // tip is empty shows none rather than its parent's.
    const std::string text = control_->HintText();
    if (text.empty()) {
      QToolTip::hideText();
    } else {
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), QString::fromUtf8(text),
                         static_cast<QWidget*>(watched));
    }
    return true;
  }

 private:
  TControl* control_;
};

}  // namespace

void TControl::AttachWidget() {
  // A parent widget deletes its children with it; forget the widget then.
  QObject::connect(widget_, &QObject::destroyed, [this] { widget_ = nullptr; });
  widget_->installEventFilter(new THintFilter(this, widget_));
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
