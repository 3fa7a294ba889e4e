#include "system/NetSocketLibrary.h"

#include <gtest/gtest.h>

#include <string>

#include "system/NetException.h"
#include "system/NetStack.h"

#if defined(_WIN32)
#include <cstdlib>

#include "system/windows/NetWinSock2.h"  // the system's socket headers, then its others

#include "system/windows/NetStackWindows.h"
#include "system/windows/NetWship6.h"
#include "tests/support/Loopback.h"
#endif

namespace quenstral {
namespace {

#if defined(_WIN32)

// ---- The binding to the Windows socket library, loaded at run time.

// The test programs of a folder are one program on Windows, and other suites make stacks
// before this one may run. The checks of a call before start-up therefore run in a process of
// their own: the test starts this program again with only them selected and this variable set.
constexpr const char* FreshProcessVariable = "QUENSTRAL_FRESH_PROCESS";

bool InFreshProcess() { return std::getenv(FreshProcessVariable) != nullptr; }

// Runs this program again with the filter; answers its exit code (-1: it could not be run or
// did not end within the limit).
long RunThisProgramWith(const std::string& filter) {
  char path[MAX_PATH] = {};
  if (::GetModuleFileNameA(nullptr, path, MAX_PATH) == 0) return -1;
  std::string command = std::string("\"") + path + "\" --gtest_filter=" + filter;
  ::SetEnvironmentVariableA(FreshProcessVariable, "1");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const BOOL made = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                     nullptr, &startup, &process);
  ::SetEnvironmentVariableA(FreshProcessVariable, nullptr);
  if (!made) return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process.hProcess, &code);
  } else {
    ::TerminateProcess(process.hProcess, 1);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<long>(code);
}

TEST(WinsockBinding, CallsBeforeStartUpRaiseTheStubErrorInAFreshProcess) {
  if (InFreshProcess()) GTEST_SKIP() << "this is the fresh process";
  EXPECT_EQ(RunThisProgramWith("WinsockBindingBeforeStartUp.*"), 0);
}

// Runs only in the fresh process that the test above starts.
TEST(WinsockBindingBeforeStartUp, AStubCalledBeforeStartUpRaisesNamingItsFunction) {
  if (!InFreshProcess()) GTEST_SKIP() << "runs in a process of its own";
  ASSERT_FALSE(winsock2::LibraryLoaded());
  ASSERT_EQ(GlobalStack(), nullptr);
  fd_set none{};
  timeval now{0, 0};
  try {
    winsock2::selectFn(0, &none, nullptr, nullptr, &now);
    FAIL() << "called";
  } catch (const ENetWinsockStubError& e) {
    EXPECT_EQ(e.SystemErrorCode(), 10093u);
    EXPECT_EQ(e.FailureTitle(), "Error on call Winsock2 library function select");
    EXPECT_FALSE(e.SystemErrorText().empty());
    EXPECT_EQ(e.Message(), e.FailureTitle() + ": " + e.SystemErrorText());
  }
  // The protocol enumeration names its look-up name; the variable stays at its stub.
  DWORD size = 0;
  try {
    winsock2::WSAEnumProtocolsFn(nullptr, nullptr, &size);
    FAIL() << "called";
  } catch (const ENetWinsockStubError& e) {
    EXPECT_EQ(e.FailureTitle(), "Error on call Winsock2 library function WSAEnumProtocolsA");
  }
  // A library that cannot be loaded: the system's error and text, and nothing is loaded.
  WSADATA data{};
  try {
    winsock2::Startup(0x0202, &data, "NoSuchSocketLibrary.dll");
    FAIL() << "loaded";
  } catch (const ENetWinsockStubError& e) {
    EXPECT_EQ(e.FailureTitle(), "Error on loading Winsock2 library (NoSuchSocketLibrary.dll)");
    EXPECT_EQ(e.SystemErrorCode(), static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(e.Message(), e.FailureTitle() + ": " + e.SystemErrorText());
    EXPECT_FALSE(e.SystemErrorText().empty());
  }
  EXPECT_FALSE(winsock2::LibraryLoaded());
  // A start the library refuses (no version at all) is answered as refused each time, and
  // leaves the library not started.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(winsock2::Startup(0x0000, &data), WSAVERNOTSUPPORTED) << attempt;
    EXPECT_FALSE(winsock2::LibraryLoaded()) << attempt;
  }
  EXPECT_THROW(winsock2::selectFn(0, &none, nullptr, nullptr, &now), ENetWinsockStubError);
  // The first stack starts the library; the same stub then binds and answers.
  TNetStackUser user;
  EXPECT_TRUE(winsock2::LibraryLoaded());
  EXPECT_EQ(winsock2::selectFn(0, &none, nullptr, nullptr, &now), SOCKET_ERROR);
  EXPECT_EQ(winsock2::WSAGetLastErrorFn(), WSAEINVAL);  // a select on no sockets at all
}

