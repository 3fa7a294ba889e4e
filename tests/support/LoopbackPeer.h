#pragma once

// A small loopback peer for the connection suites: a raw loopback listener, and the
// accepted far end of each connection, driven by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/ScriptedOrigin.h"

namespace quenstral::testing {

// The far end of one connection: the suites' raw client over the accepted socket, with reads
// that count a wait running out as a test failure.
class PeerEnd {
 public:
  explicit PeerEnd(int socket) : client_(TRawClient::Adopted{socket}) {}

  void Send(std::string_view text) { client_.Send(text); }

  // Everything that arrives until the connection closes or count bytes came (-1: until the
  // close); bounded by the deadline.
  std::string Receive(int count = -1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string text = count < 0 ? client_.ReadAll(limit) : client_.Read(static_cast<std::size_t>(count), limit);
    if (!client_.Closed() && (count < 0 || text.size() < static_cast<std::size_t>(count))) {
      ADD_FAILURE() << "peer: nothing more arrived in time";
    }
    return text;
  }

  // Whether nothing (not even a close) is waiting right now.
  bool Quiet() { return client_.StaysQuiet(std::chrono::milliseconds(0)); }

  void Close() { client_.Close(); }

 private:
  TRawClient client_;
};

// A loopback listener with bounded accepts that hand out a PeerEnd.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(int backlog = 8) : listener_(false, 0, backlog) {}

  int Port() const { return listener_.Port(); }

  // The next connection, accepted within a few seconds.
  std::unique_ptr<PeerEnd> Accept() {
    const int socket = listener_.Accept(std::chrono::seconds(10));
    if (socket < 0) throw std::runtime_error("peer: no connection came");
    return std::make_unique<PeerEnd>(socket);
  }

 private:
  TRawListener listener_;
};

}  // namespace quenstral::testing
