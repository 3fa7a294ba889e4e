#include "system/windows/NetWinSock2.h"

#include <atomic>
#include <cstring>

#include "system/NetException.h"
#include "system/NetGlobal.h"
#include "system/NetSocketLibrary.h"

namespace quenstral {

// The platform numbers that the layers above use by name are the system's own.
static_assert(NetFamilyIPv4 == AF_INET && NetFamilyIPv6 == AF_INET6);
static_assert(NetSockStream == SOCK_STREAM && NetSockDatagram == SOCK_DGRAM);
static_assert(NetProtocolIP == IPPROTO_IP && NetProtocolTCP == IPPROTO_TCP &&
              NetProtocolUDP == IPPROTO_UDP && NetProtocolIPv6 == IPPROTO_IPV6);
static_assert(NetSocketLevel == SOL_SOCKET && NetOptionReuseAddress == SO_REUSEADDR &&
              NetOptionExclusiveAddressUse == SO_EXCLUSIVEADDRUSE &&
              NetOptionTCPNoDelay == TCP_NODELAY);
static_assert(NetIPMulticastTTL == IP_MULTICAST_TTL && NetIPMulticastLoop == IP_MULTICAST_LOOP &&
              NetIPAddMembership == IP_ADD_MEMBERSHIP && NetIPDropMembership == IP_DROP_MEMBERSHIP);
static_assert(NetIPv6MulticastHops == IPV6_MULTICAST_HOPS &&
              NetIPv6MulticastLoop == IPV6_MULTICAST_LOOP &&
              NetIPv6JoinGroup == IPV6_ADD_MEMBERSHIP && NetIPv6LeaveGroup == IPV6_DROP_MEMBERSHIP);
static_assert(NetControlReadCount == static_cast<std::uint32_t>(FIONREAD) &&
              NetControlNonBlocking == static_cast<std::uint32_t>(FIONBIO));
static_assert(NetReceivePeek == MSG_PEEK && NetOptionLinger == SO_LINGER &&
              NetOptionSendTimeout == SO_SNDTIMEO && NetSocketLevel == SOL_SOCKET);
static_assert(NetShutdownReceive == SD_RECEIVE && NetShutdownSend == SD_SEND &&
              NetShutdownBoth == SD_BOTH);
// The extra receive flag is no flag of the library's.
static_assert((NetReceiveDontWait & (MSG_OOB | MSG_PEEK | MSG_DONTROUTE | MSG_WAITALL |
                                     MSG_PARTIAL | MSG_INTERRUPT)) == 0);
static_assert(NetErrorWouldBlock == WSAEWOULDBLOCK && NetErrorNotASocket == WSAENOTSOCK &&
              NetErrorBadFile == WSAEBADF && NetErrorMessageSize == WSAEMSGSIZE &&
              NetErrorTooManyFiles == WSAEMFILE && NetErrorNoBufferSpace == WSAENOBUFS &&
              NetErrorInvalidArgument == WSAEINVAL && NetErrorAddressFamily == WSAEAFNOSUPPORT &&
              NetErrorNotInitialised == WSANOTINITIALISED &&
              NetErrorHostNotFound == WSAHOST_NOT_FOUND);

namespace winsock2 {
namespace {

static_assert(sizeof(void*) == 8, "the binding is written for 64-bit Windows");

// Written by the start-up call only; never unloaded.
std::atomic<HMODULE> g_library{nullptr};

// The stub of one function type: binds the variable given as template argument on its first
// call and passes the call on.
template <typename F>
struct StubFor;
template <typename R, typename... A>
struct StubFor<R (*)(A...)> {
  template <R (**Variable)(A...), const char* Name>
  static R Call(A... arguments) {
    auto bound = reinterpret_cast<R (*)(A...)>(BindFunction(Name));
    *Variable = bound;
    return bound(arguments...);
  }
};

// The look-up names, as objects with static storage so that the stubs can take them as
// template arguments.
#define QUENSTRAL_WINSOCK2_NAME(name, lookup) constexpr char name##Name[] = #lookup;
QUENSTRAL_WINSOCK2_FUNCTIONS(QUENSTRAL_WINSOCK2_NAME)
#undef QUENSTRAL_WINSOCK2_NAME

}  // namespace

// Every variable starts at its stub; the initialiser is a constant, so it is in place before
// any code runs.
#define QUENSTRAL_WINSOCK2_DEFINE(name, lookup) \
  constinit decltype(&::name) name##Fn = &StubFor<decltype(&::name)>::Call<&name##Fn, name##Name>;
QUENSTRAL_WINSOCK2_FUNCTIONS(QUENSTRAL_WINSOCK2_DEFINE)
#undef QUENSTRAL_WINSOCK2_DEFINE

HMODULE LoadSystemLibrary(const char* name) {
  // The names are ASCII file names.
  std::wstring wide(name, name + std::strlen(name));
  HMODULE library = ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library || ::GetLastError() != ERROR_INVALID_PARAMETER) return library;
  // A Windows 7 without the update that brought the search flags refuses them: the same
  // library by its full path in the system folder.
  wchar_t folder[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  const bool hasPath = wide.find_first_of(L"\\/:") != std::wstring::npos;
  const std::wstring path = hasPath ? wide : std::wstring(folder, length) + L"\\" + wide;
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

int Startup(WORD requestedVersion, WSADATA* data, const char* libraryName) {
  if (g_library.load(std::memory_order_acquire)) return 0;
  HMODULE library = LoadSystemLibrary(libraryName);
  if (!library) {
    const DWORD error = ::GetLastError();
    throw ENetWinsockStubError(FormatText("Error on loading Winsock2 library (%s)", libraryName),
                               error);
  }
  auto start = reinterpret_cast<decltype(&::WSAStartup)>(
      reinterpret_cast<void*>(::GetProcAddress(library, "WSAStartup")));
  if (!start) {
    const DWORD error = ::GetLastError();
    throw ENetWinsockStubError("Error on call Winsock2 library function WSAStartup", error);
  }
  // Loaded only once the library answers that it started: a refused start leaves nothing
  // loaded, so that the next start-up call asks again rather than answering success.
  const int result = start(requestedVersion, data);
  if (result != 0) {
    ::FreeLibrary(library);
    return result;
  }
  g_library.store(library, std::memory_order_release);
  return 0;
}

bool LibraryLoaded() { return g_library.load(std::memory_order_acquire) != nullptr; }

void* BindFunction(const char* name) {
  const std::string title = std::string("Error on call Winsock2 library function ") + name;
  HMODULE library = g_library.load(std::memory_order_acquire);
  if (!library) throw ENetWinsockStubError(title, WSANOTINITIALISED);
  void* address = reinterpret_cast<void*>(::GetProcAddress(library, name));
  if (!address) {
    const DWORD error = ::GetLastError();
    throw ENetWinsockStubError(title, error);
  }
  return address;
}

bool SetHolds(SOCKET socket, fd_set& set) { return __WSAFDIsSetFn(socket, &set) != 0; }

}  // namespace winsock2
}  // namespace quenstral
