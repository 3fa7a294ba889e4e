#include "app/ProxyHint.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "system/NetGlobal.h"

namespace quenstral {

namespace {

// An address's kind by its text (dotted IPv4 or IPv6 as the socket layer gives it).
enum class TAddressKind { akUnusable, akLinkLocal, akReachable };

TAddressKind KindOf(const TNetLocalNetwork& network) {
  const std::string& text = network.Address;
  if (text.find(':') == std::string::npos) {
    unsigned a = 0;
    unsigned b = 0;
    if (std::sscanf(text.c_str(), "%u.%u", &a, &b) != 2) return TAddressKind::akUnusable;
    if (a == 127 || a == 0) return TAddressKind::akUnusable;
    if (a == 169 && b == 254) return TAddressKind::akLinkLocal;
    return TAddressKind::akReachable;
  }
  if (CanonicalIPv6Text(text).empty()) return TAddressKind::akUnusable;
  const IPv6Words words = IPv6TextToWords(text);
  const bool headZero =
      std::all_of(words.begin(), words.end() - 1, [](std::uint16_t w) { return w == 0; });
  // ::1 and ::
  if (headZero && words[7] <= 1) return TAddressKind::akUnusable;
  // IPv4-mapped: as the IPv4 address it stands for.
  if (std::all_of(words.begin(), words.begin() + 5, [](std::uint16_t w) { return w == 0; }) &&
      words[5] == 0xFFFF) {
    const unsigned a = words[6] >> 8;
    if (a == 127 || a == 0) return TAddressKind::akUnusable;
    if (words[6] == 0xA9FE) return TAddressKind::akLinkLocal;
    return TAddressKind::akReachable;
  }
  if ((words[0] & 0xFFC0) == 0xFE80) return TAddressKind::akLinkLocal;
  return TAddressKind::akReachable;
}

bool IsIPv6(const TNetLocalNetwork& network) {
  return network.Address.find(':') != std::string::npos;
}

}  // namespace

std::vector<TNetLocalNetwork> ReachableNetworks(const std::vector<TNetLocalNetwork>& networks) {
  std::vector<TNetLocalNetwork> reachable;
  std::vector<TNetLocalNetwork> linkLocal;
  for (const TNetLocalNetwork& network : networks) {
    const TAddressKind kind = KindOf(network);
    if (kind == TAddressKind::akUnusable) continue;
    std::vector<TNetLocalNetwork>& into = kind == TAddressKind::akReachable ? reachable : linkLocal;
    const bool seen = std::any_of(into.begin(), into.end(), [&](const TNetLocalNetwork& kept) {
      return kept.Address == network.Address;
    });
    if (!seen) into.push_back(network);
  }
  std::vector<TNetLocalNetwork>& chosen = reachable.empty() ? linkLocal : reachable;
  std::stable_partition(chosen.begin(), chosen.end(),
                        [](const TNetLocalNetwork& network) { return !IsIPv6(network); });
  return chosen;
}

std::string ProxyAddressText(const TNetLocalNetwork& network, std::int32_t port) {
  const std::string host = IsIPv6(network)
                               ? "[" + ShortIPv6Text(IPv6TextToWords(network.Address)) + "]"
                               : network.Address;
  return host + ":" + std::to_string(port);
}

std::string ByteCountText(std::int64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static constexpr const char* Units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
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
  if (!facts.Started) return text + "Stopped.";
  const std::string clients =
      facts.Clients == 1 ? "1 client" : std::to_string(facts.Clients) + " clients";
  return text + "Running: " + clients + " connected, " + ByteCountText(facts.BytesRelayed) +
         " relayed since the start.";
}

}  // namespace quenstral
