#include "app/Unit1.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/server/NetThread.h"
#include "proxy/NetHTTPProxyServer.h"
#include "system/NetException.h"
#include "system/NetSocketHandle.h"
#include "system/NetStack.h"
#include "tests/support/Loopback.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/RecordingApplication.h"
#include "tests/support/ScriptedOrigin.h"
#include "tests/support/ShownTip.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

constexpr int WindowProxyPort = 8080;

// Whether a client can connect to the address on the port (the proxy's) now.
bool Listening(const char* address, TNetIPVersion version, int port = WindowProxyPort) {
  TNetStackUser stack;
  TNetSocketHandle client;
  try {
    client.SetIPVersion(version);
    client.OpenSocket();
    client.SetPeerAddress(address, port, version);
    client.ConnectPeer();
    return true;
  } catch (const ENetSocketError&) {
    return false;
  }
}

QPushButton* PushButton(TButton* button) { return static_cast<QPushButton*>(button->Widget()); }

// The program's start-up on the offscreen platform: the application, its title and the main
// window made from its stored description. Error boxes are recorded instead of shown.
class Unit1Test : public testing::TRecordingApplicationTest {
 protected:
  Unit1Test() : TRecordingApplicationTest("quenstral") {}

  void SetUp() override {
    TRecordingApplicationTest::SetUp();
    Application->SetMainFormOnTaskBar(true);
    Application->SetTitle("Quenstral");
    Application->CreateForm(Form1);
    ASSERT_NE(Form1, nullptr);
  }

  TNetHTTPProxyServer& Proxy() { return *Form1->NetHTTPProxyServer1; }
};

TEST_F(Unit1Test, TheWindowHasItsStoredSettings) {
  Form1->Show();
  QWidget* window = Form1->Widget();
  EXPECT_EQ(window->windowTitle().toStdString(), "Quenstral");
  EXPECT_EQ(window->width(), 241);
  EXPECT_EQ(window->height(), 67);
  EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(0, 0));
  EXPECT_EQ(Application->MainForm(), Form1);

  // The stored components, owned by the window in the stored order.
  ASSERT_EQ(Form1->ComponentCount(), 4);
  EXPECT_EQ(Form1->Components(0), Form1->Button1);
  EXPECT_EQ(Form1->Components(1), Form1->Button2);
  EXPECT_EQ(Form1->Components(2), Form1->LabeledEdit1);
  EXPECT_EQ(Form1->Components(3), Form1->NetHTTPProxyServer1);
  EXPECT_EQ(Form1->NetHTTPProxyServer1->Name(), "NetHTTPProxyServer1");

  struct Expected {
    TControl* control;
    QRect geometry;
    const char* text;
  } expected[] = {
      {Form1->Button1, QRect(160, 8, 75, 25), "開始"},
      {Form1->Button2, QRect(160, 36, 75, 25), "終了"},
  };
  for (const Expected& e : expected) {
    auto* button = static_cast<QPushButton*>(e.control->Widget());
    EXPECT_EQ(button->geometry(), e.geometry);
    EXPECT_EQ(button->text().toStdString(), e.text);
    EXPECT_EQ(button->parentWidget(), window);
    EXPECT_TRUE(button->isVisible());
  }

  auto* edit = static_cast<QLineEdit*>(Form1->LabeledEdit1->Widget());
  EXPECT_EQ(edit->geometry(), QRect(92, 8, 61, 21));
  EXPECT_EQ(edit->text().toStdString(), "8080");
  EXPECT_TRUE(edit->isReadOnly());

  // Tab order: Button1, Button2, the edit.
  EXPECT_EQ(PushButton(Form1->Button1)->nextInFocusChain(), PushButton(Form1->Button2));
  EXPECT_EQ(PushButton(Form1->Button2)->nextInFocusChain(), edit);

  // The font: a sans font 11 pixels high, whatever the screen's resolution.
  QFontInfo font(window->font());
  EXPECT_EQ(font.pixelSize(), 11);

  // The label: its whole caption, left of the edit, inside the window.
  auto* label = static_cast<QLabel*>(Form1->LabeledEdit1->EditLabel()->Widget());
  EXPECT_EQ(label->text().toStdString(), "HTTP Proxy Port:");
  EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
  EXPECT_GE(label->x(), 0);
  EXPECT_EQ(label->x() + label->width() + 3, edit->x());
  EXPECT_LE(label->height(), edit->height());
  EXPECT_TRUE(label->isVisible());
  // Close to the 83 x 13 pixels the caption takes in the window's original font.
  EXPECT_LE(label->width(), 89);
}

TEST_F(Unit1Test, ThePortFieldCannotBeEditedAndNothingListensAfterStartUp) {
  Form1->Show();
  auto* edit = static_cast<QLineEdit*>(Form1->LabeledEdit1->Widget());
  edit->setFocus();
  for (int key : {Qt::Key_1, Qt::Key_Backspace, Qt::Key_Delete}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_1 ? "1" : "");
    QApplication::sendEvent(edit, &press);
  }
  EXPECT_EQ(Form1->LabeledEdit1->Text(), "8080");

  EXPECT_FALSE(Proxy().Active());
  EXPECT_EQ(Proxy().DefaultPort(), WindowProxyPort);
  EXPECT_FALSE(Listening("127.0.0.1", Net_IPv4));
}

