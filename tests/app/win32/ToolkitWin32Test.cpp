#include "toolkit/Forms.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it builds on.
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Unit1.h"
#include "proxy/NetHTTPProxyServer.h"
#include "runtime/Exception.h"
#include "runtime/SpoolStream.h"
#include "runtime/Stream.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/RecordingApplication.h"
#include "tests/support/ScriptedOrigin.h"
#include "tests/support/Signal.h"
#include "toolkit/ExtCtrls.h"
#include "toolkit/StdCtrls.h"

namespace quenstral {
namespace {

std::wstring TextOf(HWND window) {
  wchar_t text[256] = L"";
  GetWindowTextW(window, text, 256);
  return text;
}

// The tooltip window of a form: a window of the common controls' tooltip class that the form
// owns; nullptr when there is none.
HWND TooltipOf(HWND form) {
  HWND tip = nullptr;
  while ((tip = FindWindowExW(nullptr, tip, TOOLTIPS_CLASSW, nullptr)) != nullptr) {
    if (GetWindow(tip, GW_OWNER) == form) return tip;
  }
  return nullptr;
}

// The tool of a control's window on its form's tooltip: flags and text as the tooltip gives them
// (a text given on request is asked for now, as when the tip shows).
struct TTool {
  bool Found = false;
  UINT Flags = 0;
  std::wstring Text;
};

TTool ToolOf(HWND form, HWND window) {
  TTool result;
  HWND tip = TooltipOf(form);
  if (!tip) return result;
  TTTOOLINFOW tool{};
  tool.cbSize = TTTOOLINFOW_V2_SIZE;
  tool.hwnd = form;
  tool.uId = reinterpret_cast<UINT_PTR>(window);
  result.Found = SendMessageW(tip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&tool)) != 0;
  result.Flags = tool.uFlags;
  std::vector<wchar_t> text(4096, L'\0');
  TTTOOLINFOW asked{};
  asked.cbSize = TTTOOLINFOW_V2_SIZE;
  asked.hwnd = form;
  asked.uId = reinterpret_cast<UINT_PTR>(window);
  asked.lpszText = text.data();
  SendMessageW(tip, TTM_GETTEXTW, text.size(), reinterpret_cast<LPARAM>(&asked));
  result.Text = text.data();
  return result;
}

bool EndsWith(const std::wstring& text, const std::wstring& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// An icon's size and its colour image as 32-bit pixels, read back through the screen's context.
struct TIconImage {
  LONG Width = 0;
  LONG Height = 0;
  std::vector<DWORD> Pixels;
};

TIconImage ImageOf(HICON icon) {
  TIconImage image;
  ICONINFO parts{};
  if (!icon || !GetIconInfo(icon, &parts)) return image;
  BITMAP bitmap{};
  GetObjectW(parts.hbmColor, sizeof bitmap, &bitmap);
  image.Width = bitmap.bmWidth;
  image.Height = bitmap.bmHeight;
  BITMAPINFO format{};
  format.bmiHeader = {
      sizeof(BITMAPINFOHEADER), bitmap.bmWidth, -bitmap.bmHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  image.Pixels.resize(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight);
  HDC screen = GetDC(nullptr);
  GetDIBits(screen, parts.hbmColor, 0, bitmap.bmHeight, image.Pixels.data(), &format,
            DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  DeleteObject(parts.hbmColor);
  DeleteObject(parts.hbmMask);
  return image;
}

// An application whose message boxes are recorded, not shown.
class ToolkitWin32Test : public testing::TRecordingApplicationTest {
 protected:
  ToolkitWin32Test() : TRecordingApplicationTest("Win32Tests") {}
};

class TButtonForm : public TForm {
 public:
  explicit TButtonForm(TComponent* owner) : TForm(owner) {
    ReadDescription([this] {
      Button = MakeStored<TButton>("Button");
      Button->SetParent(this);
      Button->SetBounds(0, 0, 75, 25);
      Button->SetCaption("Go");
    });
  }
  TButton* Button = nullptr;
};

// The click goes the system's way: the button tells its form's window, which raises OnClick.
TEST_F(ToolkitWin32Test, AClickOfTheSystemsButtonRaisesOnClickAndAnErrorGoesToTheErrorBox) {
  application_->SetTitle("Quenstral");
  TButtonForm* form = nullptr;
  application_->CreateForm(form);

  int clicks = 0;
  form->Button->OnClick = [&](TComponent* sender) {
    EXPECT_EQ(sender, form->Button);
    ++clicks;
    switch (clicks) {
      case 1:
        throw Exception("Socket Error # 10061");
      case 2:
        throw EAbort("Operation aborted");
      case 3:
        throw std::runtime_error("outside the hierarchy");
      default:
        break;
    }
  };
  for (int i = 0; i < 4; ++i) SendMessageW(form->Button->Widget(), BM_CLICK, 0, 0);

  EXPECT_EQ(clicks, 4);
  ASSERT_EQ(boxes_.size(), 2u);  // the silent abort shows nothing
  EXPECT_EQ(boxes_[0].Text, "Socket Error # 10061.");
  EXPECT_EQ(boxes_[0].Caption, "Quenstral");
  EXPECT_EQ(boxes_[0].Kind, mbkError);
  EXPECT_EQ(boxes_[1].Text, "outside the hierarchy.");
}

TEST_F(ToolkitWin32Test, ClosingTheMainFormEndsTheMessageLoopAndTheApplicationDestroysItsWindows) {
  TButtonForm* form = nullptr;
  application_->CreateForm(form);
  TButtonForm* other = nullptr;
  application_->CreateForm(other);
  HWND windows[] = {form->Widget(), form->Button->Widget(), other->Widget()};

  // As the close button does: the other form first (the loop goes on), then the main one.
  PostMessageW(other->Widget(), WM_CLOSE, 0, 0);
  PostMessageW(form->Widget(), WM_CLOSE, 0, 0);
  application_->Run();  // returns only because the main form closed
  EXPECT_TRUE(application_->Terminated());
  EXPECT_FALSE(IsWindowVisible(form->Widget()));
  EXPECT_FALSE(IsWindowVisible(other->Widget()));
  EXPECT_EQ(application_->ComponentCount(), 2);

  application_.reset();
  EXPECT_EQ(Application, nullptr);
  for (HWND window : windows) EXPECT_FALSE(IsWindow(window));
}

// Queued calls come from the message loop, in their order, once the main form shows; an error
// leaving one goes to the error box and the loop goes on.
TEST_F(ToolkitWin32Test, QueuedCallsRunFromTheLoopOnceTheMainFormShowsAndAnErrorGoesToTheBox) {
  application_->SetTitle("Quenstral");
  TButtonForm* form = nullptr;
  application_->CreateForm(form);
  std::vector<std::string> calls;
  application_->QueueCall([&] {
    calls.push_back(IsWindowVisible(form->Widget()) ? "first, shown" : "first, hidden");
    throw Exception("Could not bind socket");
  });
  application_->QueueCall([&] {
    calls.push_back("second");
    form->Close();
  });
  EXPECT_TRUE(calls.empty());  // nothing before the loop runs
  application_->Run();
  EXPECT_EQ(calls, (std::vector<std::string>{"first, shown", "second"}));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].Text, "Could not bind socket.");
  EXPECT_EQ(boxes_[0].Caption, "Quenstral");
}

// A visible message box of `thread`, or nullptr.
HWND BoxOf(DWORD thread) {
  HWND found = nullptr;
  EnumThreadWindows(
      thread,
      [](HWND window, LPARAM data) -> BOOL {
        wchar_t name[16] = L"";
        GetClassNameW(window, name, 16);
        if (lstrcmpW(name, L"#32770") != 0 || !IsWindowVisible(window)) return TRUE;
        *reinterpret_cast<HWND*>(data) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Waits until `condition` holds, for `seconds` at most; answers whether it held.
bool WaitUntil(const std::function<bool()>& condition, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A close request to the main window while the error box is up (as Windows' restart of
// programs during an installation sends it) ends the box and the message loop with no click,
// and leaves no quit behind for a later loop of the thread.
TEST_F(ToolkitWin32Test, ClosingTheMainFormWhileTheErrorBoxIsUpEndsTheBoxAndTheLoop) {
  TApplication::SetMessageBoxHandler({});  // the system's own modal box
  TButtonForm* form = nullptr;
  application_->CreateForm(form);
  form->Button->OnClick = [](TComponent*) {
    throw Exception("Could not bind socket. Address and port are already in use.");
  };
  HWND main_window = form->Widget();
  const DWORD thread = GetCurrentThreadId();

  // Another thread does what the system does: once the box is up, it asks the main window to
  // close. A box still up long after is pressed, so that the failure shows rather than hangs.
  std::atomic<bool> box_seen{false};
  std::atomic<bool> box_pressed{false};
  std::thread closer([&] {
    HWND box = nullptr;
    if (!WaitUntil([&] { return (box = BoxOf(thread)) != nullptr; }, 30)) return;
    box_seen = true;
    PostMessageW(main_window, WM_CLOSE, 0, 0);
    if (!WaitUntil([&] { return !IsWindow(box); }, 10)) {
      box_pressed = true;
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  });
  PostMessageW(form->Button->Widget(), BM_CLICK, 0, 0);
  application_->Run();
  closer.join();

  EXPECT_TRUE(box_seen);
  EXPECT_FALSE(box_pressed) << "the error box stayed up after the main window was closed";
  EXPECT_TRUE(application_->Terminated());
  EXPECT_FALSE(IsWindowVisible(main_window));
  MSG left{};
  EXPECT_FALSE(PeekMessageW(&left, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                      nullptr, nullptr);
  return narrow;
}

// The system's message for `code` in the user's language, through the wide call, without its
// line break.
std::string SystemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return Utf8(text);
}

// The window session runs with a Japanese user locale, as the program's users do: the system's
// messages are Japanese and its ANSI code page is not UTF-8. A file error with a Japanese path
// reaches the error box whole, the path and the system's reason both readable.
TEST_F(ToolkitWin32Test, AFileErrorReachesTheErrorBoxInTheUsersLanguageWithItsPathWhole) {
  wchar_t temp[MAX_PATH + 1] = L"";
  const DWORD temp_length = GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(temp_length, 0u);
  const std::wstring missing = std::wstring(temp, temp_length) +
                               L"\u7121\u3044\u30d5\u30a9\u30eb\u30c0-" +  // 無いフォルダ
                               std::to_wstring(GetCurrentProcessId());
  const std::string missing_utf8 = Utf8(missing);
  const std::string reason = SystemText(ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(std::any_of(reason.begin(), reason.end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      << "the session's messages are not Japanese: " << reason;

  const struct {
    const char* What;
    std::function<void()> Fail;
    std::string Message;
  } cases[] = {
      {"a file stream",
       [&] { TFileStream stream(missing_utf8 + "\\\u30c7\u30fc\u30bf.bin", TFileMode::fmCreate); },
       "Cannot open file \"" + missing_utf8 + "\\\u30c7\u30fc\u30bf.bin\". " + reason},
      {"the temporary file of a spool stream",
       [&] {
         wchar_t old[MAX_PATH + 1] = L"";
         const DWORD old_length = GetEnvironmentVariableW(L"TMP", old, MAX_PATH + 1);
         SetEnvironmentVariableW(L"TMP", missing.c_str());
         struct Restore {
           const wchar_t* Old;
           ~Restore() { SetEnvironmentVariableW(L"TMP", Old); }
         } restore{old_length > 0 ? old : nullptr};
         TSpoolStream stream(0);
         stream.WriteBuffer("x", 1);
       },
       "Cannot create a temporary file in \"" + missing_utf8 + "\\\". " + reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    boxes_.clear();
    try {
      c.Fail();
      ADD_FAILURE() << "no error";
    } catch (...) {
      application_->HandleException(nullptr);
    }
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].Text, ErrorBoxText(c.Message));
  }
}

TEST_F(ToolkitWin32Test, AControlForgetsItsWindowWhenItsParentsWindowGoes) {
  TForm* form = nullptr;
  application_->CreateForm(form);
  // Owned by the application, so it outlives the form that holds its window.
  auto* button = new TButton(application_.get());
  button->SetParent(form);
  HWND window = button->Widget();
  ASSERT_EQ(GetParent(window), form->Widget());

  delete form;
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(button->Widget(), nullptr);
  EXPECT_EQ(button->Parent(), nullptr);
  button->SetCaption("still safe to use");
  delete button;
}

// The width the window's text needs in the font the window shows.
int TextWidth(HWND window) {
  std::wstring text = TextOf(window);
  HDC dc = GetDC(window);
  HGDIOBJ previous =
      SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0)));
  RECT extent{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &extent, DT_CALCRECT | DT_SINGLELINE);
  SelectObject(dc, previous);
  ReleaseDC(window, dc);
  return extent.right;
}

TEST_F(ToolkitWin32Test, ALabelledEditKeepsItsLabelWholeBesideItInTheFontItShows) {
  TForm* form = nullptr;
  application_->CreateForm(form);
  form->SetFont(TFont{{"Tahoma"}, 11, 8});
  auto* edit = new TLabeledEdit(form);
  edit->SetParent(form);
  edit->SetBounds(100, 40, 61, 21);
  edit->EditLabel()->SetCaption("A much longer caption than before:");
  TBoundLabel* label = edit->EditLabel();
  for (TLabelPosition position : {lpLeft, lpAbove, lpRight, lpBelow}) {
    edit->SetLabelPosition(position);
    RECT shown{};
    GetWindowRect(label->Widget(), &shown);
    EXPECT_GE(label->Width(), TextWidth(label->Widget())) << static_cast<int>(position);
    EXPECT_EQ(shown.right - shown.left, label->Width());
    if (position == lpLeft) {
      EXPECT_EQ(label->Left() + label->Width() + edit->LabelSpacing(), 100);
    }
    if (position == lpAbove) {
      EXPECT_EQ(label->Top() + label->Height() + edit->LabelSpacing(), 40);
    }
  }
  // A larger font makes the label grow with it, and the label shows that font.
  int before = label->Width();
  form->SetFont(TFont{{"Tahoma"}, 16, 12});
  EXPECT_GT(label->Width(), before);
  EXPECT_GE(label->Width(), TextWidth(label->Widget()));

  delete edit;  // leaves the form's controls, its label with it
  EXPECT_EQ(form->ControlCount(), 0);
}

// The task bar and the window switcher show the class's large icon, the title bar its small
// one: both are the program's own icon at the system's sizes (this test program carries the
// program's icon file as its icon group 1).
TEST_F(ToolkitWin32Test, TheFormsClassTakesItsLargeAndSmallIconFromTheProgramsIcon) {
  TForm* form = nullptr;
  application_->CreateForm(form);
  const struct {
    int Index;
    int Width;
    int Height;
  } sizes[] = {{GCLP_HICON, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)},
               {GCLP_HICONSM, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON)}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.Width);
    auto shown = ImageOf(reinterpret_cast<HICON>(GetClassLongPtrW(form->Widget(), size.Index)));
    auto own = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1),
                                             IMAGE_ICON, size.Width, size.Height, 0));
    ASSERT_NE(own, nullptr);
    auto expected = ImageOf(own);
    DestroyIcon(own);
    EXPECT_EQ(shown.Width, size.Width);
    EXPECT_EQ(shown.Height, size.Height);
    EXPECT_TRUE(shown.Pixels == expected.Pixels) << "not the program's icon";
  }
}

// The main window as the program makes it, read back from the system.
TEST_F(ToolkitWin32Test, TheMainWindowHasItsStoredPlaceSizesCaptionsAndTabOrder) {
  application_->SetTitle("Quenstral");
  application_->CreateForm(Form1);
  HWND window = Form1->Widget();

  RECT frame{};
  GetWindowRect(window, &frame);
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(frame.left, 0);
  EXPECT_EQ(frame.top, 0);
  EXPECT_EQ(client.right, 241);
  EXPECT_EQ(client.bottom, 67);
  EXPECT_EQ(TextOf(window), L"Quenstral");

  struct Expected {
    TControl* control;
    RECT bounds;
    const wchar_t* text;
  } expected[] = {
      {Form1->Button1, {160, 8, 235, 33}, L"\u958b\u59cb"},   // 開始
      {Form1->Button2, {160, 36, 235, 61}, L"\u7d42\u4e86"},  // 終了
      {Form1->LabeledEdit1, {92, 8, 153, 29}, L"8080"},
      {Form1->LabeledEdit1->EditLabel(), {}, L"HTTP Proxy Port:"},
  };
  for (const Expected& e : expected) {
    HWND control = e.control->Widget();
    ASSERT_TRUE(IsWindow(control));
    EXPECT_EQ(GetParent(control), window);
    EXPECT_EQ(TextOf(control), e.text);
    if (e.bounds.right == 0) continue;
    RECT bounds{};
    GetWindowRect(control, &bounds);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&bounds), 2);
    EXPECT_EQ(bounds.left, e.bounds.left) << e.control->Name();
    EXPECT_EQ(bounds.top, e.bounds.top) << e.control->Name();
    EXPECT_EQ(bounds.right, e.bounds.right) << e.control->Name();
    EXPECT_EQ(bounds.bottom, e.bounds.bottom) << e.control->Name();
  }

  HWND edit = Form1->LabeledEdit1->Widget();
  EXPECT_TRUE(GetWindowLongPtrW(edit, GWL_STYLE) & ES_READONLY);
  EXPECT_TRUE(GetWindowLongPtrW(edit, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
  // The label stays on one line whatever its box.
  HWND label = Form1->LabeledEdit1->EditLabel()->Widget();
  EXPECT_EQ(GetWindowLongPtrW(label, GWL_STYLE) & SS_TYPEMASK, SS_LEFTNOWORDWRAP);
  TBoundLabel* bound = Form1->LabeledEdit1->EditLabel();
  EXPECT_GE(bound->Width(), TextWidth(label));
  EXPECT_EQ(bound->Left() + bound->Width() + 3, 92);  // ends just before the edit

  // Tab goes 開始, 終了, the edit, and round again.
  HWND button1 = Form1->Button1->Widget();
  HWND button2 = Form1->Button2->Widget();
  EXPECT_EQ(GetNextDlgTabItem(window, button1, FALSE), button2);
  EXPECT_EQ(GetNextDlgTabItem(window, button2, FALSE), edit);
  EXPECT_EQ(GetNextDlgTabItem(window, edit, FALSE), button1);
}

// Every control's window is a tool of its form's one tooltip, whose text is asked for when the
// tip shows (TTM_GETTEXTW makes the same request): the control's own tip, or its parent's for a
// control that shows none, in lines.
TEST_F(ToolkitWin32Test, TipsAreAskedForAsTheyShowOnTheFormsTooltip) {
  TButtonForm* form = nullptr;
  application_->CreateForm(form);
  auto* edit = new TLabeledEdit(form);
  edit->SetParent(form);
  edit->SetBounds(100, 40, 61, 21);
  edit->SetHint("own tip\nsecond line");
  edit->SetShowHint(true);
  int asked = 0;
  form->SetShowHint(true);
  form->OnShowHint = [&](TComponent*, std::string& hint) {
    hint = "asked " + std::to_string(++asked);
  };
  HWND window = form->Widget();

  HWND tip = TooltipOf(window);
  ASSERT_NE(tip, nullptr);
  // Several lines need a width; the tip stays up long enough to read them.
  EXPECT_GT(SendMessageW(tip, TTM_GETMAXTIPWIDTH, 0, 0), 0);
  EXPECT_GE(SendMessageW(tip, TTM_GETDELAYTIME, TTDT_AUTOPOP, 0), 10000);

  const TTool editTool = ToolOf(window, edit->Widget());
  ASSERT_TRUE(editTool.Found);
  EXPECT_EQ(editTool.Flags & (TTF_IDISHWND | TTF_SUBCLASS), UINT{TTF_IDISHWND | TTF_SUBCLASS});
  EXPECT_EQ(editTool.Text, L"own tip\r\nsecond line");
  EXPECT_EQ(ToolOf(window, form->Button->Widget()).Text, L"asked 1");
  EXPECT_EQ(ToolOf(window, window).Text, L"asked 2");

  // A control that goes leaves the tooltip.
  HWND editWindow = edit->Widget();
  delete edit;
  EXPECT_FALSE(ToolOf(window, editWindow).Found);
}

// The main window's tip, read from its tooltip: where other devices point their proxy setting
// and what the proxy does. The port is the one served (here the system's choice), never a
// constant; with one client holding a tunnel open after a page, it counts both.
TEST_F(ToolkitWin32Test, TheMainWindowsTipCountsTheClientsAndTheBytesRelayed) {
  using namespace std::chrono_literals;
  application_->CreateForm(Form1);
  HWND window = Form1->Widget();
  HWND edit = Form1->LabeledEdit1->Widget();
  EXPECT_TRUE(EndsWith(ToolOf(window, edit).Text, L"\r\nStopped.")) << ToolOf(window, edit).Text;

  TNetHTTPProxyServer& proxy = *Form1->NetHTTPProxyServer1;
  proxy.SetDefaultPort(0);
  SendMessageW(Form1->Button1->Widget(), BM_CLICK, 0, 0);
  ASSERT_TRUE(proxy.Active());
  const int port = proxy.ServedPort();
  ASSERT_GT(port, 0);

  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  testing::TScriptedOrigin origin;
  origin.SetScript({.answer = answer});
  testing::TRawListener target;
  testing::TTunnel tunnel = testing::OpenTunnel(port, target);
  ASSERT_TRUE(tunnel.Target);
  {
    testing::TRawClient page(port);
    page.Send(testing::GetRequest("127.0.0.1:" + std::to_string(origin.Port()), "/page"));
    EXPECT_EQ(page.ReadAll(), answer);
  }
  ASSERT_TRUE(origin.WaitRequests(1));
  const std::wstring expected = L"\r\nRunning: 1 client connected, " +
                                std::to_wstring(origin.Requests()[0].size() + answer.size()) +
                                L" bytes relayed since the start.";
  std::wstring text;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        text = ToolOf(window, edit).Text;
        return EndsWith(text, expected);
      },
      10s))
      << text;
  // The buttons leave the tip to the window, which has the same.
  EXPECT_TRUE(EndsWith(ToolOf(window, Form1->Button1->Widget()).Text, expected));

  SendMessageW(Form1->Button2->Widget(), BM_CLICK, 0, 0);
  EXPECT_TRUE(EndsWith(ToolOf(window, edit).Text, L"\r\nStopped."));
  EXPECT_TRUE(boxes_.empty());
}

