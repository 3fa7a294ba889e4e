#pragma once

// The HTTP proxy: a line-command server whose routines relay GET and POST to the origin,
// open CONNECT tunnels and answer the rest, under the access rules of its clients.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/command/NetCmdTCPServer.h"
#include "proxy/NetHeaderList.h"
#include "proxy/NetProxyAccess.h"
#include "proxy/NetRelayCounters.h"
#include "runtime/SpoolStream.h"

namespace quenstral {

class TNetCommand;
class TNetHTTPProxyServer;
struct TRequestFraming;
class TRelayWait;
class TNetSocketHandle;
class TNetTCPClient;
class TNetTCPConnection;
class TStream;

// Raised once per relayed GET or POST answer, after its whole body was read from the origin
// server and before anything of the answer is written to the client. document is the request
// path as forwarded; stream holds the body, positioned at its start: the handler may change it
// or put another stream in its place, or leave none (no body); the proxy writes and frees
// whatever the variable holds, and a handler that moves the old stream out owns it. headers
// are the origin's status and header lines. The head then goes out with one Content-Length
// that gives the size of what the handler left, in place of the origin's; an answer that runs
// until the close by a transfer coding keeps its head as it is, and an answer that has no body
// by its status (1xx, 204, 304) gets no body, whatever the handler leaves. A handler that
// throws ends the relay with the client closed without an answer.
using TOnHTTPDocument =
    std::function<void(TNetHTTPProxyServer& sender, const std::string& document,
                       std::unique_ptr<TStream>& stream, const TNetHeaderList& headers)>;

// Gives, for a client's address as the socket layer reports it, the address that decides who
// may use the proxy (TNetProxyAccess). Unset, the address decides as it is. For tests, which
// only have loopback, to play clients of other networks.
using TClientAddressMap = std::function<std::string(const std::string& peer)>;

// Lists this machine's networks for the access decisions; unset, the system's stack is asked.
using TLocalNetworksSource = std::function<std::vector<TNetLocalNetwork>()>;

// Turns a target's host into the address the relay connects to (raising the socket layer's
// error when it cannot); unset, the system's stack resolves it. For tests, which must not ask
// the machine's resolver about names.
using TNameResolver = std::function<std::string(const std::string& host, TNetIPVersion ipVersion)>;

// The HTTP proxy: a command server whose commands are the HTTP methods.
//  - GET and POST with an absolute URI are forwarded to the origin server as HTTP/1.0
//    requests over a fresh connection, the client's header lines unchanged; the origin's
//    status line, header lines and body are copied back (interim 1xx answers dropped), then
//    the client is closed. A request body announced by Content-Length or chunked framing is
//    read whole first (an HTTP/1.1 client that expects "100 Continue" gets it at once); a
//    chunked body goes on decoded, with a Content-Length in place of its framing headers.
//    A body above BodySpoolThreshold, or one that would take the bodies of all connections
//    past MaxBodyMemory, waits in a temporary file instead of memory; one that would leave the
//    temporary folder short of space, or whose file cannot be made or written, gets
//    "503 Service Unavailable".
//  - CONNECT opens a connection to host:port (443 by default; "[v6]:port" for IPv6), answers
//    "HTTP/1.0 200 Connection established" and copies bytes both ways; a side that ends its
//    sending has that end passed on, and the tunnel ends when both have.
//  - HEAD is answered "200 Ok" and closed; "Help" lists the commands; anything else gets
//    "400 <line>" and the connection stays open.
//  - GET /proxy.pac and /wpad.dat, the one origin-form target answered, get the proxy's
//    auto-config script (NetProxyAutoConfig) for the local address and port of the client's
//    connection, then the close.
//
// Heads are framed one way only (NetHTTPFraming): a request head over 64 KiB or 256 lines gets
// "431 Request Header Fields Too Large"; a malformed head "400 Bad Request", a body length
// beyond 32 bits "413 Payload Too Large", a transfer coding other than chunked "501 Not
// Implemented"; an origin's answer head that breaks the same rules, "502 Bad Gateway". Nothing
// of a refused request goes to the origin.
//
// No wait on a peer is endless: a request head must be complete within HeadTimeLimit of the
// accept (or of the answer to the line before); a request body may pause at most
// BodyIdleLimit; a send that makes no progress for SendStallLimit fails; an origin may stay
// silent for OriginSilenceLimit. While the worker waits on the origin, a client whose
// connection failed is noticed within ClientWatchInterval and the relay ends; a client that
// only ended its sending still gets its answer. Idle tunnels have no limit.
//
// A failure while relaying closes the client connection without an answer; once the answer
// has begun, the client connection is reset instead, so that a cut answer never looks whole.
// After an answer the proxy wrote itself, or a relay, a client with input still unread has the
// sending side ended first and its input dropped for a bounded time before the close.
//
// Who may use it (TNetProxyAccess): clients on loopback and on local networks; a client
// beyond loopback cannot reach this machine itself. For such a client the target's name is
// resolved here and the address checked is the one connected to. A refused client gets
// "HTTP/1.0 403 Forbidden" once its request line and header lines are read, then a close. The
// machine's networks are read at start, and again before a decision when they are over
// NetworksMaxAge old (a worker waits for a re-read in progress).
//
// Memory per relay is bounded when no OnHTTPDocument handler is attached: the answer body
// goes to the client in pieces as it arrives. With a handler the whole body is collected
// first, as the handler needs it. Stopping the server closes the origin and target
// connections of relays and tunnels in progress, so a stop never waits on a silent origin.
//
// Thread safety: the relays run in the connections' workers, concurrently. OnHTTPDocument may
// be set at any time from any thread (it is copied under a lock and called without it); the
// limits may be set at any time and are read when a connection or relay needs them.
class TNetHTTPProxyServer : public TNetCmdTCPServer {
 public:
  static constexpr std::int32_t DefaultProxyPort = 8080;
  static constexpr std::int32_t DefaultOriginSilenceLimit = 10 * 60 * 1000;
  static constexpr std::int32_t DefaultTunnelPort = 443;
  static constexpr std::int32_t DefaultOriginPort = 80;
  static constexpr std::int32_t DefaultHeadTimeLimit = 60 * 1000;
  static constexpr std::int32_t DefaultBodyIdleLimit = 60 * 1000;
  static constexpr std::int32_t DefaultSendStallLimit = 120 * 1000;
  static constexpr std::int64_t DefaultBodySpoolThreshold = DefaultSpoolThreshold;
  // Request bodies held in memory by all connections together: a body whose next block would
  // pass it waits in a temporary file instead, as a large one does.
  static constexpr std::int64_t MaxBodyMemory = std::int64_t{64} * 1024 * 1024;
  static constexpr std::int32_t ClientWatchInterval = 1000;
  // Milliseconds the list of the machine's networks is trusted before a decision reads it
  // again.
  static constexpr std::uint32_t NetworksMaxAge = 1000;