TEST(WinsockBinding, ASecondStartUpAnswersZeroWithoutStartingTheLibraryAgain) {
  TNetStackUser user;
  ASSERT_TRUE(winsock2::LibraryLoaded());
  WSADATA data{};
  data.wVersion = 0xABCD;
  EXPECT_EQ(winsock2::Startup(0x0202, &data), 0);
  EXPECT_EQ(data.wVersion, 0xABCD);  // the library was not asked: the record is untouched
  // Only one start is on the library's count: one clean-up ends it, a second one is refused.
  EXPECT_EQ(winsock2::WSACleanupFn(), 0);
  EXPECT_EQ(winsock2::WSACleanupFn(), SOCKET_ERROR);
  EXPECT_EQ(winsock2::WSAGetLastErrorFn(), WSANOTINITIALISED);
  // Started again for the rest of the program, directly: the start-up call would not.
  auto start = reinterpret_cast<decltype(&::WSAStartup)>(winsock2::BindFunction("WSAStartup"));
  ASSERT_EQ(start(0x0202, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
}

TEST(WinsockBinding, ANameTheLibraryDoesNotExportRaisesTheBindingErrorEachTime) {
  TNetStackUser user;
  // The unsuffixed names are exported only with their A and W suffixes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      winsock2::WSASocketFn(AF_INET, SOCK_STREAM, 0, nullptr, 0, 0);
      FAIL() << "called";
    } catch (const ENetWinsockStubError& e) {
      EXPECT_EQ(e.FailureTitle(), "Error on call Winsock2 library function WSASocket");
      EXPECT_EQ(e.SystemErrorCode(), static_cast<std::uint32_t>(ERROR_PROC_NOT_FOUND));
    }
  }
  // Its suffixed form binds and works.
  SOCKET s = winsock2::WSASocketAFn(AF_INET, SOCK_STREAM, 0, nullptr, 0, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(winsock2::closesocketFn(s), 0);
}

// Whether the text is well-formed UTF-8, as the error box takes it.
bool WellFormedUTF8(const std::string& text) {
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

// The system's texts are in the language of the system's user interface (Japanese on a
// Japanese Windows; under Wine, with LANG=ja_JP.UTF-8), which the system's code page cannot
// always carry: they reach the messages as UTF-8, with every character kept.
TEST(WinsockBinding, TheSystemsTextsAreUTF8InTheUsersLanguage) {
  for (std::uint32_t code : {2u, 5u, 10061u}) {
    const std::string text = ENetWinsockStubError("Title", code).SystemErrorText();
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_TRUE(WellFormedUTF8(text)) << code;
    wchar_t* wide = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    ASSERT_NE(length, 0u) << code;
    std::wstring expected(wide, length);
    ::LocalFree(wide);
    while (!expected.empty() &&
           (expected.back() == L'\r' || expected.back() == L'\n' || expected.back() == L' ')) {
      expected.pop_back();
    }
    std::wstring back(text.size(), L'\0');
    back.resize(static_cast<std::size_t>(
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), back.data(),
                              static_cast<int>(back.size()))));
    EXPECT_TRUE(back == expected) << code;
  }
}

TEST(WinsockBinding, TheSystemsTextsCompleteTheMessages) {
  // A system error code and a socket error code, each with the system's own text.
  for (std::uint32_t code : {2u, 10061u}) {
    ENetWinsockStubError error("Title", code);
    EXPECT_FALSE(error.SystemErrorText().empty()) << code;
    EXPECT_EQ(error.Message(), "Title: " + error.SystemErrorText()) << code;
    EXPECT_NE(error.SystemErrorText().back(), '\n') << code;
  }
}

// ---- The IPv6 name functions.

