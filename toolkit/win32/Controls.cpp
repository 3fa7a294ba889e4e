// The controls on windows of the system's own classes.
#include "toolkit/Controls.h"

#include <map>
#include <tuple>
#include <utility>

#include "toolkit/win32/Widgets.h"

namespace quenstral {

namespace {

// The hidden window under which controls wait for a parent.
HWND ParkingWindow() {
  static HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                       GetModuleHandleW(nullptr), nullptr);
  return window;
}

bool FaceInstalled(const std::wstring& face) {
  LOGFONTW query{};
  query.lfCharSet = DEFAULT_CHARSET;
  if (face.size() >= LF_FACESIZE) return false;
  face.copy(query.lfFaceName, face.size());
  bool found = false;
  HDC screen = GetDC(nullptr);
  EnumFontFamiliesExW(
      screen, &query,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found_flag) -> int {
        *reinterpret_cast<bool*>(found_flag) = true;
        return 0;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, screen);
  return found;
}

// The property of a form's window that holds its tooltip window.
constexpr const wchar_t* HintWindowProperty = L"QuenstralHintWindow";

// Wide enough for an IPv6 proxy address's line; a tip wider than this wraps at its blanks.
constexpr int HintWidth = 480;
// Milliseconds a tip stays up while the pointer rests: long enough to read several lines.
constexpr int HintShowTime = 30000;

// A tool: the tip of a control's window, on the form's own window (which gets the requests
// for its text). The size of the structure every version of the common controls reads.
TTTOOLINFOW ToolOf(HWND form, HWND window) {
  TTTOOLINFOW tool{};
  tool.cbSize = TTTOOLINFOW_V2_SIZE;
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = form;
  tool.uId = reinterpret_cast<UINT_PTR>(window);
  tool.lpszText = LPSTR_TEXTCALLBACKW;
  return tool;
}

// The form a control's window lies on, or nullptr.
HWND FormOf(HWND window) {
  HWND root = GetAncestor(window, GA_ROOT);
  if (!root) return nullptr;
  wchar_t name[64] = L"";
  GetClassNameW(root, name, 64);
  return lstrcmpW(name, FormWindowClass()) == 0 ? root : nullptr;
}

}  // namespace

HWND HintWindowOf(HWND form) { return static_cast<HWND>(GetPropW(form, HintWindowProperty)); }

void AddHintTool(HWND window) {
  HWND form = window ? FormOf(window) : nullptr;
  if (!form) return;
  HWND tip = HintWindowOf(form);
  if (!tip) {
    // Owned by the form: it stays above it and goes with it.
    tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                          WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, form, nullptr, GetModuleHandleW(nullptr),
                          nullptr);
    if (!tip) return;
    // With a width the tip breaks its text at "\r\n", one line each.
    SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, HintWidth);
    SendMessageW(tip, TTM_SETDELAYTIME, TTDT_AUTOPOP, MAKELPARAM(HintShowTime, 0));
    SetPropW(form, HintWindowProperty, tip);
  }
  // The form's own area (where its labels are too) is a tool with every control's.
  for (HWND shown : {form, window}) {
    TTTOOLINFOW tool = ToolOf(form, shown);
    if (!SendMessageW(tip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&tool))) {
      tool = ToolOf(form, shown);
      SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
  }
}

