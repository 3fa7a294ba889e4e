// Forms and the application on the Win32 API: a form is a top-level window of the toolkit's
// own class, the application runs the thread's message loop and shows MessageBoxW.
#include "toolkit/Forms.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "runtime/Exception.h"
#include "toolkit/ExtCtrls.h"
#include "toolkit/StdCtrls.h"
#include "toolkit/win32/Widgets.h"

namespace quenstral {

namespace {

constexpr DWORD FormStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD FormExStyle = WS_EX_CONTROLPARENT;

HWND MakeFormWidget() {
  return CreateWindowExW(FormExStyle, FormWindowClass(), L"", FormStyle, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

// Takes the thread's pending quit message, if any, off its queue.
void DropQuitMessage() {
  MSG quit{};
  PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

bool IsFormWidget(HWND window) {
  wchar_t name[64] = L"";
  GetClassNameW(window, name, 64);
  return lstrcmpW(name, FormWindowClass()) == 0;
}

// The program's file name without folder and extension: the title while none is set.
std::string ProgramName() {
  wchar_t path[MAX_PATH] = L"";
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, length);
  if (auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
  if (auto dot = name.rfind(L'.'); dot != std::wstring::npos) name.erase(dot);
  return ToUtf8(name);
}

// The name of the program's first icon group, the icon Explorer and the task bar show for the
// program's file; empty when the program has none.
std::wstring FirstIconGroup() {
  std::wstring found;
  EnumResourceNamesW(
      GetModuleHandleW(nullptr), reinterpret_cast<LPCWSTR>(RT_GROUP_ICON),
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR data) -> BOOL {
        auto& first = *reinterpret_cast<std::wstring*>(data);
        // A number stands for itself in the "#123" form that the loading calls take too.
        first = IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name))
                                     : std::wstring(name);
        return FALSE;
      },
      reinterpret_cast<LONG_PTR>(&found));
  return found;
}

// The program's icon at the size the system metrics `width_metric` and `height_metric` give,
// from its first icon group; nullptr for a program without one. Shared: the system keeps it
// for the program's life.
HICON ProgramIcon(int width_metric, int height_metric) {
  const std::wstring group = FirstIconGroup();
  if (group.empty()) return nullptr;
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), group.c_str(), IMAGE_ICON,
                                       GetSystemMetrics(width_metric),
                                       GetSystemMetrics(height_metric), LR_SHARED));
}

}  // namespace

