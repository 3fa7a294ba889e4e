#pragma once

// The proxy's access rules: which clients it serves, and which targets they may reach.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "system/NetStack.h"

namespace quenstral {

// Who may use the proxy, and where it may lead them. Addresses are texts as the socket layer
// gives them (dotted IPv4, IPv6 in any form it reads); an IPv4 address counts the same in its
// IPv4-mapped IPv6 form.
//  - A client is served when its address is loopback (127/8, ::1), private (10/8, 172.16/12,
//    192.168/16, fc00::/7), shared (100.64/10), link-local (169.254/16, fe80::/10), or on the
//    network of one of this machine's interfaces (so a home network with global IPv6
//    addresses is served too). Everyone else could only be a stranger using the proxy as an
//    open relay.
//  - A client that is not on loopback may not reach this machine itself: no loopback or
//    unspecified (0/8, ::) target, and no address of one of its interfaces. Services that
//    listen on loopback only are meant for this machine's own programs.
// An address that cannot be read is refused.
//
// Thread safety: decisions may be made from any thread while another replaces the list of
// the machine's networks.
class TNetProxyAccess {
 public:
  TNetProxyAccess();

  // The addresses of this machine's interfaces with their prefix lengths.
  void SetLocalNetworks(const std::vector<TNetLocalNetwork>& networks);

  bool IsLoopbackClient(std::string_view client) const;
  bool ClientAllowed(std::string_view client) const;
  // Whether the client may be led to the target address (an address, not a name: the one the
  // connect will go to).
  bool TargetAllowed(std::string_view client, std::string_view target) const;
  // Whether an address reaches this machine: loopback, unspecified, or one of its interfaces'
  // addresses. An address that cannot be read does not.
  bool IsThisMachine(std::string_view address) const;

  // An address in 16 bytes; IPv4 in its mapped form.
  using TAddress = std::array<std::uint8_t, 16>;
  // Dotted IPv4 (exactly four decimal numbers) or IPv6 in any form the socket layer reads;
  // nothing for any other text.
  static std::optional<TAddress> ParseAddress(std::string_view text);

  // How far from this machine an address of one of its interfaces is reached: not at all
  // (loopback, unspecified, or a text that cannot be read), on the link only (169.254/16,
  // fe80::/10), or across its network.
  enum class TReach { rNone, rLink, rNetwork };
  static TReach ReachOf(std::string_view address);

 private:
  struct TPrefix {
    TAddress base{};
    int length = 0;
  };
  using TPrefixes = std::vector<TPrefix>;

  enum class TRangeKind { rkLoopback, rkUnspecified, rkLinkLocal, rkLocalClients };

  static bool InRanges(const TAddress& address, TRangeKind kind);
  static bool InPrefix(const TAddress& address, const TPrefix& prefix);
  static bool InAny(const TAddress& address, const TPrefixes& prefixes);
  std::shared_ptr<const TPrefixes> Networks() const;

  mutable std::mutex lock_;
  // The machine's interface addresses, each with its network's prefix length.
  std::shared_ptr<const TPrefixes> networks_;
};

}  // namespace quenstral
