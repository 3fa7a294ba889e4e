/*
 * Decides by numeric address which clients may use the proxy and which targets they may reach.
 * Each address text becomes 16 bytes, IPv4 in its IPv6-mapped form, so one prefix comparison
 * serves both families. The fixed ranges are constants built on first use, while SetLocalNetworks
 * replaces the machine's own networks as a whole. Readers hold the lock only to copy the shared
 * pointer and then work on a list that no longer changes.
 */
#include "proxy/NetProxyAccess.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string>

#include "system/NetGlobal.h"

namespace quenstral {

namespace {

// Lengths of IPv4 prefixes grow by the 96 bits of the mapped form's head.
constexpr int MappedHead = 96;

}  // namespace

// Starts with an empty list, not a null pointer, because readers dereference what Networks()
// returns without a check.
TNetProxyAccess::TNetProxyAccess() : networks_(std::make_shared<const TPrefixes>()) {}

std::optional<TNetProxyAccess::TAddress> TNetProxyAccess::ParseAddress(std::string_view text) {
  TAddress address{};
  // Dotted IPv4: exactly four decimal numbers up to 255.
  if (text.find(':') == std::string_view::npos) {
    address[10] = 0xFF;
    address[11] = 0xFF;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
      if (part > 0) {
        if (at >= text.size() || text[at] != '.') return std::nullopt;
        ++at;
      }
      // The last number has no dot after it, so npos is cut down to the end of the text.
      const std::size_t end = std::min(text.find('.', at), text.size());
      // Three digits at most also keep the value far from overflow.
      if (end == at || end - at > 3) return std::nullopt;
      unsigned value = 0;
      const auto [stop, error] = std::from_chars(text.data() + at, text.data() + end, value);
      if (error != std::errc() || stop != text.data() + end || value > 255) return std::nullopt;
      address[static_cast<std::size_t>(12 + part)] = static_cast<std::uint8_t>(value);
      at = end;
    }
    // Refuses a fifth part: "1.2.3.4.5" stops at the dot after the 4.
    if (at != text.size()) return std::nullopt;
    return address;
  }
  if (CanonicalIPv6Text(text).empty()) return std::nullopt;
  const IPv6Words words = IPv6TextToWords(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // High byte first, so that prefix bits count from the front of the array.
    address[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    address[2 * i + 1] = static_cast<std::uint8_t>(words[i] & 0xFF);
  }
  return address;
}

bool TNetProxyAccess::InPrefix(const TAddress& address, const TPrefix& prefix) {
  int bits = prefix.length;
  for (std::size_t i = 0; i < address.size() && bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if ((address[i] & mask) != (prefix.base[i] & mask)) return false;
  }
  return true;
}

bool TNetProxyAccess::InAny(const TAddress& address, const TPrefixes& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const TPrefix& prefix) { return InPrefix(address, prefix); });
}

void TNetProxyAccess::SetLocalNetworks(const std::vector<TNetLocalNetwork>& networks) {
  auto prefixes = std::make_shared<TPrefixes>();
  for (const TNetLocalNetwork& network : networks) {
    const std::optional<TAddress> address = ParseAddress(network.Address);
    if (!address) continue;
    const bool mapped = network.Address.find(':') == std::string::npos;
    const int limit = mapped ? 32 : 128;
    // A network of unknown size (no mask) stands for its own address only, never for all.
    const int length = network.PrefixLength > 0 ? std::min(network.PrefixLength, limit) : limit;
    // The address is stored with its host bits, which IsThisMachine needs. An IPv4 /24 is stored
    // as 120.
    prefixes->push_back({*address, mapped ? length + MappedHead : length});
  }
  std::lock_guard guard(lock_);
  // A reader still holding the former list keeps it alive until done.
  networks_ = std::move(prefixes);
}

std::shared_ptr<const TNetProxyAccess::TPrefixes> TNetProxyAccess::Networks() const {
  std::lock_guard guard(lock_);
  return networks_;
}

bool TNetProxyAccess::InRanges(const TAddress& address, TRangeKind kind) {
  // Written as texts, read once.
  struct TRangeText {
    const char* address;
    int length;  // in the 128-bit form
  };
  static const auto build = [](std::initializer_list<TRangeText> texts) {
    TPrefixes prefixes;
    // The parse result is dereferenced unchecked, so every text in the tables below must be a
    // valid address. IPv4 lengths need MappedHead: a bare 8 would compare only the leading zero
    // byte that all mapped addresses share.
    for (const TRangeText& text : texts)
      prefixes.push_back({*ParseAddress(text.address), text.length});
    return prefixes;
  };
  static const TPrefixes loopback = build({{"127.0.0.0", 8 + MappedHead}, {"::1", 128}});
  static const TPrefixes unspecified = build({{"0.0.0.0", 8 + MappedHead}, {"::", 128}});
  static const TPrefixes linkLocal = build({{"169.254.0.0", 16 + MappedHead}, {"fe80::", 10}});
  // Private, shared and (below) link-local.
  static const TPrefixes localClients = build({
      {"10.0.0.0", 8 + MappedHead},
      {"172.16.0.0", 12 + MappedHead},
      {"192.168.0.0", 16 + MappedHead},
      {"100.64.0.0", 10 + MappedHead},
      {"fc00::", 7},
  });
  switch (kind) {
    case TRangeKind::rkLoopback:
      return InAny(address, loopback);
    case TRangeKind::rkUnspecified:
      return InAny(address, unspecified);
    case TRangeKind::rkLinkLocal:
      return InAny(address, linkLocal);
    case TRangeKind::rkLocalClients:
      return InAny(address, localClients) || InAny(address, linkLocal);
  }
  return false;
}

TNetProxyAccess::TReach TNetProxyAccess::ReachOf(std::string_view text) {
  const std::optional<TAddress> address = ParseAddress(text);
  if (!address || InRanges(*address, TRangeKind::rkLoopback) ||
      InRanges(*address, TRangeKind::rkUnspecified)) {
    return TReach::rNone;
  }
  return InRanges(*address, TRangeKind::rkLinkLocal) ? TReach::rLink : TReach::rNetwork;
}

bool TNetProxyAccess::IsLoopbackClient(std::string_view client) const {
  const std::optional<TAddress> address = ParseAddress(client);
  return address && InRanges(*address, TRangeKind::rkLoopback);
}

bool TNetProxyAccess::ClientAllowed(std::string_view client) const {
  const std::optional<TAddress> address = ParseAddress(client);
  if (!address) return false;
  return InRanges(*address, TRangeKind::rkLoopback) ||
         InRanges(*address, TRangeKind::rkLocalClients) || InAny(*address, *Networks());
}

bool TNetProxyAccess::TargetAllowed(std::string_view client, std::string_view target) const {
  // A loopback client passes before the target is looked at; for others, a target that is not a
  // numeric address is refused.
  if (IsLoopbackClient(client)) return true;
  return ParseAddress(target) && !IsThisMachine(target);
}

bool TNetProxyAccess::IsThisMachine(std::string_view text) const {
  const std::optional<TAddress> address = ParseAddress(text);
  if (!address) return false;
  if (InRanges(*address, TRangeKind::rkLoopback) || InRanges(*address, TRangeKind::rkUnspecified))
    return true;
  const std::shared_ptr<const TPrefixes> own = Networks();
  return std::any_of(own->begin(), own->end(),
                     [&](const TPrefix& network) { return network.base == *address; });
}

}  // namespace quenstral
