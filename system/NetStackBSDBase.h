#pragma once

#include "system/NetStack.h"

namespace quenstral {

// The stack operations that only combine platform operations: socket creation with the
// family of an IP version, checked byte and datagram transfer, and multicast options.
// Thread safety: as TNetStack.
class TNetStackBSDBase : public TNetStack {
 public:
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

 private:
  void SetMembership(RawSocket socket, const std::string& group, bool join);
};

}  // namespace quenstral
