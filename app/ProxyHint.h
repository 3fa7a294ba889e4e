#pragma once

// The window's tip: where other devices point their proxy setting, and what the proxy is
// doing now.

#include <cstdint>
#include <string>
#include <vector>

#include "system/NetStack.h"

namespace quenstral {

// The networks other devices can reach this machine on, of those it has: every address but
// loopback and unspecified ones; link-local ones (169.254/16, fe80::/10) only when there is
// nothing else. IPv4 before IPv6, each address once, otherwise in the order given.
std::vector<TNetLocalNetwork> ReachableNetworks(const std::vector<TNetLocalNetwork>& networks);

// "192.168.1.23:8080", "[fd00::1]:8080": an address as a proxy setting takes it, the IPv6 one
// in its short form.
std::string ProxyAddressText(const TNetLocalNetwork& network, std::int32_t port);

// "1 byte", "950 bytes", "12.3 kB", "4.0 GB": decimal units, one decimal place above 999 bytes.
std::string ByteCountText(std::int64_t bytes);

// What the window's tip tells.
struct TProxyHintFacts {
  // This machine's networks, all of them (ProxyHintText picks the reachable ones).
  std::vector<TNetLocalNetwork> Networks;
  std::int32_t Port = 0;
  bool Started = false;
  std::int64_t Clients = 0;
  std::int64_t BytesRelayed = 0;
};

// The tip's text, in lines: the proxy address other devices type in, and the automatic
// configuration address, for each reachable network (at most MaxHintAddresses of them, then
// how many more); then whether the proxy runs, and while it does how many clients are
// connected and how much it relayed since the start.
std::string ProxyHintText(const TProxyHintFacts& facts);

inline constexpr std::size_t MaxHintAddresses = 4;

}  // namespace quenstral
