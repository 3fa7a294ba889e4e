/*
 * Pins the text that tells other devices how to reach the proxy, down to each line break. The
 * first test feeds whole sets of facts to ProxyHintText; the others take one ingredient at a time:
 * the short address form, the byte count and the choice of reachable networks. All inputs are
 * plain values, so the tests need neither a socket nor a running application, and the machine's
 * own networks have no effect on them.
 */
#include "app/ProxyHint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenstral {
namespace {

TNetLocalNetwork V4(const char* address, int prefix = 24) { return {address, prefix, Net_IPv4}; }
TNetLocalNetwork V6(const char* address, int prefix = 64) { return {address, prefix, Net_IPv6}; }

// The whole text for the kinds of machine the tip meets: addresses as typed in a proxy
// setting, the automatic configuration URL for each, and the proxy's state.
TEST(ProxyHintTest, TheTextListsEveryReachableAddressTwiceAndThenTheState) {
  // The IPv6 texts as the socket layer gives them: eight upper-case groups, no "::".
  const TNetLocalNetwork loopback4 = V4("127.0.0.1", 8);
  const TNetLocalNetwork loopback6 = V6("0:0:0:0:0:0:0:1", 128);
  const TNetLocalNetwork lan = V4("192.168.1.23");
  const TNetLocalNetwork ula = V6("FD12:3456:0:0:0:0:0:5");
  const TNetLocalNetwork link4 = V4("169.254.7.9", 16);
  const TNetLocalNetwork link6 = V6("FE80:0:0:0:A00:27FF:FE4E:66A1");
  struct Case {
    const char* name;
    // In order: the networks, the port, whether the proxy runs, the clients connected and the
    // bytes relayed.
    TProxyHintFacts facts;
    // The first case gives lan twice and ula before it, yet expects lan once and ahead of ula:
    // duplicates are dropped and IPv4 goes before IPv6.
    std::string expected;
  } cases[] = {
      {"LAN and IPv6 beside loopback and link-local, running",
       {{loopback4, loopback6, link6, ula, lan, link4, lan}, 8080, true, 2, 1234567},
       "Proxy for other devices:\n"
       "192.168.1.23:8080\n"
       "[fd12:3456::5]:8080\n"
       "Automatic configuration:\n"
       "http://192.168.1.23:8080/proxy.pac\n"
       "http://[fd12:3456::5]:8080/proxy.pac\n"
       "Running: 2 clients connected, 1.2 MB relayed since the start."},
      {"link-local only: shown, as nothing else reaches this machine",
       {{loopback4, link6, link4}, 3128, false, 0, 0},
       "Proxy for other devices:\n"
       "169.254.7.9:3128\n"
       "[fe80::a00:27ff:fe4e:66a1]:3128\n"
       "Automatic configuration:\n"
       "http://169.254.7.9:3128/proxy.pac\n"
       "http://[fe80::a00:27ff:fe4e:66a1]:3128/proxy.pac\n"
       "Stopped."},
      {"loopback only, running with one client and nothing relayed yet",
       {{loopback4, loopback6}, 8080, true, 1, 0},
       "No network that other devices can reach.\n"
       "Running: 1 client connected, 0 bytes relayed since the start."},
      {"no networks at all, stopped",
       {{}, 8080, false, 0, 0},
       "No network that other devices can reach.\nStopped."},
      {"more networks than the tip lists",
       {{V4("10.0.0.2"), V4("10.0.1.2"), V4("10.0.2.2"), V4("10.0.3.2"), V4("10.0.4.2"),
         V4("10.0.5.2")},
        80,
        false,
        0,
        0},
       "Proxy for other devices:\n"
       "10.0.0.2:80\n10.0.1.2:80\n10.0.2.2:80\n10.0.3.2:80\n"
       "(and 2 more)\n"
       "Automatic configuration:\n"
       "http://10.0.0.2:80/proxy.pac\nhttp://10.0.1.2:80/proxy.pac\n"
       "http://10.0.2.2:80/proxy.pac\nhttp://10.0.3.2:80/proxy.pac\n"
       "(and 2 more)\n"
       "Stopped."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyHintText(c.facts), c.expected) << c.name;
  }
}

// Beyond the choice of the zero run, letters become lower case and an address that is already
// short must come through unchanged. The brackets keep the port's colon apart from those of the
// address.
TEST(ProxyHintTest, IPv6AddressesTakeTheirShortFormInBrackets) {
  struct Case {
    const char* address;
    const char* expected;
  } cases[] = {
      {"2001:DB8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:8080"},     // the first of two equal runs
      {"2001:DB8:0:0:0:1:0:0", "[2001:db8::1:0:0]:8080"},       // the longest run
      {"2001:DB8:1:2:3:4:0:5", "[2001:db8:1:2:3:4:0:5]:8080"},  // one zero group stays
      {"FD00:0:0:0:0:0:0:0", "[fd00::]:8080"},
      {"2001:db8::abcd", "[2001:db8::abcd]:8080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyAddressText(V6(c.address), 8080), c.expected) << c.address;
  }
}

// The unit is chosen after rounding: 999949 is 999.949 kB and reads 999.9 kB, while 999950 would
// round to 1000.0 kB and so moves up to 1.0 MB. INT64_MAX, about 9.22 * 10^18, is the largest
// count the type can hold.
TEST(ProxyHintTest, ByteCountsReadInDecimalUnits) {
  struct Case {
    std::int64_t bytes;
    const char* expected;
  } cases[] = {
      {0, "0 bytes"},     {1, "1 byte"},          {999, "999 bytes"},
      {1000, "1.0 kB"},   {12345, "12.3 kB"},     {999949, "999.9 kB"},
      {999950, "1.0 MB"}, {4000000000, "4.0 GB"}, {INT64_MAX, "9.2 EB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ByteCountText(c.bytes), c.expected) << c.bytes;
  }
}

TEST(ProxyHintTest, MappedAndUnspecifiedAddressesCountAsWhatTheyStandFor) {
  const std::vector<TNetLocalNetwork> reachable = ReachableNetworks({
      V4("0.0.0.0", 0),
      V6("0:0:0:0:0:0:0:0", 0),
      V6("0:0:0:0:0:FFFF:7F00:1"),    // 127.0.0.1
      V6("0:0:0:0:0:FFFF:A9FE:101"),  // 169.254.1.1
      V4("not an address"),
      V4("10.1.2.3"),
  });
  // Stops the test here on a wrong count, since the next line reads element 0.
  ASSERT_EQ(reachable.size(), 1u);
  EXPECT_EQ(reachable[0].Address, "10.1.2.3");
}

}  // namespace
}  // namespace quenstral
