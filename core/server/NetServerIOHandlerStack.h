#pragma once

// The accepting handler servers make for themselves when given none.

#include "core/server/NetServerIOHandlerSocket.h"

namespace quenstral {

// The server I/O handler a server makes for itself: every accepted connection gets a
// TNetIOHandlerStack (read timeouts, timed connect).
class TNetServerIOHandlerStack : public TNetServerIOHandlerSocket {
 public:
  explicit TNetServerIOHandlerStack(TComponent* owner = nullptr);
  ~TNetServerIOHandlerStack() override;

  // A new unconnected handler of HandlerClass, without owner.
  std::unique_ptr<TNetIOHandler> MakeClientHandler() override;
};

}  // namespace quenstral
