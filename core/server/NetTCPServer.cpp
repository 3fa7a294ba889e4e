/*
 * Refuses to start a server that has no OnExecute handler.
 */
#include "core/server/NetTCPServer.h"

#include "system/NetException.h"

namespace quenstral {

TNetTCPServer::TNetTCPServer(TComponent* owner) : TNetCustomTCPServer(owner) {}

TNetTCPServer::~TNetTCPServer() { StopForDestruction(); }

void TNetTCPServer::CheckReadyToActivate() {
  // Runs first, so its error wins when both checks fail.
  TNetCustomTCPServer::CheckReadyToActivate();
  if (!OnExecute) throw ENetTCPNoOnExecute();
}

}  // namespace quenstral
