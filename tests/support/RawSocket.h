#pragma once

// Plain loopback sockets beside the program's own socket layer, so that tests send exactly the
// bytes they mean and read what came back byte for byte, always within a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quenstral::testing {

// The suites' one raw loopback client: plain sockets, beside the program's own socket layer,
// so that what it sends goes out as given and what it gets is compared byte for byte. Every
// read and every send is bounded in time. Used from one thread at a time.
class TRawClient {
 public:
  // Connects to the loopback address of the family.
  explicit TRawClient(int port, bool ipv6 = false);
  // Connects to the numeric address, from the numeric source address when one is given (it
  // must be one of the host's own; the port is the system's choice).
  TRawClient(const std::string& ip, int port, const std::string& sourceIp = {});
  // Takes over a connected socket and closes it.
  struct Adopted {
    int socket;
  };
  explicit TRawClient(Adopted adopted);
  // Makes the socket now and connects later (Connect), for tests that take descriptors or
  // threads away in between; never throws.
  struct Unconnected {};
  explicit TRawClient(Unconnected);
  ~TRawClient();
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  // Connects an Unconnected client to the IPv4 loopback; false when that failed.
  bool Connect(int port);
  // False when the connection failed before every byte was handed to the system.
  bool Send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends every byte while taking in what arrives meanwhile (kept for the reads), so that a
  // peer that answers as it reads never stalls the sending; false when the time is up first.
  // A peer that closes ends the sending early (the rest is dropped).
  bool SendWhileReading(std::string_view bytes, std::chrono::milliseconds limit);
  // Stops sending (the peer sees the end of the stream); reading goes on.
  void ShutdownSend();
  // Stops both directions at once: the peer sees the end, and any wait on this socket in
  // another thread ends.
  void Shutdown();
  // Makes the close send a reset instead of the orderly end.
  void ResetOnClose();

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
  // A head: the bytes up to and with the empty line that ends it (CRLF CRLF or LF LF, which
  // ever comes first); what follows stays for the next read. Shorter (without its empty line)
  // when the peer closes, the time is up or maxBytes came first.
  std::string ReadHead(std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::size_t maxBytes = std::size_t{16} << 20);

  // True when nothing arrives and the connection stays open for the time.
  bool StaysQuiet(std::chrono::milliseconds time);
  // True when the peer closes (or resets) the connection within the time; bytes still
  // arriving are dropped.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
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

// A numeric IPv4 or IPv6 address to listen on in place of loopback (a tag of its own, so that
// no string ever turns into the ipv6 flag).
struct TListenAddress {
  std::string ip;
};

// The suites' one raw listener: on a loopback address (or a numeric one), whose connections
// the test serves itself as raw clients.
class TRawListener {
 public:
  explicit TRawListener(bool ipv6 = false, int port = 0, int backlog = 64);
  explicit TRawListener(const TListenAddress& address, int backlog = 64);
  ~TRawListener();
  TRawListener(const TRawListener&) = delete;
  TRawListener& operator=(const TRawListener&) = delete;

  bool Listening() const { return socket_ >= 0; }
  int Port() const { return port_; }
  // "127.0.0.1:<port>", "[::1]:<port>" or the numeric address's form: a target of a request.
  std::string Authority() const;
  // The next connection, or null when none came in time.
  std::unique_ptr<TRawClient> Accept(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int socket_ = -1;
  int port_ = 0;
  std::string authority_;
};

// True when the Windows suites run under Wine, which closes a socket whose linger time is zero
// in the orderly way where Windows resets the connection; false on Windows and on Linux.
bool RunningUnderWine();

}  // namespace quenstral::testing
