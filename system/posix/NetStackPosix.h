#pragma once

// The socket stack and socket list of the Linux build, over the system's sockets and poll().

#include <cstddef>
#include <memory>

#include "system/NetSocketSet.h"
#include "system/NetStackBSDBase.h"

namespace quenstral {

// The socket stack over the system's sockets. Its constructor makes the socket library's
// start-up call once per process (later stacks do not repeat it). Name look-ups use the
// reentrant address- and name-information calls for both IP versions, since many workers
// resolve at once.
// Thread safety: as TNetStack.
class TNetStackPosix : public TNetStackBSDBase {
 public:
  TNetStackPosix();
  ~TNetStackPosix() override;

  std::string NameToAddress(const std::string& hostName,
                            TNetIPVersion ipVersion = Net_IPv4) override;
  std::string FetchLocalHostName() override;
  void FillLocalAddresses() override;
  std::vector<TNetLocalNetwork> LocalNetworks() override;
  RawSocket AcceptPeer(RawSocket listening, std::string& peerAddress, int& peerPort,
                       TNetIPVersion ipVersion = Net_IPv4) override;
  void BindSocket(RawSocket socket, const std::string& address, int port,
                  TNetIPVersion ipVersion = Net_IPv4) override;
  void ConnectToAddress(RawSocket socket, const std::string& address, int port,
                        TNetIPVersion ipVersion = Net_IPv4) override;
  // The one command understood is the read-count request (FIONREAD, 0x541B).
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
  int OpenRelayPipe(int (&ends)[2], int capacity) override;
  void CloseRelayPipe(const int (&ends)[2]) override;
  int PlatformSpliceIn(RawSocket socket, int pipeWrite, int length) override;
  int PlatformSpliceOut(int pipeRead, RawSocket socket, int length) override;

 protected:
  int PlatformRouteSource(const TNetRawAddress& destination, TNetRawAddress& source) override;
  int PlatformServicePort(const std::string& serviceName) override;
  bool PlatformServiceNames(int port, std::vector<std::string>& names) override;
  int PlatformLookupCode(int lookupResult) override;
  int PlatformLookupSystemError() override;
};

// A socket list over poll(): a count and 64 slots.
// Thread safety: as TNetSocketList; waits poll a copy made on the waiting thread's stack.
class TNetSocketListPosix : public TNetSocketSetList<TNetSocketListPosix, RawSocket> {
 public:
  bool WaitReadable(int timeout) override;
  bool WaitReadableList(std::unique_ptr<TNetSocketList>& result, int timeout) override;

  static bool WaitForSetsPosix(TNetSocketList* readList, TNetSocketList* writeList,
                               TNetSocketList* errorList, int timeout);

 private:
  // One wait over up to three sets; each set afterwards holds only its ready sockets.
  static bool PollOnSets(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet, int timeout);
  // The same with room on the stack for Room sockets in all.
  template <std::size_t Room>
  [[gnu::noinline]] static bool PollOnSetsWithRoom(SocketSet* readSet, SocketSet* writeSet,
                                                   SocketSet* errorSet, int timeout);
};

std::unique_ptr<TNetStack> MakePosixStack();
std::unique_ptr<TNetSocketList> MakePosixSocketList();

}  // namespace quenstral
