// A stand-in for the system's IPv6 helper library, as Windows 10 and 11 ship it: it exports
// helper entry points only, none of the IPv6 name functions. Loading it leaves a mark in the
// loading process (the environment variable below), so that a test can tell whether a copy of
// it placed beside a program was loaded into that program.
#include <windows.h>

extern "C" {

__declspec(dllexport) int WINAPI WSHGetSockaddrType(void*, DWORD, void*) { return 10022; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    ::SetEnvironmentVariableA("QUENSTRAL_STAND_IN_WSHIP6_LOADED", "1");
  }
  return TRUE;
}

}  // extern "C"
