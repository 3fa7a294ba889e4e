#pragma once

// For the Qt window suites only.
#include <QApplication>
#include <QHelpEvent>
#include <QPoint>
#include <QToolTip>
#include <QWidget>
#include <chrono>
#include <string>

namespace quenstral::testing {

// The tip the widget shows when the pointer rests on it, as the toolkit shows it (the event a
// resting pointer sends); empty when none shows. A tip still up from before is hidden first.
inline std::string TipOver(QWidget* widget) {
  QToolTip::hideText();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (QToolTip::isVisible() && std::chrono::steady_clock::now() < deadline) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  const QPoint inside(widget->width() / 2, widget->height() / 2);
  QHelpEvent resting(QEvent::ToolTip, inside, widget->mapToGlobal(inside));
  QApplication::sendEvent(widget, &resting);
  return QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
}

}  // namespace quenstral::testing