// On a machine with a home network (run by in_lan_namespace.sh: CTest's Win32LanTest), the
// tip names its address with the port served, and no loopback or link-local address.
TEST_F(ToolkitWin32Test, TheMainWindowsTipNamesTheHomeNetworksAddress) {
  const char* lan = std::getenv("QUENSTRAL_LAN_ADDRESS");
  if (lan == nullptr) {
    GTEST_SKIP()
        << "needs a machine with a known LAN address: tests/app/in_lan_namespace.sh runs it "
           "in a network namespace that has one (CTest: Win32LanTest)";
  }
  application_->CreateForm(Form1);
  SendMessageW(Form1->Button1->Widget(), BM_CLICK, 0, 0);
  ASSERT_TRUE(Form1->NetHTTPProxyServer1->Active()) << (boxes_.empty() ? "" : boxes_[0].Text);
  const std::wstring address =
      Wide(lan) + L":" + std::to_wstring(Form1->NetHTTPProxyServer1->ServedPort());
  const std::wstring text = ToolOf(Form1->Widget(), Form1->LabeledEdit1->Widget()).Text;
  EXPECT_EQ(text.rfind(L"Proxy for other devices:\r\n" + address +
                           L"\r\nAutomatic configuration:\r\nhttp://" + address +
                           L"/proxy.pac\r\nRunning: ",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find(L"127.0.0.1"), std::wstring::npos) << text;
  EXPECT_EQ(text.find(L"[fe80"), std::wstring::npos) << text;
}

}  // namespace
}  // namespace quenstral
