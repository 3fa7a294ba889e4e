#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenstral {
class TNetHTTPProxyServer;
}

namespace quenstral::testing {

// True when the long versions of the reliability suites are wanted (QUENSTRAL_LONG=1): the
// full sizes instead of the bounded ones the test command runs.
bool LongRun();
// Picks the figure for the run: bounded or long.
inline int Sized(int bounded, int full) { return LongRun() ? full : bounded; }

// Prints one machine-readable result line, "RELIABILITY <key> <value>", which
// tools/reliability.sh collects into its report.
void ReportResult(const std::string& key, const std::string& value);
void ReportResult(const std::string& key, std::int64_t value);

// Raises the soft limit of open files to the hard limit; answers the soft limit now in force.
std::int64_t RaiseOpenFileLimit();
// CPU time the whole process has consumed (every thread), in seconds.
double ProcessCpuSeconds();
// Threads of this process now.
int LiveThreadCount();
// The names of this process's threads, for failure messages.
std::string ThreadNames();
// Resident memory of this process now, in KiB.
std::int64_t ResidentKiB();
// Bytes the memory allocator has handed out and not yet taken back, in every thread: the
// program's own use of the heap, without what a sanitizer adds beside it (its shadow memory,
// its quarantine of freed blocks), which the resident size counts.
std::int64_t HeapInUseBytes();
// True when a sanitizer's allocator serves the heap: the resident size then holds its shadow
// memory and quarantine beside the program's own.
bool SanitizerAllocator();

// A reproducible byte stream: the same seed gives the same bytes.
class TByteStream {
 public:
  explicit TByteStream(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  void Fill(char* data, std::size_t count);

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// A running FNV-1a hash of 64 bits.
class TByteHash {
 public:
  void Add(const char* data, std::size_t count);
  std::uint64_t Value() const { return value_; }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

// The hash of count bytes of TByteStream(seed).
std::uint64_t StreamHash(std::uint64_t seed, std::int64_t count);

// An origin server on 127.0.0.1 (port chosen by the system) serving every connection in a
// thread of its own: it reads the request head up to its empty line (bounded in size and
// time), then hands the socket and the head to the handler. The socket is closed when the
// handler returns. Destruction stops accepting, shuts down live connections and joins every
// thread. Sockets carry send and receive time limits, so no handler waits without bound.
class TConcurrentOrigin {
 public:
  using Handler = std::function<void(int socket, const std::string& head)>;
  explicit TConcurrentOrigin(Handler handler);
  ~TConcurrentOrigin();
  TConcurrentOrigin(const TConcurrentOrigin&) = delete;
  TConcurrentOrigin& operator=(const TConcurrentOrigin&) = delete;

  int Port() const { return port_; }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  // Connections whose handler has returned and whose socket is closed.
  int Finished() const { return finished_.load(); }
  bool WaitFinished(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void Run();
  void Serve(int socket);

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::mutex mutex_;
  std::vector<int> live_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// True when the peer closes (or resets) the connection within the time; bytes still arriving
// are read and dropped.
bool WaitPeerClosed(int socket, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Makes a close send a reset instead of the orderly end.
void ResetOnClose(int socket);
// A raw connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

// A client socket made while descriptors and threads are still there, connected later (for
// tests that take them away in between).
class PreparedClient {
 public:
  PreparedClient();
  ~PreparedClient();
  PreparedClient(const PreparedClient&) = delete;
  PreparedClient& operator=(const PreparedClient&) = delete;

  // Connects to 127.0.0.1:port.
  bool Connect(int port);
  bool Send(const std::string& text);
  // What arrives until the peer closes, within the time; closed tells whether it did.
  std::string ReadAll(std::chrono::milliseconds limit, bool& closed);
  // True when nothing arrives (no bytes, no close) within the time.
  bool StaysQuiet(std::chrono::milliseconds time);
  // Sends the line with its line end and answers whether anything came back within the time.
  bool Echoes(const std::string& line, std::chrono::milliseconds limit);

 private:
  int socket_;
};

// The answer of SmallAnswer: a complete five-byte answer.
inline const std::string SmallAnswerText = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
// A TConcurrentOrigin handler that answers every request with SmallAnswerText.
void SmallAnswer(int socket, const std::string& head);

// An HTTP proxy on 127.0.0.1, port chosen by the system, started at construction (after the
// given set-up) and stopped at destruction.
class TProxyUnderTest {
 public:
  explicit TProxyUnderTest(const std::function<void(TNetHTTPProxyServer&)>& setUp = nullptr);
  ~TProxyUnderTest();
  TNetHTTPProxyServer& Server() { return *server_; }
  int Port() const;
  // True once no client connection is left (every worker has ended) within the time.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  int LiveConnections();
  // True once every listener holds the worker it keeps in reserve for the next connection and
  // no other worker is left but the live connections': the thread count is then steady.
  bool WaitSettled(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::unique_ptr<TNetHTTPProxyServer> server_;
};

// "GET http://<authority><path> HTTP/1.0" and an empty line, with a Host line.
std::string GetRequest(const std::string& authority, const std::string& path);

}  // namespace quenstral::testing
