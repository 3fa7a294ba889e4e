/*
 * Exercises the socket stack with real loopback sockets: error codes and texts, address parsing,
 * byte order, transfers, service names, and the socket lists used for waiting. The stack is one
 * object shared by the process that exists while somebody counts as its user, so the fixture holds
 * such a use for the length of a test. The life-cycle tests do without the fixture, because the
 * first of them must begin with a count of zero. Error codes are the Windows socket numbers on
 * both platforms, so the expectations are shared and the conditional branches supply only what
 * differs.
 */
#include "system/NetStack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <typeinfo>

#include "runtime/Exception.h"
#include "system/NetException.h"
#include "tests/support/Loopback.h"

#if defined(_WIN32)
#include "system/windows/NetWinSock2.h"
#else
#include <netdb.h>

#include <cerrno>
#endif

namespace quenstral {
namespace {

using testing::TConnectedPair;
using testing::TLoopbackListener;

#if defined(_WIN32)
// The option has another number on each platform, 27 here and 26 in the other branch, while the
// test that reads it is shared.
constexpr int IPv6OnlyOption = 27;
bool LibraryStarted() { return winsock2::LibraryLoaded(); }
// Asks for version 2.2 while the library may already run; the life-cycle test expects 0 from this.
// The record is only there because the Windows call takes one.
int StartLibraryAgain() {
  WSADATA data{};
  return winsock2::Startup(0x0202, &data);
}
#else
constexpr int IPv6OnlyOption = 26;
bool LibraryStarted() { return socketlib::Started(); }
int StartLibraryAgain() { return socketlib::Startup(0x0202); }
#endif

class NetStackTest : public ::testing::Test {
 protected:
  TNetStackUser user_;
  // Must stay below user_: members are initialised in the order of declaration, and without a user
  // GlobalStack() is null, so this reference would be bound through a null pointer.
  TNetStack& stack_ = *GlobalStack();
};

TEST(SocketErrorMessages, TwoLinesWithTheFixedDescription) {
  struct Case {
    int code;
    const char* message;
  };
  // The description follows a CR LF and is compared to the letter, including the full stop that
  // 10066 lacks. A code without a description, such as 10101 or 0, keeps the line break and ends
  // there.
  const Case cases[] = {
      {10061, "Socket Error # 10061\r\nConnection refused."},
      {10038, "Socket Error # 10038\r\nSocket operation on non-socket."},
      {10066, "Socket Error # 10066\r\nDirectory not empty"},
      {10004, "Socket Error # 10004\r\nInterrupted system call."},
      {10101, "Socket Error # 10101\r\n"},
      {0, "Socket Error # 0\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketErrorMessage(c.code), c.message) << c.code;
}

#if !defined(_WIN32)
// Windows reports the socket error codes itself; only Linux maps its errno values onto them.
TEST(SocketErrorCodes, ErrnoAndLookupResultsMapOntoTheSocketCodes) {
  struct Case {
    int errnoValue;
    int code;
  };
  // Several errno values may share one code: EBADF and ENOTSOCK both give 10038, ECONNRESET and
  // EPIPE both give 10054. EIO stands for the values without a counterpart, which come back
  // unchanged.
  const Case cases[] = {{ECONNREFUSED, 10061},  {EADDRINUSE, 10048},   {EBADF, 10038},
                        {ENOTSOCK, 10038},      {EAGAIN, 10035},       {ECONNRESET, 10054},
                        {EPIPE, 10054},         {ETIMEDOUT, 10060},    {EINVAL, 10022},
                        {EADDRNOTAVAIL, 10049}, {EHOSTUNREACH, 10065}, {EIO, EIO}};
  for (const auto& c : cases) {
    EXPECT_EQ(socketlib::SocketErrorCodeFor(c.errnoValue), c.code) << c.errnoValue;
  }
  EXPECT_EQ(socketlib::AddressInfoErrorCode(0), 0);
  EXPECT_EQ(socketlib::AddressInfoErrorCode(EAI_NONAME), 11001);
  EXPECT_EQ(socketlib::AddressInfoErrorCode(EAI_AGAIN), 11002);
  EXPECT_EQ(socketlib::AddressInfoErrorCode(EAI_FAMILY), 10047);
  // EAI_SYSTEM only says that the cause is in errno, so it has no socket code of its own and is
  // answered with -1.
  EXPECT_EQ(socketlib::AddressInfoErrorCode(EAI_SYSTEM), -1);
}
#endif

TEST_F(NetStackTest, RaiseForCodeChoosesTheClassAndKeepsTheCode) {
  const struct {
    int code;
    bool notASocket;
    const char* message;
  } cases[] = {
      {10038, true, "Socket Error # 10038\r\nSocket operation on non-socket."},
      {11001, false, "Socket Error # 11001\r\nHost not found."},
      {10061, false, "Socket Error # 10061\r\nConnection refused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    try {
      stack_.RaiseForCode(c.code);
      // ADD_FAILURE records the failure and goes on, so the remaining codes are still checked;
      // FAIL would leave the test here.
      ADD_FAILURE() << "nothing raised";
    } catch (const ENetSocketError& e) {
      // The handler catches the base class and so takes both kinds. Comparing typeid of the caught
      // reference, which gives the dynamic type, also proves that 11001 and 10061 raise exactly
      // the base class.
      const std::type_info& expected =
          c.notASocket ? typeid(ENetNotASocket) : typeid(ENetSocketError);
      EXPECT_EQ(typeid(e), expected);
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Results that are not errors pass through unchanged, so a call can be wrapped in the check and
  // its byte count or handle still be used.
  EXPECT_EQ(stack_.CheckSocketResult(0), 0);
  EXPECT_EQ(stack_.CheckSocketResult(7), 7);
}

TEST_F(NetStackTest, ResolveToAddressTakesLiteralsAndLocalhostWithoutLookUp) {
  EXPECT_EQ(stack_.ResolveToAddress("localhost"), "127.0.0.1");
  EXPECT_EQ(stack_.ResolveToAddress("LocalHost"), "127.0.0.1");
  EXPECT_EQ(stack_.ResolveToAddress("10.0.0.1"), "10.0.0.1");
  // IPv6 addresses are answered in the long form with all eight groups, so "::1" does not come
  // back as it was written.
  EXPECT_EQ(stack_.ResolveToAddress("::1", Net_IPv6), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(stack_.NameToAddress("localhost"), "127.0.0.1");
}

TEST_F(NetStackTest, IsIPv4TextWantsExactlyFourNumbersUpTo255) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The value of a part counts, not its length: "0001" passes as 1 while "1000" is above 255.
  // Blanks at the ends, a plus sign and one dot after the fourth number are tolerated; an empty
  // part in the middle or a fifth number is not.
  const Case cases[] = {{"10.0.0.1", true},   {"255.255.255.255", true}, {"10.0.0.256", false},
                        {"10.0.0", false},    {"10.0.0.1.5", false},     {"a.b.c.d", false},
                        {"", false},          {"1..2.3", false},         {" 1.2.3.4", true},
                        {"0001.2.3.4", true}, {"1.2.3.4 ", true},        {"1.2.3.+4", true},
                        {"1.2.3.4.", true},   {"1.2.3.1000", false}};
  for (const auto& c : cases) EXPECT_EQ(stack_.IsIPv4Text(c.text), c.valid) << c.text;
  EXPECT_TRUE(stack_.IsIPv4MulticastGroup("224.0.0.1"));
  EXPECT_FALSE(stack_.IsIPv4MulticastGroup("240.0.0.1"));
  EXPECT_TRUE(stack_.IsIPv6MulticastGroup("ff02::1"));
  EXPECT_FALSE(stack_.IsIPv6MulticastGroup("fe80::1"));
}

// The system's look-up is replaced by one that knows no name and answers at once, as a
// resolver that has no such host does; nothing is asked of the machine's resolver.
#if defined(_WIN32)
hostent* FindNoHost(const char*) {
  // A null answer carries no reason; the caller finds it in the last error, which must therefore
  // be set before returning.
  winsock2::WSASetLastErrorFn(WSAHOST_NOT_FOUND);
  return nullptr;
}
// Swaps the function pointer for the length of a scope. The member initialiser saves the current
// pointer before the constructor body overwrites it, and the destructor restores it even when an
// assertion or exception ends the test early.
struct TNoHostLookup {
  decltype(winsock2::gethostbynameFn) system = winsock2::gethostbynameFn;
  TNoHostLookup() { winsock2::gethostbynameFn = FindNoHost; }
  ~TNoHostLookup() { winsock2::gethostbynameFn = system; }
};
#else
// The result pointer is left alone, as there is no list to hand over; EAI_NONAME becomes 11001
// through the mapping checked above.
int FindNoHost(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }
struct TNoHostLookup {
  TNoHostLookup() { socketlib::SetAddressLookup(FindNoHost); }
  ~TNoHostLookup() { socketlib::SetAddressLookup(nullptr); }
};
#endif

TEST_F(NetStackTest, UnknownHostGivesHostNotFound) {
  // Has to live until the look-up below is over. Both replacements lead to 11001, one through the
  // last error and the other through the returned code.
  TNoHostLookup noHost;
  try {
    stack_.NameToAddress("no-such-host.invalid");
    FAIL() << "resolved";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 11001);
    EXPECT_STREQ(e.what(), "Socket Error # 11001\r\nHost not found.");
  }
}

TEST_F(NetStackTest, AddressTextsRoundTrip) {
  // Four groups are written, so "::" stands for the four zero groups between fe80 and a. Writing
  // the address out again gives all eight, with capital letters and no shortening.
  TNetRawAddress v6 = stack_.TextToAddress("fe80::a:0:1", Net_IPv6);
  EXPECT_EQ(stack_.AddressToText(v6, Net_IPv6), "FE80:0:0:0:0:A:0:1");
  TNetRawAddress v4 = stack_.TextToAddress("192.168.0.7", Net_IPv4);
  EXPECT_EQ(v4.Bytes[0], 192);
  EXPECT_EQ(stack_.AddressToText(v4, Net_IPv4), "192.168.0.7");
  // Leading zeros, blanks and signs read as the plain form does.
  for (const char* text : {"001.002.003.004", "0001.2.3.4", " 1.2.3.4 ", "1.2.3.+4"}) {
    const TNetRawAddress read = stack_.TextToAddress(text, Net_IPv4);
    EXPECT_EQ(stack_.AddressToText(read, Net_IPv4), "1.2.3.4") << text;
  }
  // The two failures differ in class: 256 is a number but too large for a byte, whereas "x" is no
  // number and three parts are no complete address.
  EXPECT_THROW(stack_.TextToAddress("1.2.3.256", Net_IPv4), ERangeError);
  EXPECT_THROW(stack_.TextToAddress("1.2.x.4", Net_IPv4), EConvertError);
  EXPECT_THROW(stack_.TextToAddress("1.2.3", Net_IPv4), EConvertError);
  EXPECT_THROW(stack_.TextToAddress("1:2", Net_IPv6), ENetInvalidIPv6Address);
}

TEST_F(NetStackTest, ByteOrderAndChecksum) {
  // The expected values are those of a little-endian machine, where network order reverses the
  // bytes: 0x1234 becomes 0x3412.
  EXPECT_EQ(stack_.HostToNetwork16(0x1234), 0x3412);
  EXPECT_EQ(stack_.HostToNetwork32(0x12345678u), 0x78563412u);
  EXPECT_EQ(stack_.HostToNetwork64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(stack_.NetworkToHost64(stack_.HostToNetwork64(42)), 42u);
  IPv6Words words{1, 2, 3, 4, 5, 6, 7, 0x8000};
  EXPECT_EQ(stack_.NetworkToHostIPv6(stack_.HostToNetworkIPv6(words)), words);
  // The checksum of data with its checksum included is 0.
  TBytes packet{0x45, 0x00, 0x00, 0x1c, 0x12, 0x34, 0x00, 0x00, 0x40, 0x11, 0,
                0,    10,   0,    0,    1,    10,   0,    0,    2,    7};
  // The checksum field is the two bytes at offset 10, zero until this call fills them. With the
  // single data byte 7 after the 20 header bytes the length is 21, so the odd last byte is covered
  // too.
  stack_.StoreChecksum("10.0.0.2", Net_IPv4, packet, 10);
  EXPECT_EQ(stack_.InternetChecksum(packet), 0);
}

TEST_F(NetStackTest, BindRejectsAPortOutOfRangeBeforeAnyCall) {
  RawSocket s = stack_.NewSocket(NetSockStream, NetProtocolIP);
  EXPECT_THROW(stack_.BindSocket(s, "127.0.0.1", 70000), ERangeError);
  EXPECT_THROW(stack_.BindSocket(s, "127.0.0.1", -1), ERangeError);
  // The same socket still binds after the two refusals, so they left it unbound. An empty address
  // means all interfaces and port 0 lets the system choose, which is why the port is read back and
  // only checked to be above 0.
  stack_.BindSocket(s, "", 0);
  std::string ip;
  int port = 0;
  stack_.LocalAddressOf(s, ip, port);
  EXPECT_EQ(ip, "0.0.0.0");
  EXPECT_GT(port, 0);
  stack_.ShutdownAndClose(s);
}

TEST_F(NetStackTest, ShutdownAndCloseOfAClosedSocketRaisesNothing) {
  RawSocket s = stack_.NewSocket(NetSockStream, NetProtocolIP);
  stack_.ShutdownAndClose(s);
  // The number is free now; nothing else in this test opens a descriptor meanwhile.
  EXPECT_NO_THROW(stack_.ShutdownAndClose(s));
  // One byte is needed to get as far as the socket: an empty buffer would be refused with
  // ERangeError instead.
  TBytes one{1};
  EXPECT_THROW(stack_.SendBytes(s, one), ENetNotASocket);
}

TEST_F(NetStackTest, AcceptPeerReportsTheFamilyOfTheConnection) {
  for (TNetIPVersion version : {Net_IPv4, Net_IPv6}) {
    TLoopbackListener listener(version);
    // Connecting comes before accepting on this one thread, so the connection waits in the
    // listener's queue. The client stays in scope so that its port can be compared with the one
    // the accepting side reports.
    auto client = listener.Connect();
    std::string peer;
    int port = 0;
    RawSocket accepted = stack_.AcceptPeer(listener.Handle().Socket(), peer, port, version);
    ASSERT_NE(accepted, InvalidRawSocket);
    EXPECT_EQ(peer, version == Net_IPv6 ? "0:0:0:0:0:0:0:1" : "127.0.0.1");
    EXPECT_EQ(port, client->Port());
    stack_.ShutdownAndClose(accepted);
  }
}

TEST_F(NetStackTest, SendToAPeerThatHasGoneIsASocketErrorNotASignal) {
  TConnectedPair pair;
  pair.Server->ReleaseSocket();
  // The first sends after the peer has closed can still succeed, since they only fill the local
  // buffer and the reset arrives later. Large blocks, up to 100 of them, give the failure time to
  // show.
  TBytes data(65536, 'x');
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    try {
      pair.Client->SendChunk(data);
    } catch (const ENetSocketError& e) {
      failed = true;
      // Either code may come, depending on the platform and the moment: 10054 for a reset by the
      // peer, 10053 for a connection aborted on this side.
      EXPECT_TRUE(e.ErrorCode() == 10054 || e.ErrorCode() == 10053) << e.what();
    }
  }
  EXPECT_TRUE(failed);
}

TEST_F(NetStackTest, SendAndReceiveCheckTheirArguments) {
  TConnectedPair pair;
  TBytes empty;
  TBytes data{'a', 'b', 'c'};
  EXPECT_THROW(stack_.SendBytes(pair.Client->Socket(), empty), ERangeError);
  // An offset equal to the length leaves nothing to send and is refused like an empty buffer. With
  // offset 1, below, "bc" goes out: 2 bytes, the first being 'b'.
  EXPECT_THROW(stack_.SendBytes(pair.Client->Socket(), data, 3), ERangeError);
  EXPECT_THROW(stack_.ReceiveBytes(pair.Client->Socket(), empty), ERangeError);
  EXPECT_EQ(stack_.SendBytes(pair.Client->Socket(), data, 1), 2);
  TBytes in(10);
  EXPECT_EQ(stack_.ReceiveBytes(pair.Server->Socket(), in), 2);
  EXPECT_EQ(in[0], 'b');
}

TEST_F(NetStackTest, DatagramsTravelWithTheirSenderAddress) {
  RawSocket a = stack_.NewSocket(NetSockDatagram, NetProtocolUDP);
  RawSocket b = stack_.NewSocket(NetSockDatagram, NetProtocolUDP);
  stack_.BindSocket(a, "127.0.0.1", 0);
  stack_.BindSocket(b, "127.0.0.1", 0);
  std::string ip;
  int portA = 0, portB = 0;
  // Both sockets were bound to port 0, so the chosen ports are read back: portB is where to send,
  // portA is what the receiver should report as the sender.
  stack_.LocalAddressOf(a, ip, portA);
  stack_.LocalAddressOf(b, ip, portB);
  EXPECT_EQ(stack_.SendDatagram(a, TBytes{'h', 'i'}, "127.0.0.1", portB), 2);
  TBytes in(16);
  int from = 0;
  EXPECT_EQ(stack_.ReceiveDatagram(b, in, ip, from), 2);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(from, portA);
  // The first datagram has already been read, so the next read can only return this one; it checks
  // the variant that reports the sender in a record.
  stack_.SendDatagram(a, TBytes{'y'}, "127.0.0.1", portB);
  TNetPacketInfo info;
  EXPECT_EQ(stack_.ReceiveDatagramInfo(b, in, info), 1);
  EXPECT_EQ(info.SourceIP, "127.0.0.1");
  EXPECT_EQ(info.SourcePort, portA);
  stack_.ShutdownAndClose(a);
  stack_.ShutdownAndClose(b);
}

// The file name is UTF-8 text, whatever the system's code page: a name with Japanese letters
// opens as a plain one does.
TEST_F(NetStackTest, AWholeFileTravelsOverTheSocket) {
  const std::string seed = std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  // Small enough for the socket buffers, so that the send completes before the read starts;
  // the pattern shows a lost, doubled or reordered block.
  std::string content(32000, '\0');
  // Without the second term the pattern would repeat every 256 bytes and a lost block of that size
  // could go unseen. With it, byte 0 is 0, but byte 256 is 1792 + 1 = 1793, stored as 1.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  for (const std::string& name :
       {"quenstral-whole-file-" + seed,
        "quenstral-\xE9\x80\x81\xE4\xBF\xA1\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88-" + seed +
            ".bin"}) {
    SCOPED_TRACE(name);
    // The path made from UTF-8, and given to the hook as UTF-8.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        std::filesystem::path(std::u8string(name.begin(), name.end()));
    const std::u8string utf8 = path.u8string();
    const std::string pathText(utf8.begin(), utf8.end());
    {
      // The stream closes at the end of this block, which writes out its buffer; the hook would
      // otherwise open a file that may still be incomplete.
      std::ofstream file(path, std::ios::binary);
      file.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    TConnectedPair pair;
    // A missing file is answered with 0, not an exception. Should anything be sent for it, the
    // comparison of the received content below would fail.
    EXPECT_EQ(ServeFileHook()(pair.Client->Socket(), pathText + ".missing"), 0);
    EXPECT_EQ(ServeFileHook()(pair.Client->Socket(), pathText),
              static_cast<std::int64_t>(content.size()));
    // Closing the sending side lets the receiver reach the end of the stream; the read loop below
    // stops on a count of 0 or less.
    pair.Client->ReleaseSocket();
    std::string received;
    TBytes in(65536);
    // The count of turns is only a bound. One read may return any part of the content, so the
    // pieces are collected until the stream ends.
    for (int i = 0; i < 1000; ++i) {
      const int n = pair.Server->ReceiveChunk(in);
      if (n <= 0) break;
      received.append(reinterpret_cast<const char*>(in.data()), static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(received == content) << received.size() << " bytes received";
    std::filesystem::remove(path);
  }
}

TEST_F(NetStackTest, Services) {
  EXPECT_EQ(stack_.ServicePortOf("http"), 80);
  EXPECT_EQ(stack_.ServicePortOf("1234"), 1234);
  try {
    stack_.ServicePortOf("no-such-service");
    FAIL();
  } catch (const ENetInvalidServiceName& e) {
    EXPECT_STREQ(e.what(), "no-such-service is not a valid service.");
  }
  auto names = stack_.ServiceNamesOf(80);
  ASSERT_TRUE(names);
  ASSERT_GE(names->Count(), 1);
  EXPECT_EQ(names->Strings(0), "http");
  // A port without a service gives an empty list, never null, so callers can ask for its count
  // directly.
  auto none = stack_.ServiceNamesOf(1023);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Count(), 0);
}

TEST_F(NetStackTest, IPv6IsSupportedAndIPv6SocketsAreIPv6Only) {
  EXPECT_TRUE(stack_.IPv6Supported());
  RawSocket s = stack_.NewSocket(NetSockStream, NetProtocolIP, Net_IPv6);
  // Nothing here sets the option, so the 1 shows that the socket comes from NewSocket already
  // restricted to IPv6.
  EXPECT_EQ(stack_.GetIntOption(s, NetProtocolIPv6, IPv6OnlyOption), 1);
  stack_.ShutdownAndClose(s);
}

TEST_F(NetStackTest, LocalNetworksHoldTheLoopbackNetwork) {
  const std::vector<TNetLocalNetwork> networks = stack_.LocalNetworks();
  bool loopback = false;
  for (const TNetLocalNetwork& network : networks) {
    EXPECT_FALSE(network.Address.empty());
    EXPECT_GE(network.PrefixLength, 0);
    EXPECT_LE(network.PrefixLength, network.IPVersion == Net_IPv6 ? 128 : 32);
    if (network.Address == "127.0.0.1") {
      loopback = true;
      EXPECT_EQ(network.PrefixLength, 8);
      EXPECT_EQ(network.IPVersion, Net_IPv4);
    }
  }
  EXPECT_TRUE(loopback);
}

TEST(StackLifeCycle, StackLivesWhileUsedAndTheLibraryStartsOnce) {
  // Needs every earlier user to be gone; one kept alive elsewhere in the program would make the
  // checks for a null stack meaningless.
  ASSERT_EQ(StackUsageCount(), 0);
  EXPECT_EQ(GlobalStack(), nullptr);
  {
    TNetStackUser first;
    TNetStack* stack = GlobalStack();
    ASSERT_NE(stack, nullptr);
    EXPECT_TRUE(SocketLibraryStarted());
    {
      TNetStackUser second;
      EXPECT_EQ(GlobalStack(), stack);
      // While a stack exists, creating another one directly is refused; further users share the
      // one that is there, as the pointer comparison shows.
      EXPECT_THROW(CreateGlobalStack(), ENetException);
    }
    EXPECT_EQ(GlobalStack(), stack);
  }
  EXPECT_EQ(GlobalStack(), nullptr);
  // The stack goes with its last user, but the library remains started. Starting it again is
  // answered with 0, and a later user gets a stack as before.
  EXPECT_TRUE(SocketLibraryStarted());
  EXPECT_TRUE(LibraryStarted());
  EXPECT_EQ(StartLibraryAgain(), 0);
  TNetStackUser again;
  EXPECT_NE(GlobalStack(), nullptr);
}

TEST(StackLifeCycle, UndefinedStackClassIsRefused) {
  TNetStackFactory saved = GlobalStackClass();
  SetGlobalStackClass(nullptr);
  try {
    CreateGlobalStack();
    FAIL();
  } catch (const ENetException& e) {
    EXPECT_STREQ(e.what(), "Stack Class is undefined.");
  }
  // The class is a setting of the whole process, so it is put back for the tests that follow.
  SetGlobalStackClass(saved);
}

// ---- Socket lists.

TEST_F(NetStackTest, SocketListHoldsSixtyFourSockets) {
  auto list = TNetSocketList::NewSocketList();
  // The list only stores these numbers; no sockets are opened for them. Slot i holds 1000 + i, so
  // the last valid index, 63, holds 1063.
  for (int i = 0; i < SocketListCapacity; ++i) list->AddSocket(1000 + i);
  EXPECT_EQ(list->SocketCount(), 64);
  try {
    list->AddSocket(2000);
    FAIL();
  } catch (const ENetStackSetSizeExceeded& e) {
    EXPECT_STREQ(e.what(), "Set Size Exceeded.");
  }
  EXPECT_THROW(list->SocketAt(64), ENetStackSetSizeExceeded);
  EXPECT_THROW(list->SocketAt(-1), ENetStackSetSizeExceeded);
  EXPECT_EQ(list->SocketAt(63), 1063);
  // The clone has its own storage: clearing the original afterwards leaves all 64 entries in it.
  auto clone = list->CloneList();
  list->ClearSockets();
  EXPECT_EQ(list->SocketCount(), 0);
  EXPECT_EQ(clone->SocketCount(), 64);
}

TEST_F(NetStackTest, RemovingASocketMovesTheLastIntoItsSlot) {
  auto list = TNetSocketList::NewSocketList();
  list->AddSocket(5);
  list->AddSocket(6);
  list->AddSocket(7);
  // From 5, 6, 7 the list becomes 7, 6: the last entry fills the gap and the order is lost. A loop
  // that removes while it walks upwards must look at the same index again. Removing a number that
  // is not in the list changes nothing.
  list->RemoveSocket(5);
  EXPECT_EQ(list->SocketCount(), 2);
  EXPECT_EQ(list->SocketAt(0), 7);
  EXPECT_EQ(list->SocketAt(1), 6);
  list->RemoveSocket(99);
  EXPECT_EQ(list->SocketCount(), 2);
  EXPECT_TRUE(list->ContainsSocket(6));
  EXPECT_FALSE(list->ContainsSocket(5));
}

TEST_F(NetStackTest, WaitsReportOnlyTheReadySockets) {
  TConnectedPair first;
  TConnectedPair second;
  auto list = TNetSocketList::NewSocketList();
  list->AddSocket(first.Server->Socket());
  list->AddSocket(second.Server->Socket());
  // A timeout of 0 only looks at the present state and returns at once; nothing has been sent yet.
  EXPECT_FALSE(list->WaitReadable(0));
  second.Client->SendChunk(TBytes{'x'});
  std::unique_ptr<TNetSocketList> ready;
  // The wait can be endless because a byte is already on its way. The ready sockets go into a new
  // list, and the list waited on keeps both entries.
  EXPECT_TRUE(list->WaitReadableList(ready, TimeoutInfinite));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->SocketCount(), 1);
  EXPECT_EQ(ready->SocketAt(0), second.Server->Socket());
  EXPECT_EQ(list->SocketCount(), 2);

  auto writable = TNetSocketList::NewSocketList();
  writable->AddSocket(first.Client->Socket());
  auto readable = list->CloneList();
  // This call, in contrast, writes its answer into the lists it is given, hence the clone. The
  // byte 'x' is still unread, so readable shrinks from two sockets to one.
  EXPECT_TRUE(TNetSocketList::WaitForSets(readable.get(), writable.get(), nullptr, 0));
  EXPECT_EQ(readable->SocketCount(), 1);
  EXPECT_EQ(writable->SocketCount(), 1);
}

TEST_F(NetStackTest, WaitOnAClosedDescriptorIsNotASocket) {
  RawSocket s = stack_.NewSocket(NetSockStream, NetProtocolIP);
  stack_.ShutdownAndClose(s);
  auto list = TNetSocketList::NewSocketList();
  list->AddSocket(s);
  // The list accepts any number, so the closed socket is noticed only by the wait, which raises
  // instead of reporting a timeout. No socket may be opened in between, or the number could be in
  // use again.
  EXPECT_THROW(list->WaitReadable(0), ENetNotASocket);
}

TEST_F(NetStackTest, DescriptorsAbove1023CanBeWaitedOn) {
  // A poll-based wait has no limit on the descriptor's number.
  std::vector<RawSocket> filler;
  RawSocket high = InvalidRawSocket;
  for (int i = 0; i < 1100; ++i) {
    // Every socket stays open, so that the system has to hand out ever higher numbers. This call
    // answers a failure with InvalidRawSocket instead of raising, which ends the loop at the
    // descriptor limit.
    RawSocket s = stack_.PlatformSocket(NetFamilyIPv4, NetSockDatagram, NetProtocolUDP, false);
    if (s == InvalidRawSocket) break;
    filler.push_back(s);
    if (s > 1023) {
      high = s;
      break;
    }
  }
  if (high == InvalidRawSocket) {
    // The skip leaves the test at once, so the sockets are closed before it.
    for (RawSocket s : filler) stack_.PlatformClose(s);
    GTEST_SKIP() << "the descriptor limit is below 1024";
  }
  stack_.BindSocket(high, "127.0.0.1", 0);
  std::string ip;
  int port = 0;
  stack_.LocalAddressOf(high, ip, port);
  auto list = TNetSocketList::NewSocketList();
  list->AddSocket(high);
  EXPECT_FALSE(list->WaitReadable(0));
  // The first socket serves as sender. If its own number is already above 1023 it is also the
  // receiver, and the datagram goes to its own port, which works as well. The receiver is in
  // filler either way, so the last loop closes it too.
  stack_.SendDatagram(filler.front(), TBytes{'z'}, "127.0.0.1", port);
  EXPECT_TRUE(list->WaitReadable(TimeoutInfinite));
  for (RawSocket s : filler) stack_.PlatformClose(s);
}

}  // namespace
}  // namespace quenstral
