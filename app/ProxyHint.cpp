/*
 * Builds the text of the window's tip from a snapshot of facts the caller has gathered.
 * ProxyHintText has ReachableNetworks choose and order the addresses, writes each through
 * ProxyAddressText, and ends with the proxy's state, using ByteCountText for the amount relayed.
 * The functions depend on their arguments alone and keep nothing between calls.
 */
#include "app/ProxyHint.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "proxy/NetProxyAccess.h"
#include "system/NetGlobal.h"

namespace quenstral {

namespace {

// A colon is found in every IPv6 text and in no dotted IPv4 one.
bool IsIPv6(const TNetLocalNetwork& network) {
  return network.Address.find(':') != std::string::npos;
}

}  // namespace

std::vector<TNetLocalNetwork> ReachableNetworks(const std::vector<TNetLocalNetwork>& networks) {
  std::vector<TNetLocalNetwork> reachable;
  std::vector<TNetLocalNetwork> linkLocal;
  for (const TNetLocalNetwork& network : networks) {
    const TNetProxyAccess::TReach reach = TNetProxyAccess::ReachOf(network.Address);
    if (reach == TNetProxyAccess::TReach::rNone) continue;
    std::vector<TNetLocalNetwork>& into =
        reach == TNetProxyAccess::TReach::rNetwork ? reachable : linkLocal;
    // Duplicates are judged by the address text alone; the first entry with it is kept.
    const bool seen = std::any_of(into.begin(), into.end(), [&](const TNetLocalNetwork& kept) {
      return kept.Address == network.Address;
    });
    if (!seen) into.push_back(network);
  }
  std::vector<TNetLocalNetwork>& chosen = reachable.empty() ? linkLocal : reachable;
  // A stable partition, since a plain one could shuffle the addresses within each family.
  std::stable_partition(chosen.begin(), chosen.end(),
                        [](const TNetLocalNetwork& network) { return !IsIPv6(network); });
  return chosen;
}

std::string ProxyAddressText(const TNetLocalNetwork& network, std::int32_t port) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  const std::string host = IsIPv6(network)
                               ? "[" + ShortIPv6Text(IPv6TextToWords(network.Address)) + "]"
                               : network.Address;
  return host + ":" + std::to_string(port);
}

std::string ByteCountText(std::int64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static constexpr const char* Units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  // Starts in kB, the first unit: 12345 bytes become 12.345 and read "12.3 kB". The largest 64-bit
  // count is about 9.2 EB, so the table does not run out.
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  // Rounded to one decimal as shown: 999.96 kB reads "1.0 MB", not "1000.0 kB".
  while (value >= 999.95 && unit + 1 < std::size(Units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, Units[unit]);
  return text;
}

std::string ProxyHintText(const TProxyHintFacts& facts) {
  const std::vector<TNetLocalNetwork> reachable = ReachableNetworks(facts.Networks);
  const std::size_t shown = std::min(reachable.size(), MaxHintAddresses);
  // Used after both lists, which are cut at the same place: six networks with four shown give
  // "(and 2 more)".
  const std::string more = reachable.size() > shown
                               ? "(and " + std::to_string(reachable.size() - shown) + " more)\n"
                               : "";
  std::string text;
  if (reachable.empty()) {
    text = "No network that other devices can reach.\n";
  } else {
    text = "Proxy for other devices:\n";
    for (std::size_t i = 0; i < shown; ++i)
      text += ProxyAddressText(reachable[i], facts.Port) + "\n";
    text += more + "Automatic configuration:\n";
    for (std::size_t i = 0; i < shown; ++i) {
      text += "http://" + ProxyAddressText(reachable[i], facts.Port) + "/proxy.pac\n";
    }
    text += more;
  }
  // A stopped proxy gets no counts, whatever the facts hold.
  if (!facts.Started) return text + "Stopped.";
  const std::string clients =
      facts.Clients == 1 ? "1 client" : std::to_string(facts.Clients) + " clients";
  return text + "Running: " + clients + " connected, " + ByteCountText(facts.BytesRelayed) +
         " relayed since the start.";
}

}  // namespace quenstral
