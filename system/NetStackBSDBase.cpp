/*
 * Builds the stack's portable operations out of Platform* calls that a derived class supplies.
 * Arguments are checked first, so bad buffers, ports or versions raise before a system call is
 * made; the platform's result then goes through a check that turns a failure into an exception, or
 * is handed on. Addresses travel in two forms: text and port on the caller's side, TNetRawAddress
 * on the platform's side, with MakeAddress and AddressOf converting between them. The object's one
 * piece of state used here is the local address list, which is created on first use and refilled
 * on later calls.
 */
#include "system/NetStackBSDBase.h"

#include <cstring>

#include "runtime/Exception.h"
#include "system/NetException.h"

namespace quenstral {

RawSocket TNetStackBSDBase::NewSocket(int socketType, int protocol, TNetIPVersion ipVersion,
                                      bool overlapped) {
  // Checked before the platform is asked, so an unknown version leaves no socket behind to close.
  if (ipVersion != Net_IPv4 && ipVersion != Net_IPv6) RaiseUnsupportedIPVersion();
  return CheckSocketResult(PlatformSocket(FamilyOf(ipVersion), socketType, protocol, overlapped));
}

int TNetStackBSDBase::ReceiveBytes(RawSocket socket, TBytes& buffer) {
  // A stream receive into no space would answer 0, which callers read as the peer having closed.
  if (buffer.empty()) throw ERangeError("Range check error: empty receive buffer");
  return CheckSocketResult(
      PlatformReceive(socket, buffer.data(), static_cast<int>(buffer.size()), 0));
}

// Sends part of the buffer; a size of -1 means everything from the offset on. With 10 bytes and
// offset 4, size -1 becomes 6, while an explicit 7 raises. The offset must name an existing byte,
// so offset 10 raises too.
int TNetStackBSDBase::SendBytes(RawSocket socket, const TBytes& buffer, int offset, int size) {
  const int length = static_cast<int>(buffer.size());
  if (offset < 0 || offset >= length) {
    throw ERangeError("Range check error: offset " + std::to_string(offset) + " outside " +
                      std::to_string(length) + " bytes");
  }
  if (size == -1) size = length - offset;
  // Compared with the remaining length rather than adding offset and size, a sum that could
  // overflow an int.
  if (size < 0 || size > length - offset) {
    throw ERangeError("Range check error: size " + std::to_string(size) + " outside " +
                      std::to_string(length - offset) + " bytes");
  }
  return PlatformSend(socket, buffer.data() + offset, size, 0);
}

int TNetStackBSDBase::ReceiveDatagram(RawSocket socket, TBytes& buffer, std::string& address,
                                      int& port, TNetIPVersion ipVersion) {
  if (buffer.empty()) throw ERangeError("Range check error: empty receive buffer");
  return CheckSocketResult(PlatformReceiveFrom(
      socket, buffer.data(), static_cast<int>(buffer.size()), 0, address, port, ipVersion));
}

int TNetStackBSDBase::SendDatagram(RawSocket socket, const TBytes& buffer,
                                   const std::string& address, int port, TNetIPVersion ipVersion) {
  PlatformSendTo(socket, buffer.data(), static_cast<int>(buffer.size()), 0, address, port,
                 ipVersion);
  return static_cast<int>(buffer.size());
}

void TNetStackBSDBase::SetMulticastHops(RawSocket socket, int hops, TNetIPVersion ipVersion) {
  std::int32_t value = hops;
  // The two protocols keep this setting under different levels and option names; a version other
  // than IPv6 takes the IPv4 branch.
  if (ipVersion == Net_IPv6) {
    SetRawOption(socket, NetProtocolIPv6, NetIPv6MulticastHops, &value, sizeof value);
  } else {
    SetRawOption(socket, NetProtocolIP, NetIPMulticastTTL, &value, sizeof value);
  }
}

void TNetStackBSDBase::SetMulticastLoopback(RawSocket socket, bool loopback,
                                            TNetIPVersion ipVersion) {
  std::int32_t value = loopback ? 1 : 0;
  if (ipVersion == Net_IPv6) {
    SetRawOption(socket, NetProtocolIPv6, NetIPv6MulticastLoop, &value, sizeof value);
  } else {
    SetRawOption(socket, NetProtocolIP, NetIPMulticastLoop, &value, sizeof value);
  }
}

void TNetStackBSDBase::LeaveMulticastGroup(RawSocket socket, const std::string& group,
                                           TNetIPVersion /*ipVersion*/) {
  SetMembership(socket, group, false);
}

void TNetStackBSDBase::JoinMulticastGroup(RawSocket socket, const std::string& group,
                                          TNetIPVersion /*ipVersion*/) {
  SetMembership(socket, group, true);
}

// Joins or leaves according to the kind of group text, not the caller's IP version, which is why
// both callers leave that parameter unnamed. Text that is neither an IPv4 nor an IPv6 group sets
// no option and raises nothing here.
void TNetStackBSDBase::SetMembership(RawSocket socket, const std::string& group, bool join) {
  if (IsIPv4MulticastGroup(group)) {
    // Group address, then the interface address 0 (any).
    std::uint8_t record[8] = {};
    TNetRawAddress address = TextToAddress(group, Net_IPv4);
    std::memcpy(record, address.Bytes.data(), 4);
    SetRawOption(socket, NetProtocolIP, join ? NetIPAddMembership : NetIPDropMembership, record,
                 sizeof record);
  } else if (IsIPv6MulticastGroup(group)) {
    // Group address, then the interface index 0 (any).
    std::uint8_t record[20] = {};
    TNetRawAddress address = TextToAddress(group, Net_IPv6);
    std::memcpy(record, address.Bytes.data(), 16);
    SetRawOption(socket, NetProtocolIPv6, join ? NetIPv6JoinGroup : NetIPv6LeaveGroup, record,
                 sizeof record);
  }
}

std::string TNetStackBSDBase::FirstLocalAddress() { return LocalAddressList()->Strings(0); }

TStringList* TNetStackBSDBase::LocalAddressList() {
  // The list stays owned by this object and is the same one on later calls, so a caller must not
  // delete it, and its contents change when the addresses are filled again.
  if (!own_addresses_) own_addresses_ = std::make_unique<TStringList>();
  FillLocalAddresses();
  return own_addresses_.get();
}

void TNetStackBSDBase::ShutdownAndClose(RawSocket socket) {
#ifdef _WIN32
  PlatformShutdown(socket, NetShutdownSend);
#endif
  // On Linux the close of a socket's only descriptor sends the same FIN as the shutdown (or
  // the same reset, when received bytes were left unread), so the shutdown is left out.
  PlatformClose(socket);
}

// Swaps the two 32-bit halves and converts each half. On a little-endian machine
// 0x0102030405060708 has the low half 0x05060708, which becomes 0x08070605 and moves to the top,
// giving 0x0807060504030201.
std::uint64_t TNetStackBSDBase::HostToNetwork64(std::uint64_t value) {
  const auto low = static_cast<std::uint32_t>(value);
  const auto high = static_cast<std::uint32_t>(value >> 32);
  return (std::uint64_t{HostToNetwork32(low)} << 32) | HostToNetwork32(high);
}

// The inverse of HostToNetwork64 by the same steps: on a little-endian machine a second swap of
// halves and bytes restores the value.
std::uint64_t TNetStackBSDBase::NetworkToHost64(std::uint64_t value) {
  const auto low = static_cast<std::uint32_t>(value);
  const auto high = static_cast<std::uint32_t>(value >> 32);
  return (std::uint64_t{NetworkToHost32(low)} << 32) | NetworkToHost32(high);
}

std::int32_t TNetStackBSDBase::GetIntOption(RawSocket socket, int level, int optionName) {
  std::int32_t value = 0;
  int length = sizeof value;
  PlatformGetOption(socket, level, optionName, &value, length);
  return value;
}

void TNetStackBSDBase::SetIntOption(RawSocket socket, int level, int optionName,
                                    std::int32_t value) {
  SetRawOption(socket, level, optionName, &value, sizeof value);
}

// Computes the checksum of a raw packet and writes it at the offset. For IPv4 the packet alone is
// summed, with whatever bytes it holds at that moment; for IPv6 a pseudo-header with both
// addresses goes in front, so the route's source address must be found first.
void TNetStackBSDBase::StoreChecksum(const std::string& destination, TNetIPVersion ipVersion,
                                     TBytes& packet, int offset) {
  // Both checksum bytes must fit: in an 8-byte packet the last valid offset is 6. The sign is
  // tested first because the cast would turn a negative offset into a huge one.
  if (offset < 0 || static_cast<std::size_t>(offset) + 2 > packet.size()) {
    throw ERangeError("Range check error: checksum offset " + std::to_string(offset));
  }
  std::uint16_t sum = 0;
  if (ipVersion == Net_IPv4) {
    sum = InternetChecksum(packet);
  } else if (ipVersion == Net_IPv6) {
    TNetRawAddress target = MakeAddress(destination, 0, Net_IPv6, false);
    TNetRawAddress source;
    CheckSocketResult(PlatformRouteSource(target, source));
    // Layout: source address in bytes 0 to 15, destination in 16 to 31, packet length in 32 to 35,
    // three zero bytes, the next header in 39, then the packet from 40. A 64-byte packet gives 104
    // bytes.
    TBytes data(40 + packet.size(), 0);
    std::memcpy(data.data(), source.Bytes.data(), 16);
    std::memcpy(data.data() + 16, target.Bytes.data(), 16);
    const std::uint32_t length = HostToNetwork32(static_cast<std::uint32_t>(packet.size()));
    std::memcpy(data.data() + 32, &length, 4);
    data[39] = 58;  // next header: ICMPv6
    std::memcpy(data.data() + 40, packet.data(), packet.size());
    // Bytes 2 and 3 of the packet, the ICMPv6 checksum field, count as zero in the sum. Only the
    // copy is cleared.
    if (packet.size() >= 4) data[42] = data[43] = 0;
    sum = InternetChecksum(data);
  } else {
    RaiseUnsupportedIPVersion();
  }
  std::memcpy(packet.data() + offset, &sum, 2);
}

// Tests support by opening a stream socket of that family and closing it at once; a failure means
// false, not an exception.
bool TNetStackBSDBase::IPVersionUsable(TNetIPVersion ipVersion) {
  if (ipVersion != Net_IPv4 && ipVersion != Net_IPv6) return false;
  RawSocket probe = PlatformSocket(FamilyOf(ipVersion), NetSockStream, NetProtocolIP, false);
  if (probe == InvalidRawSocket) return false;
  PlatformClose(probe);
  return true;
}

int TNetStackBSDBase::ServicePortOf(const std::string& serviceName) {
  const int port = PlatformServicePort(serviceName);
  if (port >= 0) return port;
  // A name the system does not know may still be a number in text form, so "8080" gives 8080. Text
  // that is no number either is reported as an invalid service name instead of a conversion error.
  try {
    return IntOrRaise(serviceName);
  } catch (const EConvertError&) {
    throw ENetInvalidServiceName(serviceName + " is not a valid service.");
  }
}

// An unknown port gives an empty list, while an exception on the way gives null, so callers must
// tell the two apart. The caller owns the list.
std::unique_ptr<TStringList> TNetStackBSDBase::ServiceNamesOf(int port) {
  try {
    auto list = std::make_unique<TStringList>();
    std::vector<std::string> names;
    if (PlatformServiceNames(port, names)) {
      for (auto& name : names) list->Add(std::move(name));
    }
    return list;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string TNetStackBSDBase::SocketErrorText(int code) {
  if (code == NetErrorHostNotFound) return "Socket Error # 11001\r\nHost not found.";
  return SocketErrorMessage(code);
}

bool TNetStackBSDBase::IsWouldBlock(int result) {
  return CheckSocketResultExcept(result, {NetErrorWouldBlock}) != 0;
}

TNetRawAddress TNetStackBSDBase::MakeAddress(const std::string& address, int port,
                                             TNetIPVersion ipVersion, bool emptyMeansAny) {
  if (ipVersion != Net_IPv4 && ipVersion != Net_IPv6) RaiseUnsupportedIPVersion();
  if (port < 0 || port > 65535) {
    throw ERangeError("Range check error: port " + std::to_string(port));
  }
  TNetRawAddress raw;
  // With emptyMeansAny, an empty text skips the parsing and keeps the default address bytes.
  // Family and port are set afterwards because the parsed address replaces the whole record.
  if (!(emptyMeansAny && address.empty())) raw = TextToAddress(address, ipVersion);
  raw.Family = FamilyOf(ipVersion);
  raw.Port = static_cast<std::uint16_t>(port);
  return raw;
}

void TNetStackBSDBase::AddressOf(const TNetRawAddress& raw, std::string& address, int& port) {
  if (raw.Family == NetFamilyIPv4) {
    address = AddressToText(raw, Net_IPv4);
  } else if (raw.Family == NetFamilyIPv6) {
    address = AddressToText(raw, Net_IPv6);
  } else {
    RaiseUnsupportedIPVersion();
  }
  port = raw.Port;
}

void TNetStackBSDBase::PeerAddressOrNone(const TNetRawAddress& peer, std::string& address,
                                         int& port) {
  if (peer.Family == NetFamilyIPv4 || peer.Family == NetFamilyIPv6) {
    AddressOf(peer, address, port);
  } else {
    address.clear();
    port = 0;
  }
}

// Must run right after the send on the same thread, since a negative result is explained by the
// platform's last error. A short count raises as well: sending 100 bytes with a result of 60 is
// not a success.
int TNetStackBSDBase::CheckDatagramSent(int result, int length) {
  if (result < 0) {
    const int code = PlatformLastError();
    if (code == NetErrorMessageSize) throw ENetPackageSizeTooBig();
    RaiseForCode(code);
  }
  if (result < length) throw ENetNotAllBytesSent();
  return result;
}

// Look-ups have their own result codes, so they are translated first; -1 is the signal that the
// cause is an operating-system error, kept separately.
void TNetStackBSDBase::RaiseLookupFailure(int lookupResult) {
  const int code = PlatformLookupCode(lookupResult);
  if (code == -1) {
    const int error = PlatformLookupSystemError();
    throw EOSError(socketlib::SystemErrorText(error), error);
  }
  RaiseForCode(code);
}

}  // namespace quenstral
