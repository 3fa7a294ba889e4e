/*
 * Builds the text of a proxy auto-config script and the HTTP answer that carries it. The local
 * address and the machine's networks are read into 16-byte addresses, so IPv4 and IPv6 share the
 * same masking and comparing. DirectNetworks turns the networks into a masked list without
 * duplicates, NetworkLists writes that list as two script arrays, and ProxyAutoConfigScript joins
 * them with the proxy's own address and the fixed ScriptBody, whose functions read these variables
 * by name. No state is kept between calls; an empty script is the sign that the address or port
 * was refused.
 */
#include "proxy/NetProxyAutoConfig.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "proxy/NetProxyAccess.h"
#include "system/NetGlobal.h"

namespace quenstral {

namespace {

using TAddress = TNetProxyAccess::TAddress;

// IPv4 lengths grow by the 96 bits of the mapped form's head.
constexpr int MappedHead = 96;

// A network in the 128-bit form, its base masked to its length.
struct TNetwork {
  TAddress Base{};
  int Length = 0;
  bool operator==(const TNetwork&) const = default;
};

// The address of a text as the socket layer writes it: a zone after "%" names an interface
// of this machine, which the script has no use for (and whose name it never carries).
std::optional<TAddress> AddressOf(std::string_view text) {
  // Without a "%" find gives npos and substr keeps the whole text; "fe80::1%12" is read as
  // "fe80::1".
  return TNetProxyAccess::ParseAddress(text.substr(0, text.find('%')));
}

// Ten zero bytes and two 0xFF bytes are the head of a mapped address; bytes 12 to 15 then hold the
// IPv4 address.
bool IsMapped(const TAddress& address) {
  return std::all_of(address.begin(), address.begin() + 10,
                     [](std::uint8_t b) { return b == 0; }) &&
         address[10] == 0xFF && address[11] == 0xFF;
}

TAddress Masked(TAddress address, int length) {
  for (std::size_t i = 0; i < address.size(); ++i, length -= 8) {
    if (length >= 8) continue;
    address[i] = static_cast<std::uint8_t>(length <= 0 ? 0 : address[i] & (0xFF << (8 - length)));
  }
  return address;
}

// Reads bytes 12 to 15 only, so the caller must already know that the address is mapped.
std::string IPv4Text(const TAddress& address) {
  return FormatText("%u.%u.%u.%u", unsigned{address[12]}, unsigned{address[13]},
                    unsigned{address[14]}, unsigned{address[15]});
}

// The higher byte comes first: 0x20 and 0x01 give 0x2001.
IPv6Words WordsOf(const TAddress& address) {
  IPv6Words words{};
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<std::uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  return words;
}

// Loopback first, then the machine's networks, each once.
std::vector<TNetwork> DirectNetworks(const std::vector<TNetLocalNetwork>& networks) {
  // Both bases are already masked to their lengths, as the duplicate search below needs.
  std::vector<TNetwork> direct = {{*AddressOf("127.0.0.0"), 8 + MappedHead},
                                  {*AddressOf("::1"), 128}};
  for (const TNetLocalNetwork& network : networks) {
    const std::optional<TAddress> address = AddressOf(network.Address);
    if (!address) continue;
    // The family is judged by the text, not by the bytes: a mapped address written with colons has
    // its prefix counted in 128 bits, so it gets neither the limit of 32 nor the added 96.
    const bool ipv4 = network.Address.find(':') == std::string::npos;
    const int limit = ipv4 ? 32 : 128;
    // A network of unknown size stands for its own address only, never for all.
    int length = network.PrefixLength > 0 ? std::min(network.PrefixLength, limit) : limit;
    if (ipv4) length += MappedHead;
    const TNetwork masked{Masked(*address, length), length};
    if (std::find(direct.begin(), direct.end(), masked) == direct.end()) direct.push_back(masked);
  }
  return direct;
}

// The script's lists of networks: IPv4 as address and mask (for isInNet), IPv6 as eight words
// and a prefix length.
std::string NetworkLists(const std::vector<TNetwork>& networks) {
  std::string ipv4;
  std::string ipv6;
  for (const TNetwork& network : networks) {
    if (network.Length >= MappedHead && IsMapped(network.Base)) {
      const int length = network.Length - MappedHead;
      // Shifting a 32-bit value by 32 is undefined in C++, so length 0 gets its mask directly.
      // Length 20 shifts by 12 and gives 0xFFFFF000, written as 255.255.240.0.
      const std::uint32_t mask = length == 0 ? 0 : 0xFFFFFFFFu << (32 - length);
      // The comma goes before each entry but the first, so the array ends without a trailing one.
      ipv4 += FormatText("%s\n  [\"%s\", \"%u.%u.%u.%u\"]", ipv4.empty() ? "" : ",",
                         IPv4Text(network.Base).c_str(), mask >> 24, (mask >> 16) & 0xFF,
                         (mask >> 8) & 0xFF, mask & 0xFF);
    } else {
      const IPv6Words w = WordsOf(network.Base);
      ipv6 += FormatText("%s\n  [[0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x], %d]",
                         ipv6.empty() ? "" : ",", unsigned{w[0]}, unsigned{w[1]}, unsigned{w[2]},
                         unsigned{w[3]}, unsigned{w[4]}, unsigned{w[5]}, unsigned{w[6]},
                         unsigned{w[7]}, network.Length);
    }
  }
  return "// Direct: loopback and this machine's networks. IPv4 as address and mask (for "
         "isInNet).\n"
         "var QuenstralNetworks4 = [" +
         ipv4 +
         "\n];\n"
         "// IPv6 as eight 16-bit words and a prefix length.\n"
         "var QuenstralNetworks6 = [" +
         ipv6 + "\n];\n";
}

// What the script does with a host, after its data. Plain ECMAScript 5: every browser's PAC
// engine runs it. An IP literal is read here rather than handed to a name function, so that
// no literal is ever taken for a name to look up.
constexpr const char* ScriptBody = R"js(
// Four numbers up to 255 of a dotted IPv4 address; null for any other text.
function QuenstralQuad(text) {
  var parts = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
  if (!parts) return null;
  var quad = [];
  for (var i = 1; i <= 4; i++) {
    var value = parseInt(parts[i], 10);
    if (value > 255) return null;
    quad.push(value);
  }
  return quad;
}

// The 16-bit words of one side of an IPv6 address's "::"; the last side may end in a dotted
// IPv4 address (two words). Null when malformed.
function QuenstralGroups(part, last) {
  var words = [];
  if (part == "") return words;
  var groups = part.split(":");
  for (var i = 0; i < groups.length; i++) {
    var group = groups[i];
    if (last && i == groups.length - 1 && group.indexOf(".") >= 0) {
      var quad = QuenstralQuad(group);
      if (!quad) return null;
      words.push(quad[0] * 256 + quad[1], quad[2] * 256 + quad[3]);
    } else if (/^[0-9a-f]{1,4}$/.test(group)) {
      words.push(parseInt(group, 16));
    } else {
      return null;
    }
  }
  return words;
}

// The eight 16-bit words of an IPv6 address (lower case, without brackets, a zone dropped);
// null for any other text.
function QuenstralWords(text) {
  var zone = text.indexOf("%");
  if (zone >= 0) text = text.substring(0, zone);
  if (text.indexOf(":") < 0) return null;
  var halves = text.split("::");
  if (halves.length > 2) return null;
  var head = QuenstralGroups(halves[0], halves.length == 1);
  var tail = halves.length == 2 ? QuenstralGroups(halves[1], true) : [];
  if (!head || !tail) return null;
  var missing = 8 - head.length - tail.length;
  if (halves.length == 2 ? missing < 1 : missing != 0) return null;
  while (missing-- > 0) head.push(0);
  return head.concat(tail);
}

function QuenstralInPrefix(words, prefix, length) {
  for (var i = 0; i < 8 && length > 0; i++, length -= 16) {
    var mask = (0xffff << (16 - (length >= 16 ? 16 : length))) & 0xffff;
    if ((words[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

function FindProxyForURL(url, host) {
  var name = String(host).toLowerCase();
  if (name.charAt(0) == "[" && name.charAt(name.length - 1) == "]") name = name.substring(1, name.length - 1);
  var quad = QuenstralQuad(name);
  var words = quad ? null : QuenstralWords(name);
  // An IPv4-mapped IPv6 address is its IPv4 address.
  if (words && words.slice(0, 6).join(",") == "0,0,0,0,0,65535") {
    quad = [words[6] >> 8, words[6] & 255, words[7] >> 8, words[7] & 255];
    words = null;
  }
  var i;
  if (quad) {
    var address = quad.join(".");
    for (i = 0; i < QuenstralNetworks4.length; i++) {
      if (isInNet(address, QuenstralNetworks4[i][0], QuenstralNetworks4[i][1])) return "DIRECT";
    }
    return QuenstralProxy;
  }
  if (words) {
    for (i = 0; i < QuenstralNetworks6.length; i++) {
      if (QuenstralInPrefix(words, QuenstralNetworks6[i][0], QuenstralNetworks6[i][1])) return "DIRECT";
    }
    return QuenstralProxy;
  }
  if (isPlainHostName(name) || /(^|\.)localhost\.?$/.test(name)) return "DIRECT";
  return QuenstralProxy;
}
)js";

}  // namespace

bool IsAutoConfigTarget(std::string_view target) {
  // With no "?" the whole target is compared; "/wpad.dat?x=1" is compared as "/wpad.dat".
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/proxy.pac" || path == "/wpad.dat";
}

std::string ProxyAutoConfigScript(std::string_view localAddress, int port,
                                  const std::vector<TNetLocalNetwork>& networks) {
  const std::optional<TAddress> address = AddressOf(localAddress);
  if (!address || port < 1 || port > 65535) return {};
  const std::string proxy =
      (IsMapped(*address) ? IPv4Text(*address) : "[" + ShortIPv6Text(WordsOf(*address)) + "]") +
      ":" + std::to_string(port);
  // The proxy text lands in a script comment and inside a quoted string. It is formatted from
  // bytes and a number, so nothing of the caller's own text can end either of them early.
  return "// Proxy auto-config of the Quenstral proxy at " + proxy +
         ".\n// Direct: plain host names, localhost, loopback and this machine's own networks; the "
         "rest\n"
         "// through the proxy (or direct while it cannot be reached).\n"
         "var QuenstralProxy = \"PROXY " +
         proxy + "; DIRECT\";\n" + NetworkLists(DirectNetworks(networks)) + ScriptBody;
}

std::string ProxyAutoConfigAnswer(std::string_view script) {
  // The length counts the bytes of the body after the blank line. An empty script still gives a
  // 200 answer, with length 0, so a caller has to test for a refused address or port before this
  // call.
  return "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
         std::to_string(script.size()) + "\r\n\r\n" + std::string(script);
}

}  // namespace quenstral
