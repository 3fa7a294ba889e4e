// Who may use the proxy and where it may lead them, decided on addresses alone against a fixed
// set of this machine's networks.

#include "proxy/NetProxyAccess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenstral {
namespace {

// A machine on a home network (with global IPv6), on a company network, with a public address
// of its own, and an interface whose mask is unknown.
void SetMachineNetworks(TNetProxyAccess& access) {
  access.SetLocalNetworks({
      {"127.0.0.1", 8, Net_IPv4},
      {"::1", 128, Net_IPv6},
      {"192.168.1.20", 24, Net_IPv4},
      {"2001:DB8:1:0:0:0:0:20", 64, Net_IPv6},
      {"FE80:0:0:0:0:0:0:1", 64, Net_IPv6},
      {"10.1.2.3", 8, Net_IPv4},
      {"203.0.113.9", 24, Net_IPv4},
      {"198.18.0.1", 0, Net_IPv4},
  });
}

TEST(ProxyAccess, ClientsFromLoopbackAndLocalNetworksAreServedAndNoOneElse) {
  TNetProxyAccess access;
  SetMachineNetworks(access);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"127.200.1.1", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"10.200.3.4", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.168.77.1", true},
      {"192.169.0.1", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"169.254.3.4", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"fd12:3456::5", true},
      {"FC00:0:0:0:0:0:0:1", true},
      {"fe80::abcd", true},
      {"fec0::1", false},
      {"2001:db8:1::99", true},  // on the network of an interface
      {"2001:db8:2::1", false},
      {"203.0.113.77", true},  // on the network of the public interface
      {"203.0.114.1", false},
      {"198.18.0.2", false},  // an interface of unknown size stands for itself only
      {"8.8.8.8", false},
      {"2606:4700::1111", false},
      {"", false},
      {"not an address", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"1.2.3.-4", false},
  };
  for (const auto& [client, allowed] : cases) {
    EXPECT_EQ(access.ClientAllowed(client), allowed) << client;
  }
}

TEST(ProxyAccess, ClientsBeyondLoopbackCannotReachThisMachineItself) {
  TNetProxyAccess access;
  SetMachineNetworks(access);
  struct TargetCase {
    std::string client;
    std::string target;
    bool allowed;
  };
  const std::vector<TargetCase> cases = {
      // Loopback clients keep every target.
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "192.168.1.20", true},
      {"127.0.0.1", "0.0.0.0", true},
      {"::ffff:127.0.0.1", "::1", true},
      // Others reach other hosts, their own network included, but nothing of this machine.
      {"10.9.9.9", "93.184.216.34", true},
      {"10.9.9.9", "192.168.1.21", true},
      {"192.168.1.50", "2001:db8:1::21", true},
      {"10.9.9.9", "127.0.0.1", false},
      {"10.9.9.9", "127.200.0.1", false},
      {"10.9.9.9", "::1", false},
      {"10.9.9.9", "::ffff:127.0.0.1", false},
      {"fe80::2", "0.0.0.0", false},
      {"10.9.9.9", "0.1.2.3", false},
      {"10.9.9.9", "::", false},
      {"10.9.9.9", "192.168.1.20", false},
      {"10.9.9.9", "::ffff:192.168.1.20", false},
      {"10.9.9.9", "10.1.2.3", false},
      {"10.9.9.9", "203.0.113.9", false},
      {"10.9.9.9", "198.18.0.1", false},
      {"10.9.9.9", "2001:db8:1::20", false},
      {"10.9.9.9", "2001:DB8:1:0:0:0:0:20", false},
      {"10.9.9.9", "fe80::1", false},
      {"10.9.9.9", "localhost", false},  // a name is no address: never checked, never allowed
      {"10.9.9.9", "", false},
  };
  for (const TargetCase& c : cases) {
    EXPECT_EQ(access.TargetAllowed(c.client, c.target), c.allowed)
        << c.client << " -> " << c.target;
  }
}

TEST(ProxyAccess, ANewListOfNetworksTakesEffect) {
  TNetProxyAccess access;
  EXPECT_FALSE(access.ClientAllowed("203.0.113.77"));
  EXPECT_TRUE(access.TargetAllowed("10.0.0.2", "10.0.0.1"));
  access.SetLocalNetworks({{"203.0.113.9", 24, Net_IPv4}, {"10.0.0.1", 24, Net_IPv4}});
  EXPECT_TRUE(access.ClientAllowed("203.0.113.77"));
  EXPECT_FALSE(access.TargetAllowed("10.0.0.2", "10.0.0.1"));
}

}  // namespace
}  // namespace quenstral
