#pragma once

// An origin server that plays a script for each connection and records the bytes it got, for
// tests that check what the proxy sent on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RawSocket.h"

namespace quenstral::testing {

// The byte at a position of a generated body: a pattern that shows lost, doubled or reordered
// bytes.
inline char PatternByte(std::int64_t position) { return static_cast<char>('a' + position % 23); }

// An origin server on loopback (IPv4 or IPv6, port chosen by the system) that plays a script
// for every connection it accepts, one connection after the other, in its own thread:
// it reads the request head up to the empty line (and as many body bytes as the script
// expects), records exactly the bytes it got, then sends the answer, optionally followed by a
// generated body, and closes, keeps the connection open, or stays silent. Connections kept
// open are closed when the origin is destroyed. Every wait is bounded.
class TScriptedOrigin {
 public:
  struct Script {
    std::string answer;
    // Appended after answer: this many bytes of PatternByte, sent in large pieces.
    std::int64_t generatedBody = 0;
    // Body bytes to wait for after the head: -1 takes the request's Content-Length.
    int requestBodyBytes = -1;
    // Send nothing at all (keep the connection open and quiet).
    bool silent = false;
    // Keep the connection open after answering.
    bool keepOpen = false;
    // Splits the answer: its first half at once, the rest after this many milliseconds
    // (0: all at once).
    int pauseMs = 0;
  };

  explicit TScriptedOrigin(bool ipv6 = false);
  explicit TScriptedOrigin(const TListenAddress& address);
  ~TScriptedOrigin();
  TScriptedOrigin(const TScriptedOrigin&) = delete;
  TScriptedOrigin& operator=(const TScriptedOrigin&) = delete;

  int Port() const { return listener_.Port(); }
  void SetScript(Script script);
  // The bytes each connection sent, in accept order.
  std::vector<std::string> Requests();
  int Accepted() const { return accepted_.load(); }
  // True once count connections were accepted within the time.
  bool WaitAccepted(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once count requests were recorded within the time.
  bool WaitRequests(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void Run();
  void Serve(std::unique_ptr<TRawClient> peer);

  TRawListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  Script script_;
  std::vector<std::string> requests_;
  std::vector<std::unique_ptr<TRawClient>> kept_;
  std::thread thread_;
};

}  // namespace quenstral::testing
