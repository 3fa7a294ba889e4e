#pragma once

// Conversion between the neutral address form (TNetRawAddress) and the system's socket
// address records, the same on both platforms. Only the platform units of the socket layer
// include this header: it brings in the system's socket headers.
//
// The port is stored in and read from the record as two bytes, high byte first (network
// order), so no byte-order call of the socket library is needed.

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>

#include "system/NetSocketLibrary.h"

namespace quenstral {

namespace sockaddr_detail {

inline void StorePort(std::uint16_t port, void* field) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(port >> 8),
                                 static_cast<std::uint8_t>(port & 0xFF)};
  std::memcpy(field, bytes, 2);
}

inline std::uint16_t LoadPort(const void* field) {
  std::uint8_t bytes[2];
  std::memcpy(bytes, field, 2);
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace sockaddr_detail

// Fills the record for the address (IPv6 when its family is the system's IPv6 family, else
// IPv4 with the address's family) and answers the record's length.
inline socklen_t ToSockAddr(const TNetRawAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.Family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    sockaddr_detail::StorePort(address.Port, &a->sin6_port);
    a->sin6_scope_id = address.ScopeId;
    std::memcpy(&a->sin6_addr, address.Bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&storage);
  a->sin_family = static_cast<decltype(a->sin_family)>(address.Family);
  sockaddr_detail::StorePort(address.Port, &a->sin_port);
  std::memcpy(&a->sin_addr, address.Bytes.data(), 4);
  return sizeof(sockaddr_in);
}

// The neutral form of an IPv4 or IPv6 record; for another family only the family is set.
inline TNetRawAddress FromSockAddr(const sockaddr* raw) {
  TNetRawAddress address;
  address.Family = raw->sa_family;
  if (raw->sa_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, raw, sizeof a);
    address.Port = sockaddr_detail::LoadPort(&a.sin6_port);
    address.ScopeId = a.sin6_scope_id;
    std::memcpy(address.Bytes.data(), &a.sin6_addr, 16);
  } else if (raw->sa_family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, raw, sizeof a);
    address.Port = sockaddr_detail::LoadPort(&a.sin_port);
    std::memcpy(address.Bytes.data(), &a.sin_addr, 4);
  }
  return address;
}

}  // namespace quenstral
