#pragma once

// Small helpers for the server suites: waiting for a server to go idle, and an echo handler.

#include <chrono>

#include "core/connection/NetIOHandler.h"
#include "core/connection/NetTCPConnection.h"
#include "core/server/NetContext.h"
#include "core/server/NetCustomTCPServer.h"
#include "tests/support/Signal.h"

namespace quenstral::testing {

// True once no client connection of the server is left (every worker has ended its
// connection) within the time.
inline bool WaitServerIdle(TNetCustomTCPServer& server,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return WaitUntil([&] { return server.LiveContexts()->Count() == 0; }, limit);
}

// A server's OnExecute that sends one line back: reads a line from the client and writes it.
inline void EchoOnce(TNetContext& context) {
  TNetIOHandler* io = context.PeerConnection()->IOHandler();
  io->WriteLine(io->ReadLine());
}

}  // namespace quenstral::testing
