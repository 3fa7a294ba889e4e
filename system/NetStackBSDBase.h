#pragma once

// The part of the socket stack that both platforms share: operations made only of platform
// calls, so that each platform's stack supplies the system calls alone.

#include <memory>
#include <string>
#include <vector>

#include "system/NetStack.h"

namespace quenstral {

// The stack operations that only combine platform operations: socket creation with the
// family of an IP version, checked byte and datagram transfer, multicast and integer options,
// the local address list, 64-bit byte order, checksums, service names, and the address and
// error forms both platforms' stacks share. The platform's stack supplies the system calls,
// among them the few small Platform* look-ups declared below.
// Thread safety: as TNetStack.
class TNetStackBSDBase : public TNetStack {
 public:
  std::string FirstLocalAddress() override;
  TStringList* LocalAddressList() override;
  void ShutdownAndClose(RawSocket socket) override;
  std::uint64_t HostToNetwork64(std::uint64_t value) override;
  std::uint64_t NetworkToHost64(std::uint64_t value) override;
  std::int32_t GetIntOption(RawSocket socket, int level, int optionName) override;
  void SetIntOption(RawSocket socket, int level, int optionName, std::int32_t value) override;
  void StoreChecksum(const std::string& destination, TNetIPVersion ipVersion, TBytes& packet,
                     int offset) override;
  bool IPVersionUsable(TNetIPVersion ipVersion) override;
  int ServicePortOf(const std::string& serviceName) override;
  std::unique_ptr<TStringList> ServiceNamesOf(int port) override;
  std::string SocketErrorText(int code) override;
  bool IsWouldBlock(int result) override;
  RawSocket NewSocket(int socketType, int protocol, TNetIPVersion ipVersion = Net_IPv4,
                      bool overlapped = false) override;
  // The array must not be empty (ERangeError); 0 means the peer has closed.
  int ReceiveBytes(RawSocket socket, TBytes& buffer) override;
  // The offset must lie inside the array (ERangeError otherwise, also for an empty array).
  int SendBytes(RawSocket socket, const TBytes& buffer, int offset = 0, int size = -1) override;
  int ReceiveDatagram(RawSocket socket, TBytes& buffer, std::string& address, int& port,
                      TNetIPVersion ipVersion = Net_IPv4) override;
  int SendDatagram(RawSocket socket, const TBytes& buffer, const std::string& address, int port,
                   TNetIPVersion ipVersion = Net_IPv4) override;
  void SetMulticastHops(RawSocket socket, int hops, TNetIPVersion ipVersion) override;
  void SetMulticastLoopback(RawSocket socket, bool loopback, TNetIPVersion ipVersion) override;
  void LeaveMulticastGroup(RawSocket socket, const std::string& group,
                           TNetIPVersion ipVersion) override;
  void JoinMulticastGroup(RawSocket socket, const std::string& group,
                          TNetIPVersion ipVersion) override;

 protected:
  // The neutral address for a text address and port; an empty text is the wildcard address
  // when emptyMeansAny. Raises for a port outside 0..65535 or an unknown IP version.
  TNetRawAddress MakeAddress(const std::string& address, int port, TNetIPVersion ipVersion,
                             bool emptyMeansAny);
  // The text and port of an IPv4 or IPv6 address; raises for another family.
  void AddressOf(const TNetRawAddress& raw, std::string& address, int& port);
  // As AddressOf for an accepted peer, whose address may be of another family: then "" and 0.
  void PeerAddressOrNone(const TNetRawAddress& peer, std::string& address, int& port);
  // The result of a datagram send of length bytes: raises on failure (ENetPackageSizeTooBig
  // for a datagram too large) and when not all was sent.
  int CheckDatagramSent(int result, int length);
  // Raises the socket error for a failed address-information look-up, or the operating
  // system's error where the look-up answers that.
  [[noreturn]] void RaiseLookupFailure(int lookupResult);

  // The platform's parts of the operations above.
  // The local address the system would use to reach the destination; 0, or -1 on failure
  // with the socket error left for PlatformLastError.
  virtual int PlatformRouteSource(const TNetRawAddress& destination, TNetRawAddress& source) = 0;
  // The port of a named service, or -1 when the system knows no such service.
  virtual int PlatformServicePort(const std::string& serviceName) = 0;
  // The name and aliases of the service on a port; false when the system knows none.
  virtual bool PlatformServiceNames(int port, std::vector<std::string>& names) = 0;
  // The socket error code for a failed look-up's result; -1 when the look-up failed with an
  // operating-system error, which PlatformLookupSystemError then gives.
  virtual int PlatformLookupCode(int lookupResult) = 0;
  virtual int PlatformLookupSystemError() = 0;

 private:
  void SetMembership(RawSocket socket, const std::string& group, bool join);
};

}  // namespace quenstral
