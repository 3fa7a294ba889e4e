#pragma once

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

namespace quenstral {

class TNetCommand;
class TNetHTTPProxyServer;
class TNetSocketHandle;
class TNetTCPClient;
class TNetTCPConnection;
class TStream;

// Raised once per relayed GET or POST answer, after its whole body was read from the origin
// server and before it is written to the client. document is the request path as forwarded;
// stream holds the body, positioned at its start: the handler may change it or put another
// stream in its place (the proxy writes and frees whatever the variable holds; a handler that
// moves the old stream out owns it). headers are the origin's status and header lines, already
// sent to the client.
using TOnHTTPDocument = std::function<void(TNetHTTPProxyServer& sender, const std::string& document,
                                           std::unique_ptr<TStream>& stream,
                                           const TNetHeaderList& headers)>;

// The HTTP proxy: a command server whose commands are the HTTP methods.
//  - GET and POST with an absolute URI are forwarded to the origin server as HTTP/1.0
//    requests over a fresh connection, the client's header lines unchanged; the origin's
//    status line, header lines and body are copied back (interim 1xx answers dropped), then
//    the client is closed. A request body announced by Content-Length or chunked framing is
//    read whole first (an HTTP/1.1 client that expects "100 Continue" gets it at once); a
//    chunked body goes on decoded, with a Content-Length in place of its framing headers.
//    Framing this proxy and an origin could read differently gets "400 Bad Request".
//  - CONNECT opens a connection to host:port (443 by default; "[v6]:port" for IPv6), answers
//    "HTTP/1.0 200 Connection established" and copies bytes both ways until a side closes.
//  - HEAD is answered "200 Ok" and closed; "Help" lists the commands; anything else gets
//    "400 <line>" and the connection stays open.
// A failure while relaying closes the client connection without an answer.
//
// Who may use it (TNetProxyAccess): clients on loopback and on local networks; a client
// beyond loopback cannot reach this machine itself. For such a client the target's name is
// resolved here and the address checked is the one connected to. A refused client gets
// "HTTP/1.0 403 Forbidden" once its request line and header lines are read, then a close. The
// machine's networks are read at start, and again when they are over a second old and a
// decision needs them.
//
// Memory per relay is bounded when no OnHTTPDocument handler is attached: the answer body
// goes to the client in pieces of at most the origin connection's receive buffer size as it
// arrives. With a handler the whole body is collected first, as the handler needs it.
// An origin server that sends nothing for OriginSilenceLimit milliseconds (10 minutes by
// default) fails the relay; tunnels wait without limit. Stopping the server closes the origin
// and target connections of relays and tunnels in progress, so a stop never waits on a silent
// origin server.
//
// Thread safety: the relays run in the connections' workers, concurrently. OnHTTPDocument may
// be set at any time from any thread (it is copied under a lock and called without it).
class TNetHTTPProxyServer : public TNetCmdTCPServer {
 public:
  static constexpr std::int32_t DefaultProxyPort = 8080;
  static constexpr std::int32_t DefaultOriginSilenceLimit = 10 * 60 * 1000;
  static constexpr std::int32_t TunnelReadTimeout = 100;
  static constexpr std::int32_t DefaultTunnelPort = 443;
  static constexpr std::int32_t DefaultOriginPort = 80;

  explicit TNetHTTPProxyServer(TComponent* owner = nullptr);
  ~TNetHTTPProxyServer() override;

  TOnHTTPDocument OnHTTPDocument() const;
  void SetOnHTTPDocument(TOnHTTPDocument handler);

  // Milliseconds an origin server may stay silent during a GET or POST relay; 0 or less: no
  // limit. Read by each relay when it connects.
  std::int32_t OriginSilenceLimit() const noexcept { return origin_silence_limit_.load(); }
  void SetOriginSilenceLimit(std::int32_t value) noexcept { origin_silence_limit_.store(value); }

 protected:
  void SetUpCommandHandlers() override;
  // Reads the machine's networks, then starts as the TCP server does.
  void StartServer() override;
  // A client the proxy does not serve gets the refusal for its first request and is closed.
  bool HandleExecute(TNetContext& context) override;
  // Closes the origin and target connections of running relays and tunnels, then stops as
  // the TCP server does.
  void StopServer() override;

  void RelayGet(TNetCommand& command);
  void RelayPost(TNetCommand& command);
  void AcceptHead(TNetCommand& command);
  void OpenTunnel(TNetCommand& command);
  // Sends the answer head, then copies the answer body (length -1: until the origin closes)
  // from source to destination. Body bytes that came with the head go out in its send.
  void RelayBody(TNetTCPConnection& source, TNetTCPConnection& destination, const std::string& path,
                 std::string head, std::int64_t length, const TNetHeaderList& headers);
  void FireHTTPDocument(const std::string& document, std::unique_ptr<TStream>& stream,
                        const TNetHeaderList& headers);

 private:
  // Keeps one outbound socket known to StopServer while a relay or tunnel uses it.
  class TOutboundRegistration;

  void Relay(TNetCommand& command, bool post);
  // Whether the client may use the proxy (networks read again first when a refusal is due to
  // an old list).
  bool ClientAllowed(const std::string& client);
  // Whether the client may be led to the target; for a client beyond loopback the target's
  // name is resolved and the target set to the address checked.
  bool TargetAllowed(const std::string& client, TNetTCPClient& target);
  // Reads the machine's networks when never read, when forced, or when over a second old.
  void ReadLocalNetworks(bool force);
  // Connects the client, registering its socket for StopServer before the connect starts.
  void ConnectOutbound(TNetTCPClient& client, std::unique_ptr<TOutboundRegistration>& registration);
  void RegisterOutbound(TNetSocketHandle* handle);
  void UnregisterOutbound(TNetSocketHandle* handle) noexcept;

  mutable std::mutex document_lock_;
  TOnHTTPDocument on_http_document_;
  std::atomic<std::int32_t> origin_silence_limit_{DefaultOriginSilenceLimit};

  TNetProxyAccess access_;
  std::mutex networks_lock_;
  bool networks_read_ = false;
  std::uint32_t networks_read_at_ = 0;

  std::mutex outbound_lock_;
  std::vector<TNetSocketHandle*> outbound_;
  bool stopping_ = false;
};

}  // namespace quenstral
