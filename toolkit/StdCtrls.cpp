#include "toolkit/StdCtrls.h"

#include "toolkit/Forms.h"

namespace quenstral {

TButton::~TButton() = default;

void TButton::Click() {
  if (!OnClick) return;
  try {
    OnClick(this);
  } catch (...) {
    // The message loop's catch: the error is shown and the program goes on.
    if (Application) Application->HandleException(this);
  }
}

}  // namespace quenstral
