// Not on Windows: runs duk, the JavaScript engine of Debian's duktape package, as a child process.
// Threaded suite.
// The auto-config script the proxy serves, fetched over loopback (IPv4 and IPv6) and run in a
// real JavaScript engine: FindProxyForURL over a table of hosts (plain names, localhost,
// loopback in its forms, the machine's networks and their edges, public names and literals)
// with small stand-ins for the helper functions a browser gives a script. The stand-in name
// resolver records every name it is asked about: the script must never ask.

#include "proxy/NetProxyAutoConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/NetHTTPProxyServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"

namespace quenstral {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a browser gives a script, for this test only: no name is ever resolved (a name asked
// about is recorded and has no address).
const char* StandIns = R"js(
var QuenstralTestLookups = [];
function QuenstralTestIsIPv4(text) { return /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(text); }
function dnsResolve(host) {
  if (QuenstralTestIsIPv4(host) || host.indexOf(":") >= 0) return host;
  QuenstralTestLookups.push(host);
  return null;
}
function isResolvable(host) { return dnsResolve(host) != null; }
function myIpAddress() { return "127.0.0.1"; }
function isPlainHostName(host) { return host.indexOf(".") < 0; }
function dnsDomainIs(host, domain) {
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function localHostOrDomainIs(host, hostdom) {
  return host == hostdom || (host.indexOf(".") < 0 && hostdom.indexOf(host + ".") == 0);
}
function dnsDomainLevels(host) { return host.split(".").length - 1; }
function shExpMatch(text, pattern) {
  var expression = pattern.replace(/[.+^${}()|\[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".");
  return new RegExp("^" + expression + "$").test(text);
}
function isInNet(host, pattern, mask) {
  var address = QuenstralTestIsIPv4(host) ? host : dnsResolve(host);
  if (address == null || !QuenstralTestIsIPv4(address)) return false;
  function number(text) {
    var parts = text.split(".");
    return ((parseInt(parts[0], 10) * 256 + parseInt(parts[1], 10)) * 256 + parseInt(parts[2], 10)) * 256 +
           parseInt(parts[3], 10);
  }
  return ((number(address) & number(mask)) >>> 0) == ((number(pattern) & number(mask)) >>> 0);
}
)js";

// Where each host goes: true for direct, false through the proxy.
struct THostCase {
  const char* host;
  bool direct;
};

// The machine's networks the proxy is given: an IPv4 /24 and /20, an IPv4 address without a
// prefix length (itself only), a unique-local /48, link-local with a zone, a global /64 and
// /40.
const std::vector<TNetLocalNetwork> Networks = {
    {"192.168.77.5", 24, Net_IPv4},      {"172.20.5.9", 20, Net_IPv4},
    {"10.1.2.3", 0, Net_IPv4},           {"2001:db8:cc00::1", 40, Net_IPv6},
    {"fd12:3456:789a::5", 48, Net_IPv6}, {"fe80::1%eth0", 64, Net_IPv6},
    {"2001:db8:aa:bb::5", 64, Net_IPv6},
};

const THostCase Hosts[] = {
    {"intranet", true},
    {"localhost", true},
    {"LOCALHOST", true},
    {"app.localhost", true},
    {"localhost.example.com", false},
    {"127.0.0.1", true},
    {"127.0.0.5", true},
    {"127.255.255.254", true},
    {"128.0.0.1", false},
    {"126.255.255.255", false},
    {"::1", true},
    {"[::1]", true},
    {"0:0:0:0:0:0:0:1", true},
    {"::2", false},
    {"::ffff:127.0.0.1", true},
    {"::ffff:7f00:1", true},
    {"192.168.77.200", true},
    {"192.168.77.0", true},
    {"192.168.78.1", false},
    {"192.168.76.255", false},
    {"::ffff:192.168.77.9", true},
    {"172.20.0.1", true},
    {"172.20.15.255", true},
    {"172.20.16.1", false},
    {"172.19.255.255", false},
    {"10.1.2.3", true},
    {"10.1.2.4", false},
    {"fd12:3456:789a:ffff::1", true},
    {"[FD12:3456:789A::77]", true},
    {"fd12:3456:789b::1", false},
    {"fe80::abcd", true},
    {"fe80::abcd%eth0", true},
    {"fe80:0:0:1::1", false},
    {"[2001:db8:aa:bb::99]", true},
    {"2001:db8:aa:bb:1:2:192.0.2.1", true},
    {"2001:db8:aa:bc::1", false},
    {"2001:db8:ccff:ffff::1", true},
    {"2001:db8:cd00::1", false},
    {"2001:db8:cbff::1", false},
    {"www.example.com", false},
    {"printer.lan", false},
    {"192.168.77.5.example.com", false},
    {"203.0.113.9", false},
    {"198.51.100.20", false},
    {"2001:db8:ffff::1", false},
    {"[2a00:1:2::3]", false},
    {"::ffff:203.0.113.9", false},
};

// Runs the script with the stand-ins in duk over the table; the lines it prints: one per host,
// "<host> <answer>", then "lookups <names asked about>".
std::string RunScript(const std::string& duk, const std::string& script) {
  std::string harness = "var QuenstralTestHosts = [";
  for (const THostCase& c : Hosts) harness += "\"" + std::string(c.host) + "\", ";
  harness +=
      "];\n"
      "for (var i = 0; i < QuenstralTestHosts.length; i++) {\n"
      "  var host = QuenstralTestHosts[i];\n"
      "  print(host + \" \" + FindProxyForURL(\"http://\" + host + \"/index.html\", host));\n"
      "}\n"
      "print(\"lookups \" + QuenstralTestLookups.join(\",\"));\n";
  const fs::path file =
      fs::temp_directory_path() / ("proxy-auto-config-" + std::to_string(::getpid()) + ".js");
  std::ofstream(file, std::ios::binary) << StandIns << script << harness;
  const testing::TCommandResult run = testing::RunCommand({duk, file.string()}, 30s);
  fs::remove(file);
  EXPECT_TRUE(run.Ok()) << run.output;
  return run.output;
}

std::string FindDuk() {
  for (const char* path : {"/usr/bin/duk", "/usr/local/bin/duk"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

TEST(ProxyAutoConfigScriptTest, TheServedScriptSendsEachHostWhereItBelongs) {
  const std::string duk = FindDuk();
  if (duk.empty()) GTEST_SKIP() << "duk (Debian's duktape package) is not installed";
  for (const TNetIPVersion family : {Net_IPv4, Net_IPv6}) {
    const bool ipv6 = family == Net_IPv6;
    SCOPED_TRACE(ipv6 ? "over IPv6" : "over IPv4");
    testing::TProxyUnderTest proxy(
        [](TNetHTTPProxyServer& server) { server.SetLocalNetworksSource([] { return Networks; }); },
        ipv6 ? "::1" : "127.0.0.1");
    testing::TRawClient client(proxy.Port(), ipv6);
    client.Send("GET /proxy.pac HTTP/1.1\r\nHost: proxy\r\n\r\n");
    const std::string head = client.ReadHead();
    ASSERT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
    const std::string script = client.ReadAll();
    const std::string proxyAnswer = "PROXY " + std::string(ipv6 ? "[::1]:" : "127.0.0.1:") +
                                    std::to_string(proxy.Port()) + "; DIRECT";

    std::istringstream lines(RunScript(duk, script));
    std::string line;
    for (const THostCase& c : Hosts) {
      ASSERT_TRUE(std::getline(lines, line)) << "no answer for " << c.host;
      EXPECT_EQ(line, std::string(c.host) + " " + (c.direct ? "DIRECT" : proxyAnswer));
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "lookups ") << "the script asked for names to be resolved";
  }
}

}  // namespace
}  // namespace quenstral
