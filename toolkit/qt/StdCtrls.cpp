// The push button on a Qt push button.
#include "toolkit/StdCtrls.h"

#include <QPushButton>
#include <QString>

namespace quenstral {

TButton::TButton(TComponent* owner) : TControl(owner, new QPushButton) {
  QObject::connect(static_cast<QPushButton*>(Widget()), &QPushButton::clicked, [this] { Click(); });
}

void TButton::UpdateWidget() {
  if (auto* button = static_cast<QPushButton*>(Widget()))
    button->setText(QString::fromUtf8(Caption()));
  TControl::UpdateWidget();
}

}  // namespace quenstral
