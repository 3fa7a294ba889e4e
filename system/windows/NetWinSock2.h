#pragma once

// The binding to the Windows socket library. The program does not link it at build time:
// the first start-up call loads "WS2_32.DLL", and every socket function is reached through a
// function variable of its own. Each variable starts at its stub (a constant initialiser, so
// every variable holds its stub before any code runs); the stub's first call looks the
// function up by name, stores its address in the variable and calls it, so later calls go
// straight to the library. A stub called before the library is loaded raises
// ENetWinsockStubError "Error on call Winsock2 library function <name>" with code 10093
// (WSANOTINITIALISED) and the system's text for it.
//
// Only the Windows units of the socket layer include this header; everything above them sees
// the platform numbers of NetSocketLibrary.h only.
//
// Thread safety: binding is a plain store of the function's address; two threads binding the
// same function at once store the same address, so no lock is taken. The library handle is
// atomic. Start-up is made once, by the first stack, under the stack's usage lock.

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it builds on.
#include <mswsock.h>

#include <cstdint>
#include <string>

namespace quenstral::winsock2 {

// Every function of the socket library reached by name: the variable's name, then the name
// looked up in the library. The variables are named after the function with "Fn" appended
// (selectFn, WSAGetLastErrorFn, ...); their types are the functions' own.
// The unsuffixed protocol enumeration looks up its 8-bit form; the other unsuffixed names
// are looked up as they stand (the library exports only their suffixed forms, so a call of
// one of them raises the binding error).
// clang-format off
#define QUENSTRAL_WINSOCK2_FUNCTIONS(X)                                                         \
  X(WSACleanup, WSACleanup) X(accept, accept) X(bind, bind) X(closesocket, closesocket)       \
  X(connect, connect) X(ioctlsocket, ioctlsocket) X(getpeername, getpeername)                 \
  X(getsockname, getsockname) X(getsockopt, getsockopt) X(htonl, htonl) X(htons, htons)       \
  X(inet_addr, inet_addr) X(inet_ntoa, inet_ntoa) X(listen, listen) X(ntohl, ntohl)           \
  X(ntohs, ntohs) X(recv, recv) X(recvfrom, recvfrom) X(select, select) X(send, send)         \
  X(sendto, sendto) X(setsockopt, setsockopt) X(shutdown, shutdown) X(socket, socket)         \
  X(gethostbyaddr, gethostbyaddr) X(gethostbyname, gethostbyname)                             \
  X(gethostname, gethostname) X(getservbyport, getservbyport)                                 \
  X(getservbyname, getservbyname) X(getprotobynumber, getprotobynumber)                       \
  X(getprotobyname, getprotobyname) X(WSASetLastError, WSASetLastError)                       \
  X(WSAGetLastError, WSAGetLastError) X(WSAIsBlocking, WSAIsBlocking)                         \
  X(WSAUnhookBlockingHook, WSAUnhookBlockingHook) X(WSASetBlockingHook, WSASetBlockingHook)   \
  X(WSACancelBlockingCall, WSACancelBlockingCall)                                             \
  X(WSAAsyncGetServByName, WSAAsyncGetServByName)                                             \
  X(WSAAsyncGetServByPort, WSAAsyncGetServByPort)                                             \
  X(WSAAsyncGetProtoByName, WSAAsyncGetProtoByName)                                           \
  X(WSAAsyncGetProtoByNumber, WSAAsyncGetProtoByNumber)                                       \
  X(WSAAsyncGetHostByName, WSAAsyncGetHostByName)                                             \
  X(WSAAsyncGetHostByAddr, WSAAsyncGetHostByAddr)                                             \
  X(WSACancelAsyncRequest, WSACancelAsyncRequest) X(WSAAsyncSelect, WSAAsyncSelect)           \
  X(__WSAFDIsSet, __WSAFDIsSet) X(WSAAccept, WSAAccept) X(WSACloseEvent, WSACloseEvent)       \
  X(WSAConnect, WSAConnect) X(WSACreateEvent, WSACreateEvent)                                 \
  X(WSADuplicateSocketA, WSADuplicateSocketA) X(WSADuplicateSocketW, WSADuplicateSocketW)     \
  X(WSADuplicateSocket, WSADuplicateSocket) X(WSAEnumNetworkEvents, WSAEnumNetworkEvents)     \
  X(WSAEnumProtocolsA, WSAEnumProtocolsA) X(WSAEnumProtocolsW, WSAEnumProtocolsW)             \
  X(WSAEnumProtocols, WSAEnumProtocolsA) X(WSAEventSelect, WSAEventSelect)                    \
  X(WSAGetOverlappedResult, WSAGetOverlappedResult) X(WSAGetQOSByName, WSAGetQOSByName)       \
  X(WSAHtonl, WSAHtonl) X(WSAHtons, WSAHtons) X(WSAIoctl, WSAIoctl) X(WSAJoinLeaf, WSAJoinLeaf) \
  X(WSANtohl, WSANtohl) X(WSANtohs, WSANtohs) X(WSARecv, WSARecv)                             \
  X(WSARecvDisconnect, WSARecvDisconnect) X(WSARecvFrom, WSARecvFrom)                         \
  X(WSAResetEvent, WSAResetEvent) X(WSASend, WSASend) X(WSASendDisconnect, WSASendDisconnect) \
  X(WSASendTo, WSASendTo) X(WSASetEvent, WSASetEvent) X(WSASocketA, WSASocketA)               \
  X(WSASocketW, WSASocketW) X(WSASocket, WSASocket)                                           \
  X(WSAWaitForMultipleEvents, WSAWaitForMultipleEvents)                                       \
  X(WSAAddressToStringA, WSAAddressToStringA) X(WSAAddressToStringW, WSAAddressToStringW)     \
  X(WSAAddressToString, WSAAddressToString)                                                   \
  X(WSAStringToAddressA, WSAStringToAddressA) X(WSAStringToAddressW, WSAStringToAddressW)     \
  X(WSAStringToAddress, WSAStringToAddress)                                                   \
  X(WSALookupServiceBeginA, WSALookupServiceBeginA)                                           \
  X(WSALookupServiceBeginW, WSALookupServiceBeginW)                                           \
  X(WSALookupServiceBegin, WSALookupServiceBegin)                                             \
  X(WSALookupServiceNextA, WSALookupServiceNextA)                                             \
  X(WSALookupServiceNextW, WSALookupServiceNextW)                                             \
  X(WSALookupServiceNext, WSALookupServiceNext) X(WSALookupServiceEnd, WSALookupServiceEnd)   \
  X(WSAInstallServiceClassA, WSAInstallServiceClassA)                                         \
  X(WSAInstallServiceClassW, WSAInstallServiceClassW)                                         \
  X(WSAInstallServiceClass, WSAInstallServiceClass)                                           \
  X(WSARemoveServiceClass, WSARemoveServiceClass)                                             \
  X(WSAGetServiceClassInfoA, WSAGetServiceClassInfoA)                                         \
  X(WSAGetServiceClassInfoW, WSAGetServiceClassInfoW)                                         \
  X(WSAGetServiceClassInfo, WSAGetServiceClassInfo)                                           \
  X(WSAEnumNameSpaceProvidersA, WSAEnumNameSpaceProvidersA)                                   \
  X(WSAEnumNameSpaceProvidersW, WSAEnumNameSpaceProvidersW)                                   \
  X(WSAEnumNameSpaceProviders, WSAEnumNameSpaceProviders)                                     \
  X(WSAGetServiceClassNameByClassIdA, WSAGetServiceClassNameByClassIdA)                       \
  X(WSAGetServiceClassNameByClassIdW, WSAGetServiceClassNameByClassIdW)                       \
  X(WSAGetServiceClassNameByClassId, WSAGetServiceClassNameByClassId)                         \
  X(WSASetServiceA, WSASetServiceA) X(WSASetServiceW, WSASetServiceW)                         \
  X(WSASetService, WSASetService) X(WSAProviderConfigChange, WSAProviderConfigChange)         \
  X(TransmitFile, TransmitFile)
// clang-format on

// The variables. "name##Fn" keeps a name that the system headers define as a macro (the
// unsuffixed A/W pairs) from being replaced; the type is the function the macro selects.
#define QUENSTRAL_WINSOCK2_DECLARE(name, lookup) extern decltype(&::name) name##Fn;
QUENSTRAL_WINSOCK2_FUNCTIONS(QUENSTRAL_WINSOCK2_DECLARE)
#undef QUENSTRAL_WINSOCK2_DECLARE

// The library's file name.
inline constexpr const char* LibraryName = "WS2_32.DLL";

// Loads a library of the system from the system folder only. Windows looks for a library
// named without a path in the program's own folder first, and the program is unpacked
// anywhere (a Downloads folder among others), so a file of that name placed beside it would
// run inside it. A name with a path (a test's own library) is loaded from that path. Answers
// nullptr with the system's last error set when the library cannot be loaded.
HMODULE LoadSystemLibrary(const char* name);

// The start-up call: when the library is already loaded, answers 0 and calls nothing.
// Otherwise loads the library (failure: ENetWinsockStubError "Error on loading Winsock2
// library (WS2_32.DLL)" with the system's last error and its text), looks up "WSAStartup", calls it
// with the version and the record and answers its result. The library counts as loaded only when
// that result is 0; after a refusal it is released again. The library's file name is a parameter
// only so that a test can take the path of a library that cannot be loaded.
int Startup(WORD requestedVersion, WSADATA* data, const char* libraryName = LibraryName);
// Whether a start-up call has loaded the library and the library has started.
bool LibraryLoaded();
// The library's address of a function, looked up by name. Before the library is loaded:
// ENetWinsockStubError "Error on call Winsock2 library function <name>" with code 10093; a
// name the library does not export gives the same title with the system's error of the
// look-up. Used by the stubs.
void* BindFunction(const char* name);

// The select-set operations over the platform's layout (a count, then the slots).
inline void ClearSet(fd_set& set) { set.fd_count = 0; }
bool SetHolds(SOCKET socket, fd_set& set);

// A socket value as the library takes it, and back: -1 is INVALID_SOCKET. The library hands
// out small handle values; one that does not fit the 32-bit RawSocket is not expected.
inline SOCKET ToSocket(std::int32_t socket) {
  return static_cast<SOCKET>(static_cast<std::intptr_t>(socket));
}
inline std::int32_t FromSocket(SOCKET socket) {
  return socket == INVALID_SOCKET ? -1 : static_cast<std::int32_t>(socket);
}

}  // namespace quenstral::winsock2
