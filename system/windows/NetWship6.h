#pragma once

// The IPv6 name functions: the address-information look-up, the name-information look-up and
// the release of an address-information list. They are looked up at program start in
// "Wship6.dll"; where that library is missing (Wine) or lacks any of them (Windows 10 and 11
// ship one with helper entry points only), all three are taken from "WS2_32.DLL". Both come
// from the system folder only. Only when all three are found does IPv6NameFunctionsLoaded()
// (NetStack.h) answer true; otherwise the library is released again and IPv6 name look-ups
// raise ENetIPv6Unavailable "IPv6 unavailable", while IPv4 works as ever. The library is
// released at program end.
//
// Only the Windows units of the socket layer include this header.
//
// Thread safety: loading runs at program start, before other threads; the release takes the
// library handle in one atomic exchange, so only one caller frees it.

#include <winsock2.h>
#include <ws2tcpip.h>

namespace quenstral::wship6 {

// The functions; none while the library is not loaded.
extern decltype(&::getaddrinfo) getaddrinfoFn;
extern decltype(&::getnameinfo) getnameinfoFn;
extern decltype(&::freeaddrinfo) freeaddrinfoFn;

inline constexpr const char* LibraryName = "Wship6.dll";
inline constexpr const char* FallbackLibraryName = "WS2_32.DLL";

// Loads the functions from the library, or, when it cannot be loaded or lacks any of them and a
// fallback is given, from the fallback library. Program start calls it with the two names above; a
// test may call it (after ReleaseNameFunctions) with other names to take another path, and again
// with the usual names to restore them. Answers IPv6NameFunctionsLoaded().
bool LoadNameFunctions(const char* libraryName, const char* fallbackLibraryName);
// Frees the library and clears the functions; a second call does nothing.
void ReleaseNameFunctions();

}  // namespace quenstral::wship6
