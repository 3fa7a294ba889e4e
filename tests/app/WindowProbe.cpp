// Reads the program's windows from the Windows side for the end-to-end test under Wine, which
// sees only X windows: where the main window's frame and client area lie, and what an error
// box says; and sends the main window what only a Windows program can. Prints one
// "key: value" line per fact, UTF-8.
//
//   WindowProbe window       the main window: "frame: L T R B", "client: X Y W H" (screen)
//   WindowProbe box          waits for a message box, prints "caption:", "text:" and "icon:"
//                            lines, then presses its OK button
//   WindowProbe close        asks the main window to close with WM_CLOSE, as Windows' restart
//                            of programs during an installation does (even under a modal box)
//   WindowProbe start PROGRAM [ARGUMENTS...]
//                            starts the program as Explorer or a shortcut does: no standard
//                            handles, no console; waits for its end, prints "exit: N"
//   WindowProbe tip          waits for the main window's tooltip to show (the pointer resting
//                            on a control): "tip: L T R B" (screen)
//
// Exits with 1 when the window does not show within 30 seconds.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr DWORD WaitMs = 30000;
constexpr DWORD PollMs = 50;

std::string Utf8(const wchar_t* text) {
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  narrow.pop_back();
  return narrow;
}

std::string TextOf(HWND window) {
  wchar_t text[1024] = L"";
  GetWindowTextW(window, text, 1024);
  return Utf8(text);
}

// A visible top-level window of `window_class` (any class when null); 30 s at most.
HWND WaitForWindow(const wchar_t* window_class) {
  for (DWORD waited = 0; waited < WaitMs; waited += PollMs) {
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, window_class, nullptr)) != nullptr) {
      if (IsWindowVisible(found)) return found;
    }
    Sleep(PollMs);
  }
  return nullptr;
}

int ShowWindowPlace() {
  HWND form = WaitForWindow(L"TQuenstralForm");
  if (!form) return 1;
  RECT frame{};
  GetWindowRect(form, &frame);
  RECT client{};
  GetClientRect(form, &client);
  POINT origin{0, 0};
  ClientToScreen(form, &origin);
  std::printf("caption: %s\n", TextOf(form).c_str());
  std::printf("frame: %ld %ld %ld %ld\n", frame.left, frame.top, frame.right, frame.bottom);
  std::printf("client: %ld %ld %ld %ld\n", origin.x, origin.y, client.right, client.bottom);
  // A control's text is another process's to give: asked for, not read from the window.
  if (HWND field = FindWindowExW(form, nullptr, L"Edit", nullptr)) {
    wchar_t text[64] = L"";
    SendMessageW(field, WM_GETTEXT, 64, reinterpret_cast<LPARAM>(text));
    std::printf("field: %s\n", Utf8(text).c_str());
  }
  return 0;
}

struct TBoxParts {
  std::string text;
  bool icon = false;
  HWND ok = nullptr;
};

BOOL CALLBACK ReadBoxPart(HWND child, LPARAM data) {
  auto& parts = *reinterpret_cast<TBoxParts*>(data);
  wchar_t child_class[64] = L"";
  GetClassNameW(child, child_class, 64);
  LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
  if (lstrcmpiW(child_class, L"Static") == 0) {
    if ((style & SS_TYPEMASK) == SS_ICON) {
      parts.icon = SendMessageW(child, STM_GETICON, 0, 0) != 0;
    } else if (!TextOf(child).empty()) {
      parts.text = TextOf(child);
    }
  } else if (lstrcmpiW(child_class, L"Button") == 0 && GetDlgCtrlID(child) == IDOK) {
    parts.ok = child;
  }
  return TRUE;
}

int ShowBox() {
  HWND box = WaitForWindow(L"#32770");
  if (!box) return 1;
  TBoxParts parts;
  EnumChildWindows(box, &ReadBoxPart, reinterpret_cast<LPARAM>(&parts));
  std::printf("caption: %s\n", TextOf(box).c_str());
  std::printf("text: %s\n", parts.text.c_str());
  std::printf("icon: %s\n", parts.icon ? "yes" : "no");
  std::fflush(stdout);
  if (parts.ok) {
    PostMessageW(parts.ok, BM_CLICK, 0, 0);
  } else {
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  return 0;
}

int ShowTipPlace() {
  HWND form = WaitForWindow(L"TQuenstralForm");
  if (!form) return 1;
  for (DWORD waited = 0; waited < WaitMs; waited += PollMs) {
    HWND tip = nullptr;
    while ((tip = FindWindowExW(nullptr, tip, L"tooltips_class32", nullptr)) != nullptr) {
      if (GetWindow(tip, GW_OWNER) != form || !IsWindowVisible(tip)) continue;
      RECT place{};
      GetWindowRect(tip, &place);
      std::printf("tip: %ld %ld %ld %ld\n", place.left, place.top, place.right, place.bottom);
      return 0;
    }
    Sleep(PollMs);
  }
  return 1;
}

int CloseMainWindow() {
  HWND form = WaitForWindow(L"TQuenstralForm");
  if (!form) return 1;
  return PostMessageW(form, WM_CLOSE, 0, 0) ? 0 : 1;
}

int StartWithoutConsole(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) line += std::string(i ? " \"" : "\"") + argv[i] + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &process)) {
    return 1;
  }
  DWORD code = 1;
  const bool ended = WaitForSingleObject(process.hProcess, 4 * WaitMs) == WAIT_OBJECT_0;
  if (ended) GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (!ended) return 1;
  std::printf("exit: %lu\n", code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int result = 2;
  if (argc == 2 && std::strcmp(argv[1], "window") == 0) result = ShowWindowPlace();
  if (argc == 2 && std::strcmp(argv[1], "box") == 0) result = ShowBox();
  if (argc == 2 && std::strcmp(argv[1], "close") == 0) result = CloseMainWindow();
  if (argc >= 3 && std::strcmp(argv[1], "start") == 0)
    result = StartWithoutConsole(argc - 2, argv + 2);
  if (argc == 2 && std::strcmp(argv[1], "tip") == 0) result = ShowTipPlace();
  if (result == 2)
    std::fprintf(stderr, "usage: WindowProbe window|box|close|tip|start PROGRAM...\n");
  std::fflush(stdout);
  return result;
}
