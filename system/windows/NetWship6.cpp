#include "system/windows/NetWship6.h"

#include <atomic>

#include "system/NetStack.h"
#include "system/windows/NetWinSock2.h"

namespace quenstral {
namespace wship6 {

decltype(&::getaddrinfo) getaddrinfoFn = nullptr;
decltype(&::getnameinfo) getnameinfoFn = nullptr;
decltype(&::freeaddrinfo) freeaddrinfoFn = nullptr;

namespace {

std::atomic<HMODULE> g_library{nullptr};
std::atomic<bool> g_loaded{false};

template <typename F>
bool Find(HMODULE library, const char* name, F& function) {
  function = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
  return function != nullptr;
}

// The library by that name with all three functions taken from it, or nullptr (nothing kept
// loaded, the functions cleared) when it cannot be loaded or lacks any of them.
HMODULE LoadWithNameFunctions(const char* name) {
  HMODULE library = winsock2::LoadSystemLibrary(name);
  if (!library) return nullptr;
  if (Find(library, "getaddrinfo", getaddrinfoFn) && Find(library, "getnameinfo", getnameinfoFn) &&
      Find(library, "freeaddrinfo", freeaddrinfoFn)) {
    return library;
  }
  ::FreeLibrary(library);
  getaddrinfoFn = nullptr;
  getnameinfoFn = nullptr;
  freeaddrinfoFn = nullptr;
  return nullptr;
}

// Program start loads the functions and program end releases them: the one piece of start-up
// work of the socket layer that runs before main().
struct NameFunctionsForTheProgram {
  NameFunctionsForTheProgram() { LoadNameFunctions(LibraryName, FallbackLibraryName); }
  ~NameFunctionsForTheProgram() { ReleaseNameFunctions(); }
} g_program;

}  // namespace

bool LoadNameFunctions(const char* libraryName, const char* fallbackLibraryName) {
  g_loaded.store(false);
  // Windows 10 and 11 have a library of that name with helper entry points only: one that
  // loads but lacks the functions sends the look-up on to the fallback as a missing one does.
  HMODULE library = LoadWithNameFunctions(libraryName);
  if (!library && fallbackLibraryName) library = LoadWithNameFunctions(fallbackLibraryName);
  if (!library) return false;
  g_library.store(library);
  g_loaded.store(true);
  return true;
}

void ReleaseNameFunctions() {
  HMODULE library = g_library.exchange(nullptr);
  if (!library) return;
  g_loaded.store(false);
  ::FreeLibrary(library);
  getaddrinfoFn = nullptr;
  getnameinfoFn = nullptr;
  freeaddrinfoFn = nullptr;
}

}  // namespace wship6

bool IPv6NameFunctionsLoaded() { return wship6::g_loaded.load(); }

}  // namespace quenstral