// The application's hold on the system's controls: the common controls are loaded, so that
// the manifest's choice of their look applies to every window made after; among them the
// tooltips of the controls' hints. Queued calls wait in a list; each has a message posted to a
// message-only window, which every message loop of the thread dispatches (a modal box's too),
// where a thread message would be dropped.
class TToolkit {
 public:
  TToolkit() {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                  ICC_STANDARD_CLASSES | ICC_TAB_CLASSES};
    InitCommonControlsEx(&controls);
    FormWindowClass();
    call_window_ = CreateWindowExW(0, CallWindowClass(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(call_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~TToolkit() {
    if (call_window_) DestroyWindow(call_window_);
  }
  TToolkit(const TToolkit&) = delete;
  TToolkit& operator=(const TToolkit&) = delete;

  void QueueCall(std::function<void()> call) {
    calls_.push_back(std::move(call));
    PostMessageW(call_window_, QueuedCallMessage, 0, 0);
  }

 private:
  static constexpr UINT QueuedCallMessage = WM_APP + 1;

  static const wchar_t* CallWindowClass() {
    static const wchar_t* name = [] {
      WNDCLASSEXW call_class{};
      call_class.cbSize = sizeof call_class;
      call_class.lpfnWndProc = &CallProc;
      call_class.hInstance = GetModuleHandleW(nullptr);
      call_class.lpszClassName = L"TQuenstralQueuedCalls";
      RegisterClassExW(&call_class);
      return call_class.lpszClassName;
    }();
    return name;
  }

  // One message, one call: the first queued.
  static LRESULT CALLBACK CallProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* toolkit = reinterpret_cast<TToolkit*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message != QueuedCallMessage || !toolkit || toolkit->calls_.empty()) {
      return DefWindowProcW(window, message, wparam, lparam);
    }
    std::function<void()> call = std::move(toolkit->calls_.front());
    toolkit->calls_.pop_front();
    // Nothing may unwind through the system's frames.
    try {
      call();
    } catch (...) {
      if (Application) Application->HandleException(Application);
    }
    return 0;
  }

  HWND call_window_ = nullptr;
  std::deque<std::function<void()>> calls_;
};

const wchar_t* FormWindowClass() {
  static const wchar_t* name = [] {
    WNDCLASSEXW form_class{};
    form_class.cbSize = sizeof form_class;
    form_class.style = CS_DBLCLKS;
    form_class.lpfnWndProc = &TFormWidget::FormProc;
    form_class.hInstance = GetModuleHandleW(nullptr);
    // The title bar shows the small icon; the task bar and the window switcher the large one.
    // A program without an icon gets the system's, whose small size the system makes.
    form_class.hIcon = ProgramIcon(SM_CXICON, SM_CYICON);
    if (!form_class.hIcon) {
      form_class.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    }
    form_class.hIconSm = ProgramIcon(SM_CXSMICON, SM_CYSMICON);
    form_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    form_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    form_class.lpszClassName = L"TQuenstralForm";
    RegisterClassExW(&form_class);
    return form_class.lpszClassName;
  }();
  return name;
}

LRESULT CALLBACK TFormWidget::FormProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* form = static_cast<TForm*>(ControlOf(window));
  if (!form) return DefWindowProcW(window, message, wparam, lparam);
  // Nothing may unwind through the system's frames: an error ends here, in the error box.
  try {
    switch (message) {
      case WM_CLOSE:
        // Closing hides the window; it is destroyed with its form.
        ShowWindow(window, SW_HIDE);
        form->WidgetClosed();
        return 0;
      case WM_COMMAND:
        if (HIWORD(wparam) == BN_CLICKED && lparam) {
          if (auto* button = dynamic_cast<TButton*>(ControlOf(reinterpret_cast<HWND>(lparam)))) {
            button->Click();
          }
          return 0;
        }
        break;
      case WM_NOTIFY:
        // The tooltip asks for a control's tip as it is about to show it.
        if (reinterpret_cast<NMHDR*>(lparam)->code == TTN_GETDISPINFOW) {
          ShowHintText(*reinterpret_cast<NMTTDISPINFOW*>(lparam));
          return 0;
        }
        break;
      case WM_CTLCOLORSTATIC:
        // A read-only edit keeps the window colour of an edit rather than the form's.
        if (dynamic_cast<TLabeledEdit*>(ControlOf(reinterpret_cast<HWND>(lparam)))) {
          auto dc = reinterpret_cast<HDC>(wparam);
          SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
          SetBkColor(dc, GetSysColor(COLOR_WINDOW));
          return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        }
        break;
      default:
        break;
    }
  } catch (...) {
    if (Application) Application->HandleException(form);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

TForm::TForm(TComponent* owner) : TWinControl(owner, MakeFormWidget()) {}

TForm::~TForm() {
  // The window no longer answers for this form while the form's parts go.
  if (Widget()) SetWindowLongPtrW(Widget(), GWLP_USERDATA, 0);
}

void TForm::UpdateWidget() {
  HWND window = Widget();
  if (!window) return;
  SetWindowTextW(window, ToUtf16(Caption()).c_str());
  // The frame is sized so that the area inside it is the client size asked for.
  RECT frame{0, 0, client_width_, client_height_};
  AdjustWindowRectEx(&frame, FormStyle, FALSE, FormExStyle);
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  // A designed position places the frame where stored; otherwise the window system chooses.
  if (position_ != poDesigned) flags |= SWP_NOMOVE;
  SetWindowPos(window, nullptr, Left(), Top(), frame.right - frame.left, frame.bottom - frame.top,
               flags);
  // A caption that wraps or a frame wider than reckoned takes from the client area: give it back.
  RECT client{};
  GetClientRect(window, &client);
  int short_width = client_width_ - client.right;
  int short_height = client_height_ - client.bottom;
  if (short_width != 0 || short_height != 0) {
    SetWindowPos(window, nullptr, Left(), Top(), frame.right - frame.left + short_width,
                 frame.bottom - frame.top + short_height, flags);
  }
  AddHintTool(window);
}

void TForm::Show() {
  HWND window = Widget();
  if (!window) return;
  SetVisible(true);
  ShowWindow(window, SW_SHOWNORMAL);
  SetForegroundWindow(window);
  // The first stop of the tab order has the focus, as when the window opens by itself.
  if (HWND first = GetNextDlgTabItem(window, nullptr, FALSE)) SetFocus(first);
  UpdateWindow(window);
}

void TForm::Close() {
  if (Widget()) SendMessageW(Widget(), WM_CLOSE, 0, 0);
}

void TApplication::ToolkitDeleter::operator()(TToolkit* toolkit) const noexcept { delete toolkit; }

// The system's controls take nothing from the command line.
std::span<const TToolkitOption> TApplication::ToolkitOptions() noexcept { return {}; }

void TApplication::Initialize() {
  if (toolkit_) return;
  toolkit_.reset(new TToolkit());
}

std::string TApplication::Title() const {
  if (!title_.empty() || !toolkit_) return title_;
  return ProgramName();
}

void TApplication::SetTitle(const std::string& title) { title_ = title; }

void TApplication::Run() {
  Initialize();
  terminated_ = false;
  // A quit asked for before this loop ran is not this loop's.
  DropQuitMessage();
  if (main_form_) main_form_->Show();
  MSG message{};
  while (!terminated_) {
    if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
      // The quit message, from Terminate or from anyone else on this thread.
      terminated_ = true;
      break;
    }
    // Tab, the arrow keys and Enter move between a form's controls as in a dialog.
    HWND root = message.hwnd ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    if (root && IsFormWidget(root) && IsDialogMessageW(root, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Terminate inside a handler ends the loop by the flag before its quit message is read: the
  // message must not end the thread's next loop (a later Run, a message box) at once.
  DropQuitMessage();
}

void TApplication::QueueCall(std::function<void()> call) {
  Initialize();
  toolkit_->QueueCall(std::move(call));
}

void TApplication::Terminate() {
  terminated_ = true;
  // The quit message wakes this loop, and first ends every modal loop the thread is in (an
  // error box's), each of which passes it on once it has ended. A thread message would be
  // dropped unseen by a modal loop, leaving the box up and the program running.
  PostQuitMessage(0);
}

void TApplication::ShowMessageBox(const std::string& text, const std::string& caption,
                                  TMessageBoxKind kind) {
  UINT icon = MB_ICONERROR;
  if (kind == mbkWarning) icon = MB_ICONWARNING;
  if (kind == mbkInformation) icon = MB_ICONINFORMATION;
  HWND owner = GetActiveWindow();
  if (!owner && main_form_ && main_form_->Widget() && IsWindowVisible(main_form_->Widget())) {
    owner = main_form_->Widget();
  }
  MessageBoxW(owner, ToUtf16(text).c_str(), ToUtf16(caption).c_str(), MB_OK | icon);
}

}  // namespace quenstral
