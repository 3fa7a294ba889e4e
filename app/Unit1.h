#pragma once

// The main window: the proxy's port and the two buttons that start and stop it.

#include <string>

#include "toolkit/ExtCtrls.h"
#include "toolkit/Forms.h"
#include "toolkit/StdCtrls.h"

namespace quenstral {

class TNetHTTPProxyServer;

// The main window: the proxy's port, shown for information only, and two buttons that switch
// the proxy server it owns on ("開始") and off ("終了"). It shows no state but in the tip of
// the port field and the window (ShowProxyHint); an error of a start or stop (such as the port
// being in use) goes to the application's error box and leaves the proxy off. Destroying the
// window destroys the proxy, which stops first and waits for every connection's worker to end.
// Thread safety: main thread only; connection work never touches the window.
class TForm1 : public TForm {
 public:
  explicit TForm1(TComponent* owner = nullptr);
  ~TForm1() override;

  TButton* Button1 = nullptr;
  TButton* Button2 = nullptr;
  TLabeledEdit* LabeledEdit1 = nullptr;
  TNetHTTPProxyServer* NetHTTPProxyServer1 = nullptr;

  void Button1Click(TComponent* sender);
  void Button2Click(TComponent* sender);
  // The tip, made as it shows: the addresses other devices point their proxy setting at, and
  // whether the proxy runs, with its clients and the bytes it relayed.
  void ShowProxyHint(TComponent* sender, std::string& hint);

  // Serves on `port` and shows it in place of the stored 8080 (the command line's --port).
  // Takes effect at the next start.
  void SetProxyPort(int port);

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void ApplyStoredDescription();
};

// The main window while it exists.
extern TForm1* Form1;

}  // namespace quenstral
