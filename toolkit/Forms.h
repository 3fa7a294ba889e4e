#pragma once

// The application and its forms: start-up, the message loop, error boxes and the windows
// the controls live in.

#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "toolkit/Controls.h"

namespace quenstral {

class TApplication;
class TToolkit;

enum class TPosition { poDesigned, poDefault, poScreenCenter };
using enum TPosition;

// A top-level window. Left and Top place the window frame on the screen; ClientWidth and
// ClientHeight size the area inside the frame, in which the held controls lie. A form made
// from a stored description builds its components in ReadDescription.
// Closing the application's main form ends the application's message loop.
class TForm : public TWinControl {
 public:
  explicit TForm(TComponent* owner = nullptr);
  ~TForm() override;

  int ClientWidth() const noexcept { return client_width_; }
  int ClientHeight() const noexcept { return client_height_; }
  void SetClientWidth(int value);
  void SetClientHeight(int value);
  TPosition Position() const noexcept { return position_; }
  void SetPosition(TPosition value);

  void Show();
  void Close();

 protected:
  // Applies a stored description: `description` makes the form's components (MakeStored)
  // and sets the stored properties of the form and of each; all of them are in the loading
  // state meanwhile. Then every component made, in order, and the form last get "loading
  // finished".
  void ReadDescription(const std::function<void()>& description);

  // A component of the stored description: made with this form as owner, in the loading
  // state, named.
  template <class T>
  T* MakeStored(const std::string& name) {
    T* component = new T(this);
    component->BeginLoading();
    component->SetName(name);
    return component;
  }

  void UpdateWidget() override;

 private:
  friend class TFormWidget;
  void WidgetClosed();

  int client_width_ = 0;
  int client_height_ = 0;
  TPosition position_ = poDefault;
};

enum class TMessageBoxKind { mbkError, mbkWarning, mbkInformation };
using enum TMessageBoxKind;

// Shows a message box: the text, the caption, the kind (which gives the icon).
using TMessageBoxHandler =
    std::function<void(const std::string& text, const std::string& caption, TMessageBoxKind kind)>;

// How an option of the toolkit's own on the program's command line takes its value.
enum class TToolkitOptionValue {
  tovNone,         // a flag
  tovNext,         // the next argument, whatever it is
  tovNextOrJoined  // the next argument, or what follows "=" in the same one
};
using enum TToolkitOptionValue;

// An option that the toolkit takes out of argc and argv as it starts (Initialize), written
// with one dash or two before its name ("-platform", "--platform").
struct TToolkitOption {
  const char* Name;
  TToolkitOptionValue Value;
};

// The application: the toolkit's start-up, the forms it owns, the message loop, and the error
// box for errors that escape an event handler. One exists per program, reachable as
// Application from its construction to its destruction. Destroying it frees its forms and
// the components they own (last made, first freed), then ends the toolkit.
// Thread safety: main thread only.
class TApplication : public TComponent {
 public:
  // argc and argv are the program's; argc must outlive the application.
  TApplication(int& argc, char** argv);
  ~TApplication() override;

  // The options the toolkit takes out of argc and argv when it starts; the program's own
  // options are what is left.
  static std::span<const TToolkitOption> ToolkitOptions() noexcept;

  // Starts the toolkit. Further calls do nothing.
  void Initialize();
  // Kept for the program's start-up: here every top-level window carries its own task-bar
  // entry, and there is no hidden application window to hand it over from.
  bool MainFormOnTaskBar() const noexcept { return main_form_on_task_bar_; }
  void SetMainFormOnTaskBar(bool value) noexcept { main_form_on_task_bar_ = value; }
  // The caption of error boxes; the program's file name while empty.
  std::string Title() const;
  void SetTitle(const std::string& title);
  TForm* MainForm() const noexcept { return main_form_; }

  // Makes a form of class T owned by the application, from its stored description; stores it
  // in `reference`. The first form made becomes the main form.
  template <class T>
  void CreateForm(T*& reference) {
    Initialize();
    T* form = new T(this);
    reference = form;
    if (!main_form_) main_form_ = form;
  }

  // Shows the main form and runs the message loop until Terminate or the main form closes.
  void Run();
  // Calls `call` from the message loop, after what waits there already: a call queued before
  // Run comes once the main form is shown, as the user's first click would. An error that
  // leaves it goes to HandleException, as from an event handler. Starts the toolkit.
  void QueueCall(std::function<void()> call);
  void Terminate();
  bool Terminated() const noexcept { return terminated_; }

  // Reports the error being handled (call inside a catch block): the silent abort is
  // dropped, every other error goes to ShowException.
  void HandleException(TComponent* sender);
  // The error box: an error icon, the title as caption, and the message, with a "." added
  // when its last character's code is above that of ".".
  void ShowException(const std::exception& error);
  void MessageBox(const std::string& text, const std::string& caption, TMessageBoxKind kind);

  // Where message boxes go instead of the screen (tests); an empty handler restores the
  // toolkit's modal box.
  static void SetMessageBoxHandler(TMessageBoxHandler handler);

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  // The backend's modal box with the icon of `kind`, owned by the active or the main window.
  void ShowMessageBox(const std::string& text, const std::string& caption, TMessageBoxKind kind);

  // Frees the backend's start-up state. Each backend defines it where TToolkit is complete,
  // so that the constructor and destructor are shared by every backend (toolkit/Forms.cpp).
  struct ToolkitDeleter {
    void operator()(TToolkit* toolkit) const noexcept;
  };

  int& argc_;
  char** argv_;
  std::unique_ptr<TToolkit, ToolkitDeleter> toolkit_;  // the backend's start-up state
  bool main_form_on_task_bar_ = false;
  std::string title_;
  TForm* main_form_ = nullptr;
  bool terminated_ = false;
};

// The program's application object while one exists.
extern TApplication* Application;

// The message shown for an error: its text with a "." added when the last character's code
// is above that of ".".
std::string ErrorBoxText(const std::string& message);

}  // namespace quenstral
