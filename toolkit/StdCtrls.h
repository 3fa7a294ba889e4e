#pragma once

// The standard controls the window uses: the push button.

#include "toolkit/Controls.h"

namespace quenstral {

// A push button. A click (mouse, keyboard or Click()) raises OnClick in the main thread; an
// error that leaves the handler goes to the application's error box, so the program runs on.
class TButton : public TControl {
 public:
  explicit TButton(TComponent* owner = nullptr);
  ~TButton() override;

  TNotifyEvent OnClick;

  // Acts as a click by the user.
  virtual void Click();

 protected:
  void UpdateWidget() override;
};

}  // namespace quenstral
