#pragma once

#include <chrono>

#include "core/server/NetCustomTCPServer.h"
#include "tests/support/Signal.h"

namespace quenstral::testing {

// True once no client connection of the server is left (every worker has ended its
// connection) within the time.
inline bool WaitServerIdle(TNetCustomTCPServer& server, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return WaitUntil([&] { return server.LiveContexts()->Count() == 0; }, limit);
}

}  // namespace quenstral::testing