void RemoveHintTool(HWND window) noexcept {
  // A form that goes takes its tooltip window (an owned window) with it: only the property is
  // left to remove.
  if (GetPropW(window, HintWindowProperty)) {
    RemovePropW(window, HintWindowProperty);
    return;
  }
  HWND form = FormOf(window);
  HWND tip = form ? HintWindowOf(form) : nullptr;
  if (!tip || !IsWindow(tip)) return;
  TTTOOLINFOW tool = ToolOf(form, window);
  SendMessageW(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

void ShowHintText(NMTTDISPINFOW& request) {
  static std::wstring shown;
  shown.clear();
  if (request.uFlags & TTF_IDISHWND) {
    if (TControl* control = ControlOf(reinterpret_cast<HWND>(request.hdr.idFrom))) {
      // The tip breaks lines at CR LF.
      for (wchar_t c : ToUtf16(control->HintText())) {
        if (c == L'\n') shown += L'\r';
        shown += c;
      }
    }
  }
  request.hinst = nullptr;
  request.szText[0] = L'\0';
  request.lpszText = shown.empty() ? request.szText : shown.data();
}

HWND MakeChildWidget(const wchar_t* window_class, DWORD style, DWORD ex_style) {
  return CreateWindowExW(ex_style, window_class, L"", style | WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0,
                         0, ParkingWindow(), nullptr, GetModuleHandleW(nullptr), nullptr);
}

HFONT FontHandle(const TFont& font) {
  static std::map<std::tuple<std::vector<std::string>, int, int>, HFONT> made;
  auto key = std::make_tuple(font.Names, font.Height, font.Size);
  if (auto found = made.find(key); found != made.end()) return found->second;

  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  LOGFONTW face = metrics.lfMessageFont;
  if (!font.Names.empty()) {
    std::wstring chosen = ToUtf16(font.Names.front());
    for (const std::string& name : font.Names) {
      if (FaceInstalled(ToUtf16(name))) {
        chosen = ToUtf16(name);
        break;
      }
    }
    face = LOGFONTW{};
    face.lfWeight = FW_NORMAL;
    face.lfCharSet = DEFAULT_CHARSET;
    face.lfOutPrecision = OUT_DEFAULT_PRECIS;
    face.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    face.lfQuality = DEFAULT_QUALITY;
    face.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    chosen.copy(face.lfFaceName, LF_FACESIZE - 1);
  }
  if (font.Height > 0) {
    face.lfHeight = -font.Height;
  } else if (font.Size > 0) {
    HDC screen = GetDC(nullptr);
    face.lfHeight = -MulDiv(font.Size, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
  }
  face.lfWidth = 0;
  HFONT handle = CreateFontIndirectW(&face);
  made.emplace(std::move(key), handle);
  return handle;
}

TControl* ControlOf(HWND window) {
  if (!window) return nullptr;
  return reinterpret_cast<TControl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK TFormWidget::ControlProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                          UINT_PTR id, DWORD_PTR data) {
  if (message == WM_NCDESTROY) {
    RemoveHintTool(window);
    RemoveWindowSubclass(window, &TFormWidget::ControlProc, id);
    auto* control = reinterpret_cast<TControl*>(data);
    if (control->widget_ == window) control->widget_ = nullptr;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

void TControl::AttachWidget() {
  if (!widget_) return;
  SetWindowLongPtrW(widget_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowSubclass(widget_, &TFormWidget::ControlProc, 1, reinterpret_cast<DWORD_PTR>(this));
}

void TControl::DestroyWidget() noexcept {
  if (HWND window = std::exchange(widget_, nullptr)) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
}

void TControl::ReparentWidget() {
  // A top-level window (a form) keeps its place on the desktop.
  if (!widget_ || !(GetWindowLongPtrW(widget_, GWL_STYLE) & WS_CHILD)) return;
  ::SetParent(widget_, parent_ && parent_->Widget() ? parent_->Widget() : ParkingWindow());
}

void TControl::UpdateWidget() {
  if (!widget_) return;
  if (parent_) {
    SendMessageW(widget_, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(parent_->Font())), FALSE);
  }
  MoveWindow(widget_, left_, top_, width_, height_, TRUE);
  // A child window follows its parent's visibility; a top-level one is shown by Show().
  if (parent_) ShowWindow(widget_, visible_ ? SW_SHOWNA : SW_HIDE);
  if (parent_) AddHintTool(widget_);
}

void TWinControl::ApplyFont() {
  if (!Widget()) return;
  SendMessageW(Widget(), WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(font_)), FALSE);
  // Controls take the font on their update; those sized by their text follow it.
  for (TControl* control : controls_) control->UpdateWidget();
  InvalidateRect(Widget(), nullptr, TRUE);
}

// Tabbing follows the order of the child windows: each stop goes right after the one before.
void TWinControl::LinkTabOrder(const std::vector<TControl*>& stops) {
  HWND previous = HWND_TOP;
  for (TControl* stop : stops) {
    SetWindowPos(stop->Widget(), previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    previous = stop->Widget();
  }
}

}  // namespace quenstral