  explicit TNetHTTPProxyServer(TComponent* owner = nullptr);
  ~TNetHTTPProxyServer() override;

  TOnHTTPDocument OnHTTPDocument() const;
  void SetOnHTTPDocument(TOnHTTPDocument handler);

  // Milliseconds an origin server may stay silent during a GET or POST relay; 0 or less: no
  // limit. Read by each relay when it connects.
  std::int32_t OriginSilenceLimit() const noexcept { return origin_silence_limit_.load(); }
  void SetOriginSilenceLimit(std::int32_t value) noexcept { origin_silence_limit_.store(value); }
  // Milliseconds from the accept (or from the answer to the line before) within which a
  // request head must be complete; the client is closed after that.
  std::int32_t HeadTimeLimit() const noexcept { return head_time_limit_.load(); }
  void SetHeadTimeLimit(std::int32_t value) noexcept { head_time_limit_.store(value); }
  // Milliseconds a request body may pause; after that the request ends, nothing forwarded.
  std::int32_t BodyIdleLimit() const noexcept { return body_idle_limit_.load(); }
  void SetBodyIdleLimit(std::int32_t value) noexcept { body_idle_limit_.store(value); }
  // Milliseconds a send to a client or an origin may make no progress; set on each connection
  // when it starts.
  std::int32_t SendStallLimit() const noexcept { return send_stall_limit_.load(); }
  void SetSendStallLimit(std::int32_t value) noexcept { send_stall_limit_.store(value); }
  // Bytes of a request body held in memory; a larger body waits in a temporary file.
  std::int64_t BodySpoolThreshold() const noexcept { return body_spool_threshold_.load(); }
  void SetBodySpoolThreshold(std::int64_t value) noexcept { body_spool_threshold_.store(value); }
  // Free bytes a body written to the temporary folder must leave in its file system (or a
  // tenth of it, when that is more); a body that would leave less gets "503 Service
  // Unavailable" and goes nowhere.
  std::int64_t BodySpoolDiskReserve() const noexcept { return body_spool_disk_reserve_.load(); }
  void SetBodySpoolDiskReserve(std::int64_t value) noexcept {
    body_spool_disk_reserve_.store(value);
  }
  // Bytes of request bodies held in memory now, by all connections.
  std::int64_t BodyMemoryHeld() const noexcept { return body_memory_.Held(); }

  // The address map of the access decisions; set before the server starts or at any time
  // (copied under a lock for each decision).
  TClientAddressMap ClientAddressMap() const;
  void SetClientAddressMap(TClientAddressMap map);
  // Where the machine's networks are read from; a new source is read at the next decision.
  void SetLocalNetworksSource(TLocalNetworksSource source);
  // How target names are resolved; set before the server starts.
  void SetNameResolver(TNameResolver resolver) { name_resolver_ = std::move(resolver); }

  // Client connections open now, and bytes relayed since the last start.
  const TRelayCounters& RelayCounters() const noexcept { return relay_counters_; }
  // The port clients connect to: the first listening socket's while active, else DefaultPort.
  std::int32_t ServedPort() const;
  // This machine's networks as the access decisions see them; read again first when over
  // NetworksMaxAge old. Raises the socket layer's error when they cannot be read.
  std::vector<TNetLocalNetwork> LocalNetworks();

