/*
 * Holds the platform-independent half of the socket stack: address conversion and name resolution,
 * error raising, and the life of the one process-wide stack. Conversions try a strict
 * dotted-decimal reader first and fall back to the general number rules; names that are not
 * addresses go to the platform's look-up. Failed calls pass through the check helpers, which read
 * the platform's last error and turn it into an exception. AcquireStack and ReleaseStack count
 * users under one lock, creating the stack for the first and deleting it after the last, while
 * GlobalStack reads the pointer without that lock.
 */
#include "system/NetStack.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "runtime/Exception.h"
#include "system/NetException.h"

namespace quenstral {

namespace {

// The four bytes of the usual form of an IPv4 address, four parts of one to three decimal
// digits, each at most 255, between dots; nothing for any other text. Such text is read here
// without the general number rules (blanks, signs, hexadecimal forms), which give it the same
// value: connects and accepts read addresses this way without building the parts as strings.
std::optional<std::array<std::uint8_t, 4>> PlainIPv4Bytes(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    // Stopping after three digits keeps value at 999 or less, so it cannot overflow. In
    // "1234.0.0.1" the digit 4 is left over and fails the dot check of the next part; in the last
    // part a leftover digit fails the end-of-text check.
    for (; i < text.size() && digits < 3 && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (digits == 0 || value > 255) return std::nullopt;
    bytes[part] = static_cast<std::uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return bytes;
}

// Created at first use, before any thread can race for it, and never freed.
std::recursive_mutex& StackUsageLock() {
  // Since the mutex outlives static destruction, a ReleaseStack called from a static object's
  // destructor can still lock it.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// Guarded by StackUsageLock. The values below are atomic because they are also read without that
// lock.
int g_usageCount = 0;
std::atomic<TNetStack*> g_stack{nullptr};
std::atomic<bool> g_libraryStarted{false};
std::atomic<TNetStackFactory> g_stackClass{&MakePlatformStack};

// Makes the library's clean-up call once at process end when it was started.
struct LibraryCleanupAtExit {
  ~LibraryCleanupAtExit() {
    // The exchange clears the flag as it reads it, so the clean-up call cannot be made twice for
    // one start.
    if (g_libraryStarted.exchange(false)) socketlib::Cleanup();
  }
} g_libraryCleanup;

// Writes upper-case hexadecimal without leading zeros: 0x0DB8 gives "DB8" and 0 gives "0". The
// buffer suffices for any 32-bit value, eight digits excepted; callers pass 16-bit groups of at
// most four digits.
void AppendGroupHex(std::string& out, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%X", value);
  out += buffer;
}

}  // namespace

// ---- Messages.

namespace {

// The fixed English description of each socket error code that has one; the codes are the
// Windows socket library's own on every platform.
struct SocketErrorDescriptionRow {
  int code;
  const char* description;
};
constexpr SocketErrorDescriptionRow SocketErrorDescriptions[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Buffer fault."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
};

}  // namespace

std::string SocketErrorDescription(int code) {
  for (const auto& row : SocketErrorDescriptions) {
    if (row.code == code) return row.description;
  }
  return {};
}

// A code without a description still yields its number and the line break, so the message is never
// empty.
std::string SocketErrorMessage(int code) {
  return "Socket Error # " + std::to_string(code) + "\r\n" + SocketErrorDescription(code);
}

// ---- TNetStack.

TNetStack::~TNetStack() = default;

// Any version other than Net_IPv6 maps to the IPv4 family; nothing is raised here, unlike in the
// address conversions.
int TNetStack::FamilyOf(TNetIPVersion ipVersion) {
  return ipVersion == Net_IPv6 ? NetFamilyIPv6 : NetFamilyIPv4;
}

// Swaps bytes inside each 16-bit group only; the order of the eight groups stays as it is.
IPv6Words TNetStack::HostToNetworkIPv6(const IPv6Words& words) {
  IPv6Words result;
  for (std::size_t i = 0; i < words.size(); ++i) result[i] = HostToNetwork16(words[i]);
  return result;
}

IPv6Words TNetStack::NetworkToHostIPv6(const IPv6Words& words) {
  IPv6Words result;
  for (std::size_t i = 0; i < words.size(); ++i) result[i] = NetworkToHost16(words[i]);
  return result;
}

// Complement of the ones' complement sum of 16-bit words, read in the machine's own byte order;
// memcpy avoids unaligned reads. An empty buffer gives 0xFFFF.
std::uint16_t TNetStack::InternetChecksum(const TBytes& buffer) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < buffer.size(); i += 2) {
    std::uint16_t word;
    std::memcpy(&word, buffer.data() + i, 2);
    sum += word;
  }
  if (i < buffer.size()) sum += buffer[i];
  // The first fold can itself carry, hence the second: 0x1FFFF becomes 0x10000, then 0x10001,
  // whose low half 1 is complemented to 0xFFFE.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// The version argument alone selects the form; address.Family is not consulted. Bytes are in
// network order, so 0x20 and 0x01 form the group "2001".
std::string TNetStack::AddressToText(const TNetRawAddress& address, TNetIPVersion ipVersion) {
  std::string text;
  if (ipVersion == Net_IPv4) {
    for (int i = 0; i < 4; ++i) {
      if (i) text += '.';
      text += std::to_string(address.Bytes[static_cast<std::size_t>(i)]);
    }
  } else if (ipVersion == Net_IPv6) {
    for (std::size_t i = 0; i < 8; ++i) {
      if (i) text += ':';
      AppendGroupHex(text, (unsigned(address.Bytes[2 * i]) << 8) | address.Bytes[2 * i + 1]);
    }
  } else {
    RaiseUnsupportedIPVersion();
  }
  return text;
}

int TNetStack::WakeCallsBeforeReset(RawSocket socket) {
  return PlatformShutdown(socket, NetShutdownBoth);
}

// Defaults for a platform without relay pipes: opening answers -1 and leaves the ends unwritten,
// so a caller must not use them after a failure.
int TNetStack::OpenRelayPipe(int (&)[2], int) { return -1; }
void TNetStack::CloseRelayPipe(const int (&)[2]) {}
int TNetStack::PlatformSpliceIn(RawSocket, int, int) { return -1; }
int TNetStack::PlatformSpliceOut(int, RawSocket, int) { return -1; }

TNetRawAddress TNetStack::TextToAddress(const std::string& text, TNetIPVersion ipVersion) {
  TNetRawAddress address;
  if (ipVersion == Net_IPv4) {
    address.Family = NetFamilyIPv4;
    if (const auto plain = PlainIPv4Bytes(text)) {
      std::copy(plain->begin(), plain->end(), address.Bytes.begin());
      return address;
    }
    std::string rest = text;
    for (std::size_t i = 0; i < 4; ++i) {
      std::int32_t value = IntOrRaise(Trim(TakeToken(rest, ".")));
      // The range is checked before narrowing to a byte, where 256 would silently become 0.
      if (value < 0 || value > 255) {
        throw ERangeError("Range check error: " + std::to_string(value) + " in " + text);
      }
      address.Bytes[i] = static_cast<std::uint8_t>(value);
    }
  } else if (ipVersion == Net_IPv6) {
    address.Family = NetFamilyIPv6;
    IPv6Words words = IPv6TextToWords(text);
    for (std::size_t i = 0; i < 8; ++i) {
      // High byte first, whatever the machine's byte order, which is the layout AddressToText
      // reads back.
      address.Bytes[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
      address.Bytes[2 * i + 1] = static_cast<std::uint8_t>(words[i] & 0xFF);
    }
  } else {
    RaiseUnsupportedIPVersion();
  }
  return address;
}

// Taken by value because the loop consumes the text. A part that is no number becomes -1 and fails
// the range test, and text left after four parts, as the "5" of "1.2.3.4.5", makes the answer
// false.
bool TNetStack::IsIPv4Text(std::string text) {
  if (PlainIPv4Bytes(text)) return true;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    std::int32_t value = IntOrDefault(TakeToken(text, "."), -1);
    valid = valid && value >= 0 && value <= 255;
  }
  return valid && text.empty();
}

// Literal addresses are answered without a look-up. IPv4 text comes back exactly as given, while
// IPv6 text comes back in canonical form; an empty canonical text means the host is a name.
std::string TNetStack::ResolveToAddress(const std::string& host, TNetIPVersion ipVersion) {
  if (ipVersion == Net_IPv4) {
    if (SameTextNoCase(host, "LOCALHOST")) return "127.0.0.1";
    if (IsIPv4Text(host)) return host;
    return NameToAddress(host, Net_IPv4);
  }
  if (ipVersion == Net_IPv6) {
    std::string canonical = CanonicalIPv6Text(host);
    if (!canonical.empty()) return canonical;
    return NameToAddress(host, Net_IPv6);
  }
  RaiseUnsupportedIPVersion();
}

bool TNetStack::IsIPv4MulticastGroup(const std::string& text) {
  if (!IsIPv4Text(text)) return false;
  std::string rest = text;
  std::int32_t first = IntOrDefault(TakeToken(rest, "."), -1);
  return first >= 224 && first <= 239;
}

bool TNetStack::IsIPv6MulticastGroup(const std::string& text) {
  std::string canonical = CanonicalIPv6Text(text);
  return canonical.size() >= 2 && canonical.compare(0, 2, "FF") == 0;
}

// Only -1 counts as failure. Call it directly after the platform call, before another call can
// replace the last error.
int TNetStack::CheckSocketResult(int result) {
  if (result == -1) RaiseFromLastError();
  return result;
}

// Answers 0 on success, not the call's own result, or the tolerated error code; any other code is
// raised.
int TNetStack::CheckSocketResultExcept(int result, std::initializer_list<int> tolerated) {
  if (result != -1) return 0;
  int code = PlatformLastError();
  for (int t : tolerated) {
    if (t == code) return code;
  }
  RaiseForCode(code);
}

void TNetStack::RaiseFromLastError() { RaiseForCode(PlatformLastError()); }

void TNetStack::RaiseForCode(int code) {
  std::string message = SocketErrorText(code);
  if (code == NetErrorNotASocket) throw ENetNotASocket(code, message);
  throw ENetSocketError(code, message);
}

void TNetStack::RaiseUnsupportedIPVersion() { throw ENetIPVersionUnsupported(); }

// ---- Socket lists.

std::unique_ptr<TNetSocketList> TNetSocketList::NewSocketList() {
  return GlobalSocketListClass()();
}

// ---- Process-wide state.

TNetStackFactory GlobalStackClass() { return g_stackClass.load(); }
// Affects the next creation only; a stack that already exists stays in place. A null factory makes
// CreateGlobalStack throw.
void SetGlobalStackClass(TNetStackFactory factory) { g_stackClass.store(factory); }
TNetSocketListFactory GlobalSocketListClass() { return &MakePlatformSocketList; }

// The acquire load pairs with the release store in CreateGlobalStack, so a reader that sees the
// pointer also sees the host name already set. The pointer stays valid only while a usage
// reference is held.
TNetStack* GlobalStack() { return g_stack.load(std::memory_order_acquire); }

void CreateGlobalStack() {
  TNetStackFactory factory = GlobalStackClass();
  if (!factory) throw ENetException("Stack Class is undefined.");
  if (GlobalStack()) throw ENetException("Stack already created.");
  // The unique_ptr frees the new stack if fetching the host name throws; the pointer is published
  // last, once the object is ready.
  std::unique_ptr<TNetStack> stack = factory();
  stack->SetLocalHostName(stack->FetchLocalHostName());
  g_stack.store(stack.release(), std::memory_order_release);
}

void AcquireStack() {
  std::lock_guard<std::recursive_mutex> guard(StackUsageLock());
  // The count rises only after creation succeeds, so a throw leaves it at 0 and the next call
  // tries again.
  if (g_usageCount == 0) CreateGlobalStack();
  ++g_usageCount;
}

void ReleaseStack() {
  std::lock_guard<std::recursive_mutex> guard(StackUsageLock());
  QUENSTRAL_ASSERT(g_usageCount > 0);
  // The pointer is cleared before the destructor runs, so GlobalStack answers null during the
  // deletion.
  if (--g_usageCount == 0) delete g_stack.exchange(nullptr, std::memory_order_acq_rel);
}

int StackUsageCount() {
  std::lock_guard<std::recursive_mutex> guard(StackUsageLock());
  return g_usageCount;
}

bool SocketLibraryStarted() { return g_libraryStarted.load(); }
// Setting true arms the clean-up call at process end; setting false disarms it.
void SetSocketLibraryStarted(bool started) { g_libraryStarted.store(started); }
TNetServeFileHook ServeFileHook() { return &socketlib::SendWholeFile; }

}  // namespace quenstral
