/*
 * Holds the part of forms and the application that does not depend on the backend. An escaped
 * error passes from HandleException through ShowException to MessageBox, which picks the installed
 * handler or the backend's box. Application is set in the constructor and cleared last in the
 * destructor, so forms can still reach it while they are destroyed.
 */
#include "toolkit/Forms.h"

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

std::string ErrorBoxText(const std::string& message) {
  // Compared as unsigned, so UTF-8 bytes from 128 up count as above "." (46). "Disk full" ends in
  // 108 and gains a dot; "Stop!" ends in 33 and stays.
  if (!message.empty() &&
      static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.')) {
    return message + ".";
  }
  return message;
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

void TForm::ReadDescription(const std::function<void()>& description) {
  BeginLoading();
  // Components owned before this call lie below this index and are left alone.
  int first = ComponentCount();
  description();
  for (int i = first; i < ComponentCount(); ++i) {
    TComponent* component = Components(i);
    if (component->Loading()) component->Loaded();
  }
  // Last, so that the font and tab order are applied once the components made above have finished
  // loading.
  Loaded();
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

void TApplication::HandleException(TComponent* /*sender*/) {
  try {
    // Rethrows the current exception to sort it by type; with none being handled, this ends the
    // program through std::terminate.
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
  ShowMessageBox(text, caption, kind);
}

void TApplication::SetMessageBoxHandler(TMessageBoxHandler handler) {
  MessageBoxHandler() = std::move(handler);
}

void TApplication::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // Without this, MainForm would return a dangling pointer after the form is deleted.
  if (operation == opRemove && component == main_form_) main_form_ = nullptr;
}

}  // namespace quenstral
