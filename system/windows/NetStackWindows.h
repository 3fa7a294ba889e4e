#pragma once

// The socket stack and socket list of the Windows build, over the socket library loaded at
// run time and its select sets.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "system/NetSocketSet.h"
#include "system/NetStackBSDBase.h"

namespace quenstral {

// The socket stack over the Windows socket library (NetWinSock2), reached through the
// library's function variables. Its constructor makes the library's start-up call (version
// 2.2) once per process (later stacks do not repeat it). Error codes are the library's own
// (WSAGetLastError). A connect does not block in the system: it waits in a select that a
// close from another thread ends at once, bounded by the socket's send limit as on Linux. IPv4
// names are looked up with the host-by-name and host-by-address calls, which keep their results per
// thread on Windows; IPv6 names with the address- and name-information calls of NetWship6, when
// they were found. IPv6 sockets carry IPv6 only.
// Thread safety: as TNetStack.
class TNetStackWindows : public TNetStackBSDBase {
 public:
  TNetStackWindows();
  ~TNetStackWindows() override;

  std::string NameToAddress(const std::string& hostName,
                            TNetIPVersion ipVersion = Net_IPv4) override;
  std::string FetchLocalHostName() override;
  void FillLocalAddresses() override;
  // The networks of the system's adapters. A failed listing answers the last list read; a
  // listing that fails before any list was read raises ENetException saying so.
  std::vector<TNetLocalNetwork> LocalNetworks() override;
  // The adapter listing: the system's call with the buffer and its size (in and out), as
  // the IP helper library has it. A test replaces it to make the listing fail.
  using AdapterListing = std::function<unsigned long(void* buffer, unsigned long* size)>;
  void SetAdapterListing(AdapterListing listing);
  RawSocket AcceptPeer(RawSocket listening, std::string& peerAddress, int& peerPort,
                       TNetIPVersion ipVersion = Net_IPv4) override;
  void BindSocket(RawSocket socket, const std::string& address, int port,
                  TNetIPVersion ipVersion = Net_IPv4) override;
  void ConnectToAddress(RawSocket socket, const std::string& address, int port,
                        TNetIPVersion ipVersion = Net_IPv4) override;
  int ControlSocket(RawSocket socket, std::uint32_t command, std::uint32_t& argument) override;
  void PeerAddressOf(RawSocket socket, std::string& address, int& port) override;
  void LocalAddressOf(RawSocket socket, std::string& address, int& port) override;
  std::string AddressToName(const std::string& address,
                            TNetIPVersion ipVersion = Net_IPv4) override;
  std::uint16_t HostToNetwork16(std::uint16_t value) override;
  std::uint32_t HostToNetwork32(std::uint32_t value) override;
  void ListenSocket(RawSocket socket, int backlog) override;
  std::uint16_t NetworkToHost16(std::uint16_t value) override;
  std::uint32_t NetworkToHost32(std::uint32_t value) override;
  int ReceiveDatagramInfo(RawSocket socket, TBytes& buffer, TNetPacketInfo& info,
                          TNetIPVersion ipVersion = Net_IPv4) override;
  bool IPv6Supported() override;
  int PlatformClose(RawSocket socket) override;
  int PlatformReceive(RawSocket socket, void* buffer, int length, int flags) override;
  int PlatformSend(RawSocket socket, const void* buffer, int length, int flags) override;
  int PlatformShutdown(RawSocket socket, int how) override;
  int WakeCallsBeforeReset(RawSocket socket) override;
  void SetRawOption(RawSocket socket, int level, int optionName, const void* value,
                    int length) override;
  int PlatformReceiveFrom(RawSocket socket, void* buffer, int length, int flags,
                          std::string& address, int& port, TNetIPVersion ipVersion) override;
  int PlatformSendTo(RawSocket socket, const void* buffer, int length, int flags,
                     const std::string& address, int port, TNetIPVersion ipVersion) override;
  RawSocket PlatformSocket(int family, int socketType, int protocol, bool overlapped) override;
  int PlatformLastError() override;
  void PlatformGetOption(RawSocket socket, int level, int optionName, void* buffer,
                         int& length) override;
  void SetBlockingMode(RawSocket socket, bool blocking) override;

 protected:
  int PlatformRouteSource(const TNetRawAddress& destination, TNetRawAddress& source) override;
  int PlatformServicePort(const std::string& serviceName) override;
  bool PlatformServiceNames(int port, std::vector<std::string>& names) override;
  int PlatformLookupCode(int lookupResult) override;
  int PlatformLookupSystemError() override;

 private:
  // The first IPv6 address of a name (canonical name asked for when wanted); raises.
  TNetRawAddress FirstIPv6Address(const std::string& hostName, bool canonicalName);

  std::mutex networks_lock_;
  AdapterListing adapter_listing_;  // none: the system's
  std::vector<TNetLocalNetwork> last_networks_;
  bool networks_read_ = false;
};

// A socket list in the layout of the system's select sets: a 32-bit count, then 64 slots
// (the layout is checked against the system's in the .cpp).
// Thread safety: as TNetSocketList; waits select on copies made on the waiting thread's stack.
class TNetSocketListWindows : public TNetSocketSetList<TNetSocketListWindows, std::uintptr_t> {
 public:
  // The library's set-membership test.
  bool ContainsSocket(RawSocket socket) override;
  bool WaitReadable(int timeout) override;
  bool WaitReadableList(std::unique_ptr<TNetSocketList>& result, int timeout) override;

  static bool WaitForSetsWindows(TNetSocketList* readList, TNetSocketList* writeList,
                                 TNetSocketList* errorList, int timeout);

  // One select over up to three sets (absent sets pass none); each set afterwards holds only
  // its ready sockets. TimeoutInfinite waits without limit. Failures raise through the stack.
  static bool SelectOnSets(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet,
                           int timeout);
};

std::unique_ptr<TNetStack> MakeWindowsStack();
std::unique_ptr<TNetSocketList> MakeWindowsSocketList();

}  // namespace quenstral