// Loads the IPv6 name functions the program's usual way again when it ends.
class IPv6NameFunctionsTest : public ::testing::Test {
 protected:
  ~IPv6NameFunctionsTest() override {
    wship6::ReleaseNameFunctions();
    wship6::LoadNameFunctions(wship6::LibraryName, wship6::FallbackLibraryName);
  }
  TNetStackUser user_;
};

TEST_F(IPv6NameFunctionsTest, FoundAtProgramStartAndUsedForIPv6Names) {
  ASSERT_TRUE(IPv6NameFunctionsLoaded());
  EXPECT_NE(wship6::getaddrinfoFn, nullptr);
  EXPECT_NE(wship6::getnameinfoFn, nullptr);
  EXPECT_NE(wship6::freeaddrinfoFn, nullptr);
  EXPECT_EQ(GlobalStack()->NameToAddress("::1", Net_IPv6), "0:0:0:0:0:0:0:1");
}

TEST_F(IPv6NameFunctionsTest, WithoutTheLibraryIPv6NamesAreUnavailableAndIPv4Works) {
  wship6::ReleaseNameFunctions();
  wship6::ReleaseNameFunctions();  // a second release does nothing
  EXPECT_FALSE(wship6::LoadNameFunctions("NoSuchLibrary.dll", nullptr));
  EXPECT_FALSE(IPv6NameFunctionsLoaded());
  EXPECT_EQ(wship6::getaddrinfoFn, nullptr);
  try {
    GlobalStack()->NameToAddress("localhost", Net_IPv6);
    FAIL() << "resolved";
  } catch (const ENetIPv6Unavailable& e) {
    EXPECT_STREQ(e.what(), "IPv6 unavailable");
  }
  EXPECT_THROW(GlobalStack()->AddressToName("::1", Net_IPv6), ENetIPv6Unavailable);
  EXPECT_EQ(GlobalStack()->NameToAddress("localhost", Net_IPv4), "127.0.0.1");
  // IPv6 sockets do not depend on the name functions.
  testing::TConnectedPair pair(Net_IPv6);
  EXPECT_EQ(pair.Server->PeerAddress(), "0:0:0:0:0:0:0:1");
}

// The stand-in of the IPv6 helper library that the build places beside this program as
// "wship6.dll" (tests/system/win32/StandInWship6.cpp), and the mark its loading leaves.
constexpr const char* StandInLoadedVariable = "QUENSTRAL_STAND_IN_WSHIP6_LOADED";

std::string StandInBesideThisProgram() {
  char path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of('\\') + 1) + "wship6.dll";
}

bool StandInWasLoaded() {
  return ::GetEnvironmentVariableA(StandInLoadedVariable, nullptr, 0) != 0;
}

