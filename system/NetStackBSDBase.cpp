#include "system/NetStackBSDBase.h"

#include <cstring>

#include "runtime/Exception.h"

namespace quenstral {

RawSocket TNetStackBSDBase::NewSocket(int socketType, int protocol, TNetIPVersion ipVersion,
                                      bool overlapped) {
  if (ipVersion != Net_IPv4 && ipVersion != Net_IPv6) RaiseUnsupportedIPVersion();
  return CheckSocketResult(PlatformSocket(FamilyOf(ipVersion), socketType, protocol, overlapped));
}

int TNetStackBSDBase::ReceiveBytes(RawSocket socket, TBytes& buffer) {
  if (buffer.empty()) throw ERangeError("Range check error: empty receive buffer");
  return CheckSocketResult(
      PlatformReceive(socket, buffer.data(), static_cast<int>(buffer.size()), 0));
}

int TNetStackBSDBase::SendBytes(RawSocket socket, const TBytes& buffer, int offset, int size) {
  const int length = static_cast<int>(buffer.size());
  if (offset < 0 || offset >= length) {
    throw ERangeError("Range check error: offset " + std::to_string(offset) + " outside " +
                      std::to_string(length) + " bytes");
  }
  if (size == -1) size = length - offset;
  if (size < 0 || size > length - offset) {
    throw ERangeError("Range check error: size " + std::to_string(size) + " outside " +
                      std::to_string(length - offset) + " bytes");
  }
  return PlatformSend(socket, buffer.data() + offset, size, 0);
}

int TNetStackBSDBase::ReceiveDatagram(RawSocket socket, TBytes& buffer, std::string& address,
                                      int& port, TNetIPVersion ipVersion) {
  if (buffer.empty()) throw ERangeError("Range check error: empty receive buffer");
  return CheckSocketResult(PlatformReceiveFrom(socket, buffer.data(),
                                               static_cast<int>(buffer.size()), 0, address, port,
                                               ipVersion));
}

int TNetStackBSDBase::SendDatagram(RawSocket socket, const TBytes& buffer,
                                   const std::string& address, int port, TNetIPVersion ipVersion) {
  PlatformSendTo(socket, buffer.data(), static_cast<int>(buffer.size()), 0, address, port,
                 ipVersion);
  return static_cast<int>(buffer.size());
}

void TNetStackBSDBase::SetMulticastHops(RawSocket socket, int hops, TNetIPVersion ipVersion) {
  std::int32_t value = hops;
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

}  // namespace quenstral
