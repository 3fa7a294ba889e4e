#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenstral::testing {

// The byte at a position of a generated body: a pattern that shows lost, doubled or reordered
// bytes.
inline char PatternByte(std::int64_t position) { return static_cast<char>('a' + position % 23); }

// The proxy's answer to a CONNECT whose tunnel is open.
inline const std::string TunnelAnswer =
    "HTTP/1.0 200 Connection established\r\nProxy-agent: Quenstral-Proxy/1.1\r\n\r\n";

// A numeric IPv4 or IPv6 address to listen on in place of loopback (a tag of its own, so that
// no string ever turns into the ipv6 flag).
struct TListenAddress {
  std::string ip;
};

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

  int Port() const { return port_; }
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
  void Serve(int socket);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  Script script_;
  std::vector<std::string> requests_;
  std::vector<int> kept_;
  std::thread thread_;
};

// The one raw client of the suites: plain sockets, what it sends goes out as given, what it
// gets is compared byte for byte. Every read is bounded.
class TRawClient {
 public:
  // Connects to the loopback address of the family.
  explicit TRawClient(int port, bool ipv6 = false);
  // Connects to the numeric address, from the numeric source address when one is given (it
  // must be one of the host's own; the port is the system's choice).
  TRawClient(const std::string& ip, int port, const std::string& sourceIp = {});
  // Takes over a connected socket (one from TRawListener::Accept, say) and closes it.
  struct Adopted {
    int socket;
  };
  explicit TRawClient(Adopted adopted);
  ~TRawClient();
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  // False when the connection failed before every byte was handed to the system.
  bool Send(std::string_view bytes);
  // Stops sending (the peer sees the end of the stream); reading goes on.
  void ShutdownSend();
  // Up to count bytes: fewer when the peer closes or the time is up.
  std::string Read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything until the peer closes (bounded in time); Closed() tells whether it did.
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whatever is there (buffered first) up to capacity bytes, into a buffer of the caller's:
  // no allocation per call. 0 when the peer closed or nothing came in time.
  std::size_t ReadInto(char* buffer, std::size_t capacity,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  // A line up to and with its LF.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when nothing arrives and the connection stays open for the time.
  bool StaysQuiet(std::chrono::milliseconds time);
  bool Closed() const { return closed_; }
  // The connection ended with an error (a reset by the peer), not with the end of the stream.
  bool EndedByReset() const { return reset_; }
  // Closes the connection now (the peer sees the end of the stream).
  void Close();
  int Socket() const { return socket_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int socket_ = -1;
  bool closed_ = false;
  bool reset_ = false;
  std::string pending_;
};

// A listener on a loopback address whose connections the test serves itself.
class TRawListener {
 public:
  explicit TRawListener(bool ipv6 = false, int port = 0, int backlog = 64);
  ~TRawListener();
  TRawListener(const TRawListener&) = delete;
  TRawListener& operator=(const TRawListener&) = delete;

  bool Listening() const { return socket_ >= 0; }
  int Port() const { return port_; }
  // An accepted connection's socket, or -1 when none came in time.
  int Accept(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int socket_ = -1;
  int port_ = 0;
};

// Reads and writes on a raw connected socket, each bounded in time.
// Sends every byte; false when the peer went away or the time is up first.
bool SendAll(int socket, std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Up to count bytes; fewer when the peer closes (closed set) or the time is up.
std::string ReceiveBytes(int socket, std::size_t count, bool& closed,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
// Closes a raw socket (one from TRawListener::Accept, say).
void CloseRawSocket(int socket);

// True when the Windows suites run under Wine, which closes a socket whose linger time is zero
// in the orderly way where Windows resets the connection; false on Windows and on Linux.
bool RunningUnderWine();

}  // namespace quenstral::testing
