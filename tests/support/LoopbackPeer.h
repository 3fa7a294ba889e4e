#pragma once

// A small loopback peer for the connection suites: the shared loopback listener, and the
// accepted far end of each connection, driven by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "system/NetSocketHandle.h"
#include "system/NetStack.h"
#include "tests/support/Loopback.h"

namespace quenstral::testing {

// The far end of one connection.
class PeerEnd {
 public:
  explicit PeerEnd(std::unique_ptr<TNetSocketHandle> handle) : handle_(std::move(handle)) {}

  void Send(std::string_view text) {
    const TBytes bytes(text.begin(), text.end());
    int offset = 0;
    while (offset < static_cast<int>(bytes.size())) {
      offset += handle_->SendChunk(bytes, offset, static_cast<int>(bytes.size()) - offset);
    }
  }

  // Everything that arrives until the connection closes or count bytes came (-1: until the
  // close); bounded by the deadline.
  std::string Receive(int count = -1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count < 0 || static_cast<int>(text.size()) < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !handle_->PollReadable(static_cast<int>(left.count()))) {
        ADD_FAILURE() << "peer: nothing more arrived in time";
        break;
      }
      TBytes bytes(65536);
      const int n = handle_->ReceiveChunk(bytes);
      if (n <= 0) break;
      text.append(bytes.begin(), bytes.begin() + n);
    }
    return text;
  }

  // Whether nothing (not even a close) is waiting right now.
  bool Quiet() { return !handle_->PollReadable(0); }

  void Close() { handle_->ReleaseSocket(); }

 private:
  std::unique_ptr<TNetSocketHandle> handle_;
};

// The shared loopback listener, with bounded accepts that hand out a PeerEnd.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(int backlog = 8) : listener_(Net_IPv4, backlog) {}

  int Port() const { return listener_.Port(); }

  // The next connection, accepted within a few seconds.
  std::unique_ptr<PeerEnd> Accept() {
    if (!listener_.Handle().PollReadable(10000)) throw std::runtime_error("peer: no connection came");
    return std::make_unique<PeerEnd>(listener_.Accept());
  }

 private:
  TLoopbackListener listener_;
};

}  // namespace quenstral::testing
