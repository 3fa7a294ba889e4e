#pragma once

// The plain TCP server for applications that serve each connection with a handler of their own
// (OnExecute) rather than with a command set.

#include "core/server/NetCustomTCPServer.h"

namespace quenstral {

// The TCP server whose per-connection work is the application's OnExecute handler, called
// again and again in the connection's worker while the connection stays connected.
// Starting it without OnExecute raises ENetTCPNoOnExecute "You must have an OnExecute event."
// and makes or binds nothing.
class TNetTCPServer : public TNetCustomTCPServer {
 public:
  explicit TNetTCPServer(TComponent* owner = nullptr);
  ~TNetTCPServer() override;

 protected:
  void CheckReadyToActivate() override;
};

}  // namespace quenstral
