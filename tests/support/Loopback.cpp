#include "tests/support/Loopback.h"

#include <stdexcept>

namespace quenstral::testing {

const char* LoopbackAddress(TNetIPVersion ipVersion) {
  return ipVersion == Net_IPv6 ? "::1" : "127.0.0.1";
}

int UnusedLoopbackPort() {
  TNetStackUser stack;
  TNetSocketHandle probe;
  probe.SetIP(LoopbackAddress(Net_IPv4));
  probe.SetPort(0);
  probe.OpenSocket();
  probe.BindLocal();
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
  TLoopbackListener listener(ipVersion);
  Client = listener.Connect();
  Server = listener.Accept();
}

TNetSocketHandle* AddLoopbackBinding(TNetSocketHandles& bindings, const std::string& address) {
  TNetSocketHandle* binding = bindings.AddBinding();
  binding->SetIP(address);
  binding->SetPort(0);
  return binding;
}

}  // namespace quenstral::testing