  // Wakeups of the tunnels so far that found nothing to forward and no end to pass on. A
  // tunnel's wait has no period, so an idle tunnel adds none; a readiness with nothing behind
  // it adds one.
  std::int64_t TunnelIdleWaits() const noexcept { return tunnel_idle_waits_.load(); }

 protected:
  void SetUpCommandHandlers() override;
  // Reads the machine's networks, then starts as the TCP server does.
  void StartServer() override;
  void FireAfterBind() override;
  // Waits for the client's next line within the head's time and allowance, then dispatches
  // it; a client the proxy does not serve gets the refusal for its first request instead.
  bool HandleExecute(TNetContext& context) override;
  // Closes the origin and target connections of running relays and tunnels, then stops as
  // the TCP server does.
  void StopServer() override;
  // Notes whether the line is an HTTP request line, whose head and body follow it.
  std::string ReadCommandLine(TNetContext& context) override;
  // "400 <line>"; a request line of a method the proxy does not relay then has its header lines
  // answered the same way and its body dropped, so the body is never read as lines.
  void AnswerUnknownCommand(TNetContext& context, const std::string& line) override;

  void RelayGet(TNetCommand& command);
  void RelayPost(TNetCommand& command);
  void AcceptHead(TNetCommand& command);
  void OpenTunnel(TNetCommand& command);
  // Sends the answer head, then copies the answer body (length -1: until the origin closes)
  // from source to destination, waiting on the source through wait. Body bytes that came
  // with the head go out in its send. With an OnHTTPDocument handler the body is collected
  // and handed to it first, and the head follows what it left. Once the answer has begun, a
  // failure resets the destination.
  void RelayBody(TNetTCPConnection& source, TNetTCPConnection& destination, const std::string& path,
                 std::int64_t length, const TNetHeaderList& headers, TRelayWait& wait);
  void FireHTTPDocument(const TOnHTTPDocument& handler, const std::string& document,
                        std::unique_ptr<TStream>& stream, const TNetHeaderList& headers);

 private:
  // Keeps one outbound socket known to StopServer while a relay or tunnel uses it.
  class TOutboundRegistration;
  // A relay's or a tunnel's request and its outbound connection, with the opening both share.
  class TProxyRequest;

  void Relay(TNetCommand& command, bool post);
  // Sends the origin's answer (head, then body) to the client; the client connection is reset
  // when it fails once the answer has begun.
  void RelayAnswer(TNetTCPConnection& client, TNetTCPClient& origin, const std::string& path);
  // Whether the client may use the proxy (networks read again first when a refusal is due to
  // an old list).
  bool ClientAllowed(const std::string& client);
  // Whether the client may be led to the target; for a client beyond loopback the target's
  // name is resolved and the target set to the address checked.
  bool TargetAllowed(const std::string& client, TNetTCPClient& target);
  // Reads the header lines of a request that is not relayed (each answered "400 <line>") and
  // drops the body its head announces; a head over its limits, or a body whose framing can be
  // read in two ways, ends the connection.
  void FinishUnrelayedRequest(TNetContext& context);
  // Whether one of the server's listening sockets has the port.
  bool ListensOn(std::int32_t port) const;
  // The client's address as the access decisions see it.
  std::string ClientAddress(TNetTCPConnection& connection) const;
  // Reads the machine's networks when never read, when forced, or when over NetworksMaxAge old.
  void ReadLocalNetworks(bool force);
  void RegisterOutbound(TNetSocketHandle* handle);
  void UnregisterOutbound(TNetSocketHandle* handle) noexcept;

  mutable std::mutex document_lock_;
  TOnHTTPDocument on_http_document_;
  std::atomic<std::int32_t> origin_silence_limit_{DefaultOriginSilenceLimit};
  std::atomic<std::int32_t> head_time_limit_{DefaultHeadTimeLimit};
  std::atomic<std::int32_t> body_idle_limit_{DefaultBodyIdleLimit};
  std::atomic<std::int32_t> send_stall_limit_{DefaultSendStallLimit};
  std::atomic<std::int64_t> body_spool_threshold_{DefaultBodySpoolThreshold};
  std::atomic<std::int64_t> body_spool_disk_reserve_{DefaultSpoolDiskReserve};
  TSpoolMemoryBudget body_memory_{MaxBodyMemory};

  TNetProxyAccess access_;
  std::mutex networks_lock_;
  bool networks_read_ = false;
  std::uint32_t networks_read_at_ = 0;
  std::vector<TNetLocalNetwork> networks_;
  TLocalNetworksSource networks_source_;
  TNameResolver name_resolver_;
  mutable std::mutex address_map_lock_;
  TClientAddressMap address_map_;
  std::atomic<std::int64_t> tunnel_idle_waits_{0};
  TRelayCounters relay_counters_;

  // The ports of the listening sockets, read after each bind: a target on one of them at an
  // address of this machine is the proxy itself.
  mutable std::mutex ports_lock_;
  std::vector<std::int32_t> listening_ports_;

  std::mutex outbound_lock_;
  std::vector<TNetSocketHandle*> outbound_;
  bool stopping_ = false;
};

}  // namespace quenstral