TEST_F(Unit1Test, StartListensOnAllAddressesStopClosesAndRepeatedClicksDoNothing) {
  PushButton(Form1->Button2)->click();  // stop before any start
  EXPECT_FALSE(Proxy().Active());

  PushButton(Form1->Button1)->click();
  ASSERT_TRUE(Proxy().Active());
  bool ipv6 = GlobalStack()->IPv6Supported();
  EXPECT_EQ(Proxy().Bindings()->Count(), ipv6 ? 2 : 1);
  EXPECT_TRUE(Listening("127.0.0.1", Net_IPv4));
  if (ipv6) {
    EXPECT_TRUE(Listening("::1", Net_IPv6));
  }

  PushButton(Form1->Button1)->click();  // already on
  EXPECT_TRUE(Proxy().Active());
  EXPECT_EQ(Proxy().Bindings()->Count(), ipv6 ? 2 : 1);
  EXPECT_TRUE(Listening("127.0.0.1", Net_IPv4));

  PushButton(Form1->Button2)->click();
  EXPECT_FALSE(Proxy().Active());
  EXPECT_FALSE(Listening("127.0.0.1", Net_IPv4));
  if (ipv6) {
    EXPECT_FALSE(Listening("::1", Net_IPv6));
  }

  PushButton(Form1->Button2)->click();  // already off
  EXPECT_FALSE(Proxy().Active());
  EXPECT_TRUE(boxes_.empty());

  // A restart right after a stop binds again.
  PushButton(Form1->Button1)->click();
  EXPECT_TRUE(Proxy().Active());
  EXPECT_TRUE(Listening("127.0.0.1", Net_IPv4));
  EXPECT_TRUE(boxes_.empty());
}

// The command line's port: the field shows it, and a start binds it alone, on every address of
// both families, as it binds 8080 otherwise.
TEST_F(Unit1Test, AnotherPortIsShownAndIsTheOneAStartListensOn) {
  const int port = testing::UnusedLoopbackPort();
  Form1->SetProxyPort(port);
  EXPECT_EQ(Form1->LabeledEdit1->Text(), std::to_string(port));
  EXPECT_FALSE(Proxy().Active());

  PushButton(Form1->Button1)->click();
  ASSERT_TRUE(Proxy().Active());
  EXPECT_TRUE(boxes_.empty());
  const bool ipv6 = GlobalStack()->IPv6Supported();
  EXPECT_EQ(Proxy().Bindings()->Count(), ipv6 ? 2 : 1);
  EXPECT_TRUE(Listening("127.0.0.1", Net_IPv4, port));
  if (ipv6) {
    EXPECT_TRUE(Listening("::1", Net_IPv6, port));
  }
  EXPECT_FALSE(Listening("127.0.0.1", Net_IPv4));
  EXPECT_FALSE(Listening("::1", Net_IPv6));

  PushButton(Form1->Button2)->click();
  EXPECT_FALSE(Listening("127.0.0.1", Net_IPv4, port));
}