TEST_F(IPv6NameFunctionsTest, ALibraryOfASystemNameBesideTheProgramIsNotLoaded) {
  ASSERT_NE(::GetFileAttributesA(StandInBesideThisProgram().c_str()), INVALID_FILE_ATTRIBUTES);
  ::SetEnvironmentVariableA(StandInLoadedVariable, nullptr);
  // The program's own loading, as at its start, and the socket library's start-up.
  wship6::ReleaseNameFunctions();
  EXPECT_TRUE(wship6::LoadNameFunctions(wship6::LibraryName, wship6::FallbackLibraryName));
  WSADATA data{};
  EXPECT_EQ(winsock2::Startup(0x0202, &data), 0);
  // The system folder has no such library here: the one beside the program is not taken.
  EXPECT_EQ(winsock2::LoadSystemLibrary("wship6.dll"), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(StandInWasLoaded());
  EXPECT_EQ(::GetModuleHandleA("wship6.dll"), nullptr);
  // Libraries of the system still load.
  const HMODULE helper = winsock2::LoadSystemLibrary("iphlpapi.dll");
  EXPECT_NE(helper, nullptr);
  if (helper) ::FreeLibrary(helper);
}

TEST_F(IPv6NameFunctionsTest, AMissingLibraryFallsBackToTheSocketLibrary) {
  wship6::ReleaseNameFunctions();
  EXPECT_TRUE(wship6::LoadNameFunctions("NoSuchLibrary.dll", wship6::FallbackLibraryName));
  EXPECT_TRUE(IPv6NameFunctionsLoaded());
  EXPECT_EQ(GlobalStack()->NameToAddress("::1", Net_IPv6), "0:0:0:0:0:0:0:1");
}

// The library as Windows 10 and 11 have it, with helper entry points only, found where the
// program looks: all three functions come from the socket library.
TEST_F(IPv6NameFunctionsTest, ALibraryWithoutTheNameFunctionsFallsBackToTheSocketLibrary) {
  ::SetEnvironmentVariableA(StandInLoadedVariable, nullptr);
  wship6::ReleaseNameFunctions();
  EXPECT_TRUE(
      wship6::LoadNameFunctions(StandInBesideThisProgram().c_str(), wship6::FallbackLibraryName));
  EXPECT_TRUE(StandInWasLoaded());
  ASSERT_TRUE(IPv6NameFunctionsLoaded());
  const HMODULE socketLibrary = ::GetModuleHandleA("ws2_32.dll");
  for (void* function : {reinterpret_cast<void*>(wship6::getaddrinfoFn),
                         reinterpret_cast<void*>(wship6::getnameinfoFn),
                         reinterpret_cast<void*>(wship6::freeaddrinfoFn)}) {
    HMODULE owner = nullptr;
    ::GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<LPCSTR>(function), &owner);
    EXPECT_EQ(owner, socketLibrary);
  }
  EXPECT_EQ(GlobalStack()->NameToAddress("::1", Net_IPv6), "0:0:0:0:0:0:0:1");
  EXPECT_NO_THROW(GlobalStack()->AddressToName("::1", Net_IPv6));
  // Without a fallback nothing is loaded.
  wship6::ReleaseNameFunctions();
  EXPECT_FALSE(wship6::LoadNameFunctions(StandInBesideThisProgram().c_str(), nullptr));
  EXPECT_FALSE(IPv6NameFunctionsLoaded());
  EXPECT_EQ(::GetModuleHandleA(StandInBesideThisProgram().c_str()), nullptr);
}

// ---- The list of the computer's networks.

TEST(LocalNetworks, AFailedListingKeepsTheLastListAndOnlyAFailureBeforeAnyListRaises) {
  TNetStackWindows stack;
  const auto failing = [](void*, unsigned long*) -> unsigned long {
    return ERROR_NOT_ENOUGH_MEMORY;
  };
  stack.SetAdapterListing(failing);
  try {
    stack.LocalNetworks();
    FAIL() << "listed";
  } catch (const ENetException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not list the networks of this computer: ", 0), 0u)
        << e.what();
  }
  stack.SetAdapterListing(nullptr);  // the system's
  const std::vector<TNetLocalNetwork> read = stack.LocalNetworks();
  ASSERT_FALSE(read.empty());
  stack.SetAdapterListing(failing);
  const std::vector<TNetLocalNetwork> kept = stack.LocalNetworks();
  ASSERT_EQ(kept.size(), read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(kept[i].Address, read[i].Address) << i;
    EXPECT_EQ(kept[i].PrefixLength, read[i].PrefixLength) << i;
  }
}

#else

// ---- The POSIX binding.

// Runs first in its own process: no stack has started the library yet.
TEST(SocketLibrary, CallsBeforeStartUpRaiseTheStubErrorNamingTheFunction) {
  ASSERT_FALSE(socketlib::Started());
  TNetPollEntry entry;
  try {
    socketlib::Poll(&entry, 1, 0);
    FAIL() << "called";
  } catch (const ENetWinsockStubError& e) {
    EXPECT_EQ(e.SystemErrorCode(), 10093u);
    EXPECT_EQ(e.FailureTitle(), "Error on call Winsock2 library function select");
    EXPECT_EQ(e.Message().rfind("Error on call Winsock2 library function select: ", 0), 0u);
    // The system has no text for the code: the socket library's own.
    EXPECT_EQ(e.SystemErrorText(),
              "Either the application has not called WSAStartup, or WSAStartup failed.");
    EXPECT_EQ(e.Message(), e.FailureTitle() + ": " + e.SystemErrorText());
  }
  EXPECT_THROW(socketlib::Socket(NetFamilyIPv4, NetSockStream, NetProtocolIP),
               ENetWinsockStubError);
  {
    TNetStackUser user;
    EXPECT_TRUE(socketlib::Started());
    TNetPollEntry none;
    EXPECT_EQ(socketlib::Poll(&none, 0, 0), 0);
  }
  EXPECT_TRUE(socketlib::Started());  // the library stays started until the process ends
}

#endif

}  // namespace
}  // namespace quenstral
