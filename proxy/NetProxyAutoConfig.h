#pragma once

// The auto-config script the proxy serves itself, so that a browser needs only its URL.

#include <string>
#include <string_view>
#include <vector>

#include "system/NetStack.h"

namespace quenstral {

// The proxy's own auto-config file: a script a browser loads from the proxy itself (as
// "/proxy.pac" or "/wpad.dat") to learn which requests go through the proxy. Its
// FindProxyForURL(url, host) answers "DIRECT" for plain host names (no dot), localhost (and
// names under it), loopback (127/8, ::1) and this machine's own networks, and
// "PROXY <address>:<port>; DIRECT" for everything else. IP literals are matched by the script
// itself (IPv4 through isInNet, IPv6 and IPv4-mapped IPv6 by a parser of its own); a name is
// never looked up, so the script costs the browser no name resolution.
//
// Only texts this unit formats itself go into the script: addresses read into bytes and
// written out again, and numbers. Pure functions; any thread.

// Whether an origin-form request target names the file: "/proxy.pac" or "/wpad.dat", exactly
// (letter case counts), alone or followed by a query, which is ignored.
bool IsAutoConfigTarget(std::string_view target);

// The script for a client that reached the proxy at localAddress (the local end of its
// connection, as the socket layer gives it: dotted IPv4, IPv6 with or without a zone, an
// IPv4-mapped IPv6 address meaning its IPv4 address) and port, on a machine with these
// networks (a network without a prefix length stands for its own address only). Empty when the
// address cannot be read or the port is not one.
std::string ProxyAutoConfigScript(std::string_view localAddress, int port,
                                  const std::vector<TNetLocalNetwork>& networks);

// The answer that carries a script: "HTTP/1.0 200 OK", its media type and its length.
std::string ProxyAutoConfigAnswer(std::string_view script);

}  // namespace quenstral