TEST_F(Unit1Test, ABusyPortGivesTheErrorBoxAndALaterStartSucceeds) {
  {
    TNetStackUser stack;
    TNetSocketHandle holder;
    holder.SetIPVersion(Net_IPv4);
    holder.OpenSocket();
    // Over connections of earlier tests left waiting on the port; still a listener beside
    // which no other can bind.
    holder.AllowAddressReuse();
    holder.SetIP("0.0.0.0");
    holder.SetPort(WindowProxyPort);
    holder.BindLocal();
    holder.ListenWithBacklog(1);

    PushButton(Form1->Button1)->click();
    EXPECT_FALSE(Proxy().Active());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].Caption, "Quenstral");
    EXPECT_EQ(boxes_[0].Text, "Could not bind socket. Address and port are already in use.");
    EXPECT_EQ(boxes_[0].Kind, mbkError);
  }
  PushButton(Form1->Button1)->click();
  EXPECT_TRUE(Proxy().Active());
  EXPECT_TRUE(Listening("127.0.0.1", Net_IPv4));
  EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(Unit1Test, ExitStopsTheProxyAndEndsEveryConnectionBeforeTheApplicationIsGone) {
  // Workers of earlier tests free themselves: the last lines of one may still be running.
  const auto noWorkerLeft = [] { return LiveThreadCount().Value() == 0; };
  ASSERT_TRUE(testing::WaitUntil(noWorkerLeft, std::chrono::seconds(10)));
  PushButton(Form1->Button1)->click();
  ASSERT_TRUE(Proxy().Active());

  TNetStackUser stack;
  TNetSocketHandle client;
  client.SetIPVersion(Net_IPv4);
  client.OpenSocket();
  client.SetPeerAddress("127.0.0.1", WindowProxyPort, Net_IPv4);
  client.ConnectPeer();
  // The connection is served: a worker waits for its first line.
  ASSERT_TRUE(testing::WaitUntil([&] { return Proxy().LiveContexts()->Count() == 1; }));

  application_.reset();  // the program's exit: the window and with it the proxy go
  EXPECT_EQ(Form1, nullptr);
  // The stop waited for the worker's connection to be freed; the worker, freeing itself, may
  // still be on its last lines, which touch nothing of the application.
  EXPECT_TRUE(testing::WaitUntil(noWorkerLeft, std::chrono::seconds(10)))
      << LiveThreadCount().Value() << " threads left";
  // The client sees its connection closed at once.
  ASSERT_TRUE(client.ReadableWithin(5000));
  TBytes buffer(16);
  EXPECT_EQ(client.ReceiveChunk(buffer), 0);
  EXPECT_FALSE(Listening("127.0.0.1", Net_IPv4));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The tip of the port field and of the window, where the buttons leave it to the window.
TEST_F(Unit1Test, TheTipSaysWhenTheProxyIsStoppedAndTheButtonsShowTheWindows) {
  Form1->Show();
  const std::string field = testing::TipOver(Form1->LabeledEdit1->Widget());
  EXPECT_TRUE(field.ends_with("\nStopped.")) << field;
  EXPECT_FALSE(Contains(field, "127.0.0.1")) << field;
  EXPECT_EQ(testing::TipOver(Form1->Widget()), field);
  EXPECT_EQ(testing::TipOver(Form1->Button1->Widget()), field);
}

// On a machine with a home network (run by in_lan_namespace.sh: CTest's Unit1LanTest) the tip
// names its address with the port served, as a proxy setting and as the automatic
// configuration URL, and nothing that other devices cannot reach: no loopback, and no
// link-local address beside it.
TEST_F(Unit1Test, TheTipNamesTheHomeNetworksAddressWithThePortServed) {
  const char* lan = std::getenv("QUENSTRAL_LAN_ADDRESS");
  if (lan == nullptr) {
    GTEST_SKIP()
        << "needs a machine with a known LAN address: tests/app/in_lan_namespace.sh runs it "
           "in a network namespace that has one (CTest: Unit1LanTest)";
  }
  Form1->Show();
  PushButton(Form1->Button1)->click();
  ASSERT_TRUE(Proxy().Active());
  const std::string address = std::string(lan) + ":" + std::to_string(Proxy().ServedPort());
  EXPECT_EQ(Proxy().ServedPort(), WindowProxyPort);
  for (QWidget* widget : {Form1->LabeledEdit1->Widget(), Form1->Widget()}) {
    const std::string tip = testing::TipOver(widget);
    EXPECT_TRUE(tip.starts_with("Proxy for other devices:\n" + address +
                                "\nAutomatic configuration:\nhttp://" + address +
                                "/proxy.pac\nRunning: "))
        << tip;
    EXPECT_FALSE(Contains(tip, "127.0.0.1")) << tip;
    EXPECT_FALSE(Contains(tip, "[fe80")) << tip;
  }
}

// With one client holding a tunnel open and a page relayed before, the tip counts that client
// and the page's bytes; a stop says so.
TEST_F(Unit1Test, TheTipCountsTheClientsConnectedAndTheBytesRelayedSinceTheStart) {
  using namespace std::chrono_literals;
  Form1->Show();
  PushButton(Form1->Button1)->click();
  ASSERT_TRUE(Proxy().Active());
  // The proxy relays to loopback targets for loopback clients only; names are not looked up.
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  testing::TScriptedOrigin origin;
  origin.SetScript({.answer = answer});
  testing::TRawListener target;
  testing::TTunnel tunnel = testing::OpenTunnel(WindowProxyPort, target);
  ASSERT_TRUE(tunnel.Target);
  ASSERT_EQ(tunnel.Answer, testing::TunnelAnswer);
  {
    testing::TRawClient page(WindowProxyPort);
    page.Send(testing::GetRequest("127.0.0.1:" + std::to_string(origin.Port()), "/page"));
    EXPECT_EQ(page.ReadAll(), answer);
  }
  ASSERT_TRUE(origin.WaitRequests(1));
  const std::int64_t relayed =
      static_cast<std::int64_t>(origin.Requests()[0].size() + answer.size());
  const std::string expected = "\nRunning: 1 client connected, " + std::to_string(relayed) +
                               " bytes relayed since the start.";
  std::string tip;
  // The page's connection ends as its worker does, just after the client saw it close.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        tip = testing::TipOver(Form1->LabeledEdit1->Widget());
        return tip.ends_with(expected);
      },
      10s))
      << tip;

  PushButton(Form1->Button2)->click();
  EXPECT_TRUE(testing::TipOver(Form1->LabeledEdit1->Widget()).ends_with("\nStopped."));
}

}  // namespace
}  // namespace quenstral
