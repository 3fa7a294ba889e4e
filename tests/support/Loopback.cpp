/*
 * Makes listening and connected handles on loopback and filters host names before they reach the
 * stack's resolver. Listeners bind port 0 and Connect aims at the port the system picked.
 * TConnectedPair can connect and then accept on one thread, because the system completes a
 * connection in the listen queue before anyone accepts it.
 */
#include "tests/support/Loopback.h"

#include <stdexcept>

#include "system/NetException.h"
#include "system/NetGlobal.h"

namespace quenstral::testing {

const char* LoopbackAddress(TNetIPVersion ipVersion) {
  return ipVersion == Net_IPv6 ? "::1" : "127.0.0.1";
}

std::string ResolveWithoutTheNetwork(const std::string& host, TNetIPVersion ipVersion) {
  TNetStackUser stack;
  // Digits and dots alone are an IPv4 address in one of its shorter forms ("127.1", one
  // number), which the system reads without a look-up.
  const bool numeric = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  // For IPv4, "127.1" passes as numeric and "LocalHost" by name, while "origin.test" has letters
  // and goes on to the throw.
  const bool address = ipVersion == Net_IPv6 ? !CanonicalIPv6Text(host).empty()
                                             : SameTextNoCase(host, "localhost") || numeric;
  if (!address) throw ENetSocketError(11001, "Socket Error # 11001\r\nHost not found.");
  return GlobalStack()->ResolveToAddress(host, ipVersion);
}

int UnusedLoopbackPort() {
  TNetStackUser stack;
  TNetSocketHandle probe;
  probe.SetIP(LoopbackAddress(Net_IPv4));
  probe.SetPort(0);
  probe.OpenSocket();
  probe.BindLocal();
  // Read while the socket is still bound, since 0 only asked for a free port.
  const int port = probe.Port();
  probe.ReleaseSocket();
  return port;
}

TLoopbackListener::TLoopbackListener(TNetIPVersion ipVersion, int backlog) {
  handle_.SetIPVersion(ipVersion);
  handle_.OpenSocket();
  handle_.SetIP(LoopbackAddress(ipVersion));
  handle_.SetPort(0);
  handle_.BindLocal();
  handle_.ListenWithBacklog(backlog);
}

std::unique_ptr<TNetSocketHandle> TLoopbackListener::Accept() {
  auto accepted = std::make_unique<TNetSocketHandle>();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A failed accept is tried again on the same handle, and after 100 failures the exception ends
    // the test instead of an endless loop.
    if (accepted->AcceptFrom(handle_)) return accepted;
  }
  throw std::runtime_error("the loopback listener accepted nothing");
}

std::unique_ptr<TNetSocketHandle> TLoopbackListener::Connect() {
  auto client = std::make_unique<TNetSocketHandle>();
  client->SetIPVersion(IPVersion());
  client->OpenSocket();
  client->SetPeerAddress(LoopbackAddress(IPVersion()), Port(), IPVersion());
  client->ConnectPeer();
  return client;
}

TConnectedPair::TConnectedPair(TNetIPVersion ipVersion) {
  // The listener lives only for this constructor; an accepted connection does not depend on the
  // listening socket staying open.
  TLoopbackListener listener(ipVersion);
  Client = listener.Connect();
  Server = listener.Accept();
}

TNetSocketHandle* AddLoopbackBinding(TNetSocketHandles& bindings, const std::string& address) {
  TNetSocketHandle* binding = bindings.AddBinding();
  binding->SetIP(address);
  binding->SetPort(0);
  if (address.find(':') != std::string::npos) binding->SetIPVersion(Net_IPv6);
  return binding;
}

}  // namespace quenstral::testing
