#pragma once

// Stand-in until the proxy server lands: a command server on port 8080.
#include "core/NetCmdTCPServer.h"

namespace quenstral {

class TNetHTTPProxyServer : public TNetCmdTCPServer {
 public:
  explicit TNetHTTPProxyServer(TComponent* owner = nullptr) : TNetCmdTCPServer(owner) {
    SetDefaultPort(8080);
  }
};

}  // namespace quenstral
