#include "app/Unit1.h"

#include <string>

#include "app/ProxyHint.h"
#include "proxy/NetHTTPProxyServer.h"
#include "system/NetException.h"

namespace quenstral {

TForm1* Form1 = nullptr;

TForm1::TForm1(TComponent* owner) : TForm(owner) {
  ReadDescription([this] { ApplyStoredDescription(); });
}

TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::Button1Click(TComponent* /*sender*/) { NetHTTPProxyServer1->SetActive(true); }

void TForm1::Button2Click(TComponent* /*sender*/) { NetHTTPProxyServer1->SetActive(false); }

void TForm1::SetProxyPort(int port) {
  NetHTTPProxyServer1->SetDefaultPort(port);
  LabeledEdit1->SetText(std::to_string(port));
}

void TForm1::ShowProxyHint(TComponent* /*sender*/, std::string& hint) {
  if (!NetHTTPProxyServer1) return;
  TNetHTTPProxyServer& proxy = *NetHTTPProxyServer1;
  TProxyHintFacts facts;
  try {
    // The list the access decisions use, read again when over a second old.
    facts.Networks = proxy.LocalNetworks();
  } catch (const ENetException&) {
    // Unreadable just now: the tip says no network can be reached, and the next one asks again.
  }
  facts.Port = proxy.ServedPort();
  facts.Started = proxy.Active();
  facts.Clients = proxy.RelayCounters().Clients();
  facts.BytesRelayed = proxy.RelayCounters().BytesRelayed();
  hint = ProxyHintText(facts);
}

void TForm1::Notification(TComponent* component, TOperation operation) {
  TForm::Notification(component, operation);
  if (operation != opRemove) return;
  if (component == Button1) Button1 = nullptr;
  if (component == Button2) Button2 = nullptr;
  if (component == LabeledEdit1) LabeledEdit1 = nullptr;
  if (component == NetHTTPProxyServer1) NetHTTPProxyServer1 = nullptr;
}

// The window's stored settings. Tahoma is not found on most Linux desktops: the families
// after it are the closest sans fonts at the same pixel height, narrow enough to keep the
// caption "HTTP Proxy Port:" whole beside the edit; CJK captions fall back to the system's
// CJK font.
void TForm1::ApplyStoredDescription() {
  SetName("Form1");
  SetLeft(0);
  SetTop(0);
  SetCaption("Quenstral");
  SetClientWidth(241);
  SetClientHeight(67);
  SetPosition(poDesigned);
  SetFont(TFont{{"Tahoma", "DejaVu Sans Condensed", "DejaVu Sans", "Sans Serif"}, 11, 8});
  SetShowHint(true);
  OnShowHint = [this](TComponent* sender, std::string& hint) { ShowProxyHint(sender, hint); };

  Button1 = MakeStored<TButton>("Button1");
  Button1->SetParent(this);
  Button1->SetBounds(160, 8, 75, 25);
  Button1->SetCaption("開始");
  Button1->SetTabOrder(0);
  Button1->OnClick = [this](TComponent* sender) { Button1Click(sender); };

  Button2 = MakeStored<TButton>("Button2");
  Button2->SetParent(this);
  Button2->SetBounds(160, 36, 75, 25);
  Button2->SetCaption("終了");
  Button2->SetTabOrder(1);
  Button2->OnClick = [this](TComponent* sender) { Button2Click(sender); };

  LabeledEdit1 = MakeStored<TLabeledEdit>("LabeledEdit1");
  LabeledEdit1->SetParent(this);
  LabeledEdit1->SetBounds(92, 8, 61, 21);
  LabeledEdit1->EditLabel()->SetCaption("HTTP Proxy Port:");
  LabeledEdit1->SetLabelPosition(lpLeft);
  LabeledEdit1->SetReadOnly(true);
  LabeledEdit1->SetTabOrder(2);
  LabeledEdit1->SetText("8080");
  LabeledEdit1->SetShowHint(true);
  LabeledEdit1->OnShowHint = [this](TComponent* sender, std::string& hint) {
    ShowProxyHint(sender, hint);
  };

  NetHTTPProxyServer1 = MakeStored<TNetHTTPProxyServer>("NetHTTPProxyServer1");
  NetHTTPProxyServer1->Greeting()->SetCodeAndText("200", "");
  NetHTTPProxyServer1->ExceptionReply()->SetCodeAndText("500", "Unknown Internal Error");
  NetHTTPProxyServer1->HelpReply()->SetCodeAndText("100", "Help follows");
  NetHTTPProxyServer1->MaxConnectionReply()->SetCodeAndText(
      "300", "Too many connections. Try again later.");
  NetHTTPProxyServer1->ReplyUnknownCommand()->SetCodeAndText("400", "");
}

}  // namespace quenstral
