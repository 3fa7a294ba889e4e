#include "toolkit/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <utility>

#include "runtime/Exception.h"

namespace quenstral {

TApplication* Application = nullptr;

namespace {

TMessageBoxHandler& MessageBoxHandler() {
  static TMessageBoxHandler handler;
  return handler;
}

}  // namespace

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

std::string ErrorBoxText(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.')) {
    return message + ".";
  }
  return message;
}

TForm::TForm(TComponent* owner) : TWinControl(owner, new TFormWidget(this)) {
  Widget()->setBackgroundRole(QPalette::Button);
  Widget()->setAutoFillBackground(true);
}

TForm::~TForm() {
  if (auto* widget = static_cast<TFormWidget*>(Widget())) widget->Forget();
}

void TForm::SetClientWidth(int value) {
  client_width_ = value;
  UpdateWidget();
}

void TForm::SetClientHeight(int value) {
  client_height_ = value;
  UpdateWidget();
}

void TForm::SetPosition(TPosition value) {
  position_ = value;
  UpdateWidget();
}

void TForm::UpdateWidget() {
  QWidget* widget = Widget();
  if (!widget) return;
  widget->setWindowTitle(QString::fromUtf8(Caption()));
  widget->resize(client_width_, client_height_);
  // A designed position places the frame where stored; otherwise the window system chooses.
  if (position_ == poDesigned) widget->move(Left(), Top());
}

void TForm::ReadDescription(const std::function<void()>& description) {
  BeginLoading();
  int first = ComponentCount();
  description();
  for (int i = first; i < ComponentCount(); ++i) {
    TComponent* component = Components(i);
    if (component->Loading()) component->Loaded();
  }
  Loaded();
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

void TForm::WidgetClosed() {
  if (Application && Application->MainForm() == this) Application->Terminate();
}

TApplication::TApplication(int& argc, char** argv) : argc_(argc), argv_(argv) {
  QUENSTRAL_ASSERT(!Application);
  Application = this;
}

TApplication::~TApplication() {
  // Forms and what they own go while the toolkit still runs, before anything else ends.
  while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
  main_form_ = nullptr;
  toolkit_.reset();
  Application = nullptr;
}

void TApplication::Initialize() {
  if (toolkit_) return;
  toolkit_ = std::make_unique<QApplication>(argc_, argv_);
  // The main form's closing ends the loop, not the last window's.
  QApplication::setQuitOnLastWindowClosed(false);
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

void TApplication::Terminate() {
  terminated_ = true;
  QCoreApplication::quit();
}

void TApplication::HandleException(TComponent* /*sender*/) {
  try {
    throw;
  } catch (const EAbort&) {
    // The silent abort.
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowException(Exception("Unknown error"));
  }
}

void TApplication::ShowException(const std::exception& error) {
  MessageBox(ErrorBoxText(error.what()), Title(), mbkError);
}

void TApplication::MessageBox(const std::string& text, const std::string& caption,
                              TMessageBoxKind kind) {
  if (const TMessageBoxHandler& handler = MessageBoxHandler()) {
    handler(text, caption, kind);
    return;
  }
  QMessageBox::Icon icon = QMessageBox::Critical;
  if (kind == mbkWarning) icon = QMessageBox::Warning;
  if (kind == mbkInformation) icon = QMessageBox::Information;
  QWidget* owner = QApplication::activeWindow();
  if (!owner && main_form_) owner = main_form_->Widget();
  QMessageBox box(icon, QString::fromUtf8(caption), QString::fromUtf8(text), QMessageBox::Ok, owner);
  box.exec();
}

void TApplication::SetMessageBoxHandler(TMessageBoxHandler handler) {
  MessageBoxHandler() = std::move(handler);
}

void TApplication::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == main_form_) main_form_ = nullptr;
}

}  // namespace quenstral
