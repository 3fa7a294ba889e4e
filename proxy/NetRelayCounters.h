#pragma once

// Counts of what a proxy's relays have done, for the window to show.

#include <atomic>
#include <cstdint>

namespace quenstral {

// What the relays of one server have done: the client connections open now, and the bytes
// relayed since the count was last reset (both directions, counted where a relay writes them on:
// request and answer heads and bodies, tunnel bytes; not the answers the proxy writes itself).
// Nothing else is kept: no addresses, no targets. A relay adds once per piece it writes (one
// send's worth): a relaxed atomic addition beside a system call.
// Thread safety: any thread may add and read at any time.
class TRelayCounters {
 public:
  void ClientConnected() noexcept { clients_.fetch_add(1, std::memory_order_relaxed); }
  void ClientDisconnected() noexcept { clients_.fetch_sub(1, std::memory_order_relaxed); }
  void AddRelayed(std::int64_t count) noexcept {
    bytes_.fetch_add(count, std::memory_order_relaxed);
  }
  // The byte count starts again from 0; the clients still connected stay counted.
  void ResetRelayed() noexcept { bytes_.store(0, std::memory_order_relaxed); }

  std::int64_t Clients() const noexcept { return clients_.load(std::memory_order_relaxed); }
  std::int64_t BytesRelayed() const noexcept { return bytes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> clients_{0};
  std::atomic<std::int64_t> bytes_{0};
};

}  // namespace quenstral
