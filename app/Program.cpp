#include "app/Program.h"

#ifdef _WIN32
#include "runtime/WindowsApi.h"
#else
#include <sys/resource.h>
#endif

#include <exception>

#include "app/Unit1.h"
#include "runtime/Memory.h"
#include "toolkit/Forms.h"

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

}  // namespace

int RunProgram(int& argc, char** argv) {
  LoadLibrariesFromTheSystemFolderOnly();
  RaiseOpenFileLimit();
  KeepLargeBlocksForReuse();
  TApplication application(argc, argv);
  try {
    Application->Initialize();
    Application->SetMainFormOnTaskBar(true);
    Application->SetTitle("Quenstral");
    Application->CreateForm(Form1);
  } catch (const std::exception& error) {
    // The window could not be made (the toolkit or the socket layer refused to start).
    Application->ShowException(error);
    return 1;
  }
  Application->Run();
  return 0;
}

}  // namespace quenstral
