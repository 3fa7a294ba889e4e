// Forms and the application on Qt: a form is a top-level widget, the application owns the
// QApplication and runs its event loop.
#include "toolkit/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <utility>

#include "runtime/Exception.h"

namespace quenstral {

class TToolkit {
 public:
  TToolkit(int& argc, char** argv) : application(argc, argv) {}
  QApplication application;
};

// The window of a form: tells the form when the user closes it.
class TFormWidget : public QWidget {
 public:
  explicit TFormWidget(TForm* form) : form_(form) {}
  void Forget() noexcept { form_ = nullptr; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (event->isAccepted() && form_) form_->WidgetClosed();
  }

 private:
  TForm* form_;
};

TForm::TForm(TComponent* owner) : TWinControl(owner, new TFormWidget(this)) {
  Widget()->setBackgroundRole(QPalette::Button);
  Widget()->setAutoFillBackground(true);
}

TForm::~TForm() {
  if (auto* widget = static_cast<TFormWidget*>(Widget())) widget->Forget();
}

void TForm::UpdateWidget() {
  QWidget* widget = Widget();
  if (!widget) return;
  widget->setWindowTitle(QString::fromUtf8(Caption()));
  widget->resize(client_width_, client_height_);
  // A designed position places the frame where stored; otherwise the window system chooses.
  if (position_ == poDesigned) widget->move(Left(), Top());
}

void TForm::Show() {
  if (!Widget()) return;
  SetVisible(true);
  Widget()->show();
  Widget()->raise();
  Widget()->activateWindow();
}

void TForm::Close() {
  if (Widget()) Widget()->close();
}

void TApplication::ToolkitDeleter::operator()(TToolkit* toolkit) const noexcept { delete toolkit; }

// Qt 6's own options, as QApplication takes them out of argv (those of the X11 platform too,
// which it leaves in place on the others). "-platform=name" is not among them: Qt leaves it.
std::span<const TToolkitOption> TApplication::ToolkitOptions() noexcept {
  static constexpr TToolkitOption options[] = {
      {"platform", tovNext},
      {"platformpluginpath", tovNext},
      {"platformtheme", tovNext},
      {"plugin", tovNext},
      {"qwindowgeometry", tovNext},
      {"qwindowtitle", tovNext},
      {"qwindowicon", tovNext},
      {"session", tovNext},
      {"display", tovNext},
      {"name", tovNext},
      {"geometry", tovNext},
      {"title", tovNext},
      {"icon", tovNext},
      {"visual", tovNext},
      {"style", tovNextOrJoined},
      {"stylesheet", tovNextOrJoined},
      {"qmljsdebugger", tovNextOrJoined},
      {"reverse", tovNone},
      {"widgetcount", tovNone},
      {"testability", tovNone},
      {"qdevel", tovNone},
      {"nograb", tovNone},
      {"dograb", tovNone},
  };
  return options;
}

void TApplication::Initialize() {
  if (toolkit_) return;
  toolkit_.reset(new TToolkit(argc_, argv_));
  // The main form's closing ends the loop, not the last window's.
  QApplication::setQuitOnLastWindowClosed(false);
  // The desktop entry and the theme icon are named as the program's file (quenstral.desktop,
  // icon "quenstral"): desktops then match the window to its menu entry. Where the theme has
  // no such icon the windows keep the toolkit's default.
  const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  QGuiApplication::setDesktopFileName(program);
  QApplication::setWindowIcon(QIcon::fromTheme(program));
  if (!title_.empty()) QCoreApplication::setApplicationName(QString::fromUtf8(title_));
}

std::string TApplication::Title() const {
  if (!title_.empty() || !toolkit_) return title_;
  return QCoreApplication::applicationName().toStdString();
}

void TApplication::SetTitle(const std::string& title) {
  title_ = title;
  if (toolkit_ && !title_.empty()) QCoreApplication::setApplicationName(QString::fromUtf8(title_));
}

void TApplication::Run() {
  Initialize();
  terminated_ = false;
  if (main_form_) main_form_->Show();
  if (!terminated_) QApplication::exec();
}

void TApplication::QueueCall(std::function<void()> call) {
  Initialize();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, call = std::move(call)] {
        try {
          call();
        } catch (...) {
          HandleException(this);
        }
      },
      Qt::QueuedConnection);
}

void TApplication::Terminate() {
  terminated_ = true;
  QCoreApplication::quit();
}

void TApplication::ShowMessageBox(const std::string& text, const std::string& caption,
                                  TMessageBoxKind kind) {
  QMessageBox::Icon icon = QMessageBox::Critical;
  if (kind == mbkWarning) icon = QMessageBox::Warning;
  if (kind == mbkInformation) icon = QMessageBox::Information;
  QWidget* owner = QApplication::activeWindow();
  if (!owner && main_form_) owner = main_form_->Widget();
  QMessageBox box(icon, QString::fromUtf8(caption), QString::fromUtf8(text), QMessageBox::Ok,
                  owner);
  box.exec();
}

}  // namespace quenstral
