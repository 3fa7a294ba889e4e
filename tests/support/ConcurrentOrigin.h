#pragma once

// An origin server for the reliability suites and the wire fuzz target that serves every
// connection in a thread of its own, with a handler the test gives.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RawSocket.h"

namespace quenstral::testing {

// An origin server on 127.0.0.1 (port chosen by the system) serving every connection in a
// thread of its own: it reads the request head up to its empty line (bounded in size and
// time), then hands the connection and the head to the handler; what came after the head
// stays for the handler's reads. The connection is closed when the handler returns, and the
// thread is joined soon after, so that an origin that lives long holds no finished threads.
// Destruction stops accepting, shuts down live connections and joins every thread.
// Thread safety: the handler runs in many threads at once; the counts may be read anywhere.
class TConcurrentOrigin {
 public:
  using Handler = std::function<void(TRawClient& peer, const std::string& head)>;
  explicit TConcurrentOrigin(Handler handler);
  ~TConcurrentOrigin();
  TConcurrentOrigin(const TConcurrentOrigin&) = delete;
  TConcurrentOrigin& operator=(const TConcurrentOrigin&) = delete;

  int Port() const { return listener_.Port(); }
  std::string Authority() const { return listener_.Authority(); }
  int Accepted() const { return accepted_.load(); }
  // Connections whose handler has returned and whose socket is closed.
  int Finished() const { return finished_.load(); }
  bool WaitFinished(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void Run();
  void Serve(TRawClient& peer);
  void JoinFinished();

  Handler handler_;
  // The longest queue the system allows: thousands of relays may connect at once, and a full
  // queue makes the kernel drop or reset connections, which would look like the proxy's fault.
  TRawListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::mutex mutex_;
  std::vector<TRawClient*> live_;
  std::vector<std::thread::id> done_;
  // Touched by the accepting thread alone (and by the destructor once it has ended).
  std::list<std::thread> workers_;
  std::thread thread_;
};

// The answer of SmallAnswer: a complete five-byte answer.
inline const std::string SmallAnswerText = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
// A TConcurrentOrigin handler that answers every request with SmallAnswerText.
void SmallAnswer(TRawClient& peer, const std::string& head);

}  // namespace quenstral::testing
