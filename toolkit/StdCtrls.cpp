#include "toolkit/StdCtrls.h"

#include <QPushButton>
#include <QString>

#include "toolkit/Forms.h"

namespace quenstral {

TButton::TButton(TComponent* owner) : TControl(owner, new QPushButton) {
  QObject::connect(static_cast<QPushButton*>(Widget()), &QPushButton::clicked, [this] { Click(); });
}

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

void TButton::UpdateWidget() {
  if (auto* button = static_cast<QPushButton*>(Widget())) button->setText(QString::fromUtf8(Caption()));
  TControl::UpdateWidget();
}

}  // namespace quenstral
