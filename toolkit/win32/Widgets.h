#pragma once

// What the Win32 parts of the toolkit share: the making of child controls, fonts, and the
// window procedures that tie the system's windows to the toolkit's controls. Texts cross to the
// system through runtime/WindowsText.h.

#include "runtime/WindowsApi.h"
// After windows.h, which it builds on.
#include <commctrl.h>

#include <string>

#include "runtime/WindowsText.h"
#include "toolkit/Controls.h"

namespace quenstral {

// Makes a control of the system's window class `window_class`, hidden and parked under a
// window of its own until the control gets a parent.
HWND MakeChildWidget(const wchar_t* window_class, DWORD style, DWORD ex_style);

// The font handle that shows `font`: the first of its names that is installed (the system's
// message font when it names none), at its height in pixels or else its size in points.
// Made once per font and kept for the program's life: controls may hold it to the end.
HFONT FontHandle(const TFont& font);

// The window class of forms, registered on first use.
const wchar_t* FormWindowClass();

// The window procedures: the form's own, and the one every control's window is hooked to so
// that the control forgets its window when a parent's destruction takes it.
class TFormWidget {
 public:
  static LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK ControlProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                      UINT_PTR id, DWORD_PTR data);
};

// The control a window belongs to; nullptr for a window that is no control's.
TControl* ControlOf(HWND window);

// Tips: each form has one tooltip window (made with the first tool), and every control's window
// on it is a tool whose text is asked for when its tip is about to show (TTN_GETDISPINFOW,
// answered by ShowHintText with the control's HintText). A window not (yet) on a form has none.
void AddHintTool(HWND window);
void RemoveHintTool(HWND window) noexcept;
// The form's tooltip window; nullptr before its first tool.
HWND HintWindowOf(HWND form);
// Fills a tooltip's request for a tool's text; the text stays valid until the next request.
void ShowHintText(NMTTDISPINFOW& request);

}  // namespace quenstral
