#include "app/Program.h"

#ifndef _WIN32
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
#endif

}  // namespace

int RunProgram(int& argc, char** argv) {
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
