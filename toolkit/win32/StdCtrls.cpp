// The push button on a BUTTON window; its form's window procedure passes the click on.
#include "toolkit/StdCtrls.h"

#include "toolkit/win32/Widgets.h"

namespace quenstral {

TButton::TButton(TComponent* owner)
    : TControl(owner, MakeChildWidget(L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, 0)) {}

void TButton::UpdateWidget() {
  if (Widget()) SetWindowTextW(Widget(), ToUtf16(Caption()).c_str());
  TControl::UpdateWidget();
}

}  // namespace quenstral
