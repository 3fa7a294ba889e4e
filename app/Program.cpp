#include "app/Program.h"

#ifdef _WIN32
#include "runtime/WindowsApi.h"
// After windows.h, which it builds on.
#include <shellapi.h>
#else
#include <sys/resource.h>

#include <cstdio>
#endif

#include <exception>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Unit1.h"
#include "runtime/Memory.h"
#include "toolkit/Forms.h"

#ifdef _WIN32
#include "runtime/WindowsText.h"
#endif

namespace quenstral {

namespace {

#ifdef _WIN32
// Windows sets no per-process cap on socket handles that a program could raise.
void RaiseOpenFileLimit() noexcept {}

// Libraries that the system or the program loads later by name alone come from the system
// folder, never from the program's own folder, where anyone could have put a file of that name
// (the program is unpacked anywhere). The socket layer loads its libraries this way itself.
// The call is looked up, not linked: a Windows 7 without the update that brought it would
// otherwise refuse to start the program at all.
void LoadLibrariesFromTheSystemFolderOnly() noexcept {
  using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const FARPROC found = kernel ? ::GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
  if (found) {
    reinterpret_cast<SetDefaultDllDirectoriesCall>(reinterpret_cast<void (*)()>(found))(
        LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
}
#else
// Every relay takes two descriptors (client and origin) and a tunnel as many: a soft limit
// of 1024 open files would cap the proxy near 500 of them. The hard limit is what the system
// allows this process; going up to it needs no privilege.
void RaiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void LoadLibrariesFromTheSystemFolderOnly() noexcept {}
#endif

#ifdef _WIN32
// The arguments after the program's name, from the line the system keeps in UTF-16: argv
// holds them in the ANSI code page, which cannot hold every character a value may have.
std::vector<std::string> ProgramArguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> arguments;
  int count = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) arguments.push_back(ToUtf8(wide[i]));
    ::LocalFree(wide);
  }
  return arguments;
}

// Writes the text to a console in UTF-16, or its bytes in UTF-8 with CR LF line ends to a
// file or pipe; answers false for a handle that leads nowhere.
bool WriteTo(HANDLE handle, const std::string& text) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const std::wstring wide = ToUtf16(text);
    return ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written,
                           nullptr) != 0;
  }
  if (::GetFileType(handle) == FILE_TYPE_UNKNOWN) return false;
  std::string lines;
  for (char c : text) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  return ::WriteFile(handle, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr) !=
         0;
}

// A window program has no console of its own. The text goes where its standard output (or
// error) leads when it was given one (a pipe, a file); else to the console of the program
// that started it (a command prompt), after a line break, since the prompt has come back
// already; else, started from Explorer or a shortcut, into a message box, which shows
// `box_text` when one is given.
void Tell(const std::string& text, bool error, const std::string& box_text = {}) {
  if (WriteTo(::GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), text)) return;
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    HANDLE console =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    const bool written = WriteTo(console, "\n" + text);
    if (console != INVALID_HANDLE_VALUE) ::CloseHandle(console);
    ::FreeConsole();
    if (written) return;
  }
  ::MessageBoxW(nullptr, ToUtf16(box_text.empty() ? text : box_text).c_str(), L"Quenstral",
                MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}
#else
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

void Tell(const std::string& text, bool error, const std::string& /*box_text*/ = {}) {
  std::FILE* stream = error ? stderr : stdout;
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}
#endif

// The refusal of a command line: what is wrong, and how to learn the options; a box, which
// no one can ask for the help, shows the options themselves.
void Refuse(const std::string& error) {
  Tell("quenstral: " + error + "\nRun \"quenstral --help\" for the options.\n", true,
       "quenstral: " + error + "\n\n" + UsageText());
}

}  // namespace

int RunProgram(int& argc, char** argv) {
  LoadLibrariesFromTheSystemFolderOnly();
  // Read before the toolkit starts, which needs a display: help, the version and a refusal
  // need none, and make no window.
  const TCommandLine line =
      ParseCommandLine(ProgramArguments(argc, argv), TApplication::ToolkitOptions());
  switch (line.Action) {
    case claHelp:
      Tell(UsageText(), false);
      return 0;
    case claVersion:
      Tell(VersionText(), false);
      return 0;
    case claError:
      Refuse(line.Error);
      return CommandLineErrorExitCode;
    case claRun:
      break;
  }
  RaiseOpenFileLimit();
  KeepLargeBlocksForReuse();
  TApplication application(argc, argv);
  try {
    Application->Initialize();
    Application->SetMainFormOnTaskBar(true);
    Application->SetTitle("Quenstral");
    Application->CreateForm(Form1);
    if (line.Port) Form1->SetProxyPort(*line.Port);
  } catch (const std::exception& error) {
    // The window could not be made (the toolkit or the socket layer refused to start).
    Application->ShowException(error);
    return 1;
  }
  if (line.Start) {
    // From the message loop once the window is up: the very path of a click on "開始".
    Application->QueueCall([] {
      if (Form1 && Form1->Button1) Form1->Button1->Click();
    });
  }
  Application->Run();
  return 0;
}

}  // namespace quenstral
