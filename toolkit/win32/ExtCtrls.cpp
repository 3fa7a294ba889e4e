// The labelled edit on an EDIT window with a sunken edge and a STATIC label.
#include "toolkit/ExtCtrls.h"

#include <algorithm>

#include "toolkit/win32/Widgets.h"

namespace quenstral {

TBoundLabel::TBoundLabel(TLabeledEdit* edit)
    // One line, never wrapped at a word break, and "&" shown as it is.
    : TControl(edit, MakeChildWidget(L"STATIC", SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0)), edit_(edit) {
  SetName("SubLabel");
}

void TBoundLabel::UpdateWidget() {
  if (Widget()) SetWindowTextW(Widget(), ToUtf16(Caption()).c_str());
  TControl::UpdateWidget();
}

// Measured in the font the label takes from its parent, which it may not show yet.
void TBoundLabel::TextExtent(int& width, int& height) const {
  HFONT font = Parent() ? FontHandle(Parent()->Font())
                        : reinterpret_cast<HFONT>(SendMessageW(Widget(), WM_GETFONT, 0, 0));
  HDC dc = GetDC(Widget());
  HGDIOBJ previous = SelectObject(dc, font ? font : GetStockObject(DEFAULT_GUI_FONT));
  std::wstring text = ToUtf16(Caption());
  RECT extent{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &extent,
            DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX | DT_LEFT);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, previous);
  ReleaseDC(Widget(), dc);
  width = extent.right - extent.left;
  height = std::max<int>(extent.bottom - extent.top, metrics.tmHeight);
}

TLabeledEdit::TLabeledEdit(TComponent* owner)
    : TControl(owner,
               MakeChildWidget(L"EDIT", WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE)),
      edit_label_(new TBoundLabel(this)) {}

std::string TLabeledEdit::Text() const {
  if (!Widget()) return {};
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(Widget())) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      GetWindowTextW(Widget(), text.data(), static_cast<int>(text.size()))));
  return ToUtf8(text);
}

void TLabeledEdit::SetText(const std::string& text) {
  if (Widget()) SetWindowTextW(Widget(), ToUtf16(text).c_str());
}

void TLabeledEdit::SetReadOnly(bool value) {
  read_only_ = value;
  if (Widget()) SendMessageW(Widget(), EM_SETREADONLY, value ? TRUE : FALSE, 0);
}

}  // namespace quenstral
