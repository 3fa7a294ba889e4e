#pragma once

// Listening and connected handles of the program's own socket layer on loopback, and a
// resolver that never asks the network, for the suites.

#include <memory>
#include <string>

#include "system/NetGlobal.h"
#include "system/NetSocketHandle.h"
#include "system/NetStack.h"

namespace quenstral::testing {

// A listening socket of the program's own socket layer (TNetSocketHandle) on a loopback
// address and a port the system chooses, for the suites that test the handles themselves;
// raw traffic goes through TRawListener and TRawClient (RawSocket.h). Holds a stack usage
// reference for its lifetime.
class TLoopbackListener {
 public:
  explicit TLoopbackListener(TNetIPVersion ipVersion = Net_IPv4, int backlog = 15);

  int Port() const { return handle_.Port(); }
  const std::string& Address() const { return handle_.IP(); }
  TNetIPVersion IPVersion() const { return handle_.IPVersion(); }
  TNetSocketHandle& Handle() { return handle_; }
  // Accepts one connection (blocks until a client connects).
  std::unique_ptr<TNetSocketHandle> Accept();
  // A new handle connected to this listener (not yet accepted).
  std::unique_ptr<TNetSocketHandle> Connect();

 private:
  TNetStackUser stack_;
  TNetSocketHandle handle_;
};

// Two of the program's handles connected to each other over loopback: Client made by a
// connect, Server by the listener's accept.
struct TConnectedPair {
  explicit TConnectedPair(TNetIPVersion ipVersion = Net_IPv4);

  TNetStackUser Stack;
  std::unique_ptr<TNetSocketHandle> Client;
  std::unique_ptr<TNetSocketHandle> Server;
};

// Adds a binding on the address (the IPv4 loopback by default; an IPv6 address makes an IPv6
// binding) with a port the system chooses when the server starts; the binding then tells the
// port.
TNetSocketHandle* AddLoopbackBinding(TNetSocketHandles& bindings,
                                     const std::string& address = "127.0.0.1");

// A port of the IPv4 loopback on which nothing listens (bound once, then released).
int UnusedLoopbackPort();

// The loopback address text of an IP version ("127.0.0.1" or "::1").
const char* LoopbackAddress(TNetIPVersion ipVersion);

// Resolves a target as the proxy would, without asking the machine's resolver: addresses (in
// any numeric form) and "localhost" as the stack reads them, any other name "Host not found"
// (11001) at once. Tests
// give it to the proxy (SetNameResolver), so that no name look-up leaves the machine.
std::string ResolveWithoutTheNetwork(const std::string& host, TNetIPVersion ipVersion);

}  // namespace quenstral::testing
