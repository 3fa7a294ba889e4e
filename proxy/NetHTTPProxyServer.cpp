#include "proxy/NetHTTPProxyServer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "core/command/NetCommandHandlers.h"
#include "core/connection/NetIOHandlerStack.h"
#include "core/connection/NetReply.h"
#include "core/connection/NetTCPClient.h"
#include "core/connection/NetTCPConnection.h"
#include "core/server/NetContext.h"
#include "proxy/NetHTTPFraming.h"
#include "proxy/NetHTTPRelay.h"
#include "proxy/NetProxyAutoConfig.h"
#include "runtime/SpoolStream.h"
#include "runtime/Stream.h"
#include "system/NetException.h"
#include "system/NetSocketHandle.h"
#include "system/NetStack.h"

namespace quenstral {

namespace {

TNetTCPConnection& ClientConnection(TNetCommand& command) {
  TNetContext* context = command.ClientContext();
  if (context == nullptr || context->PeerConnection() == nullptr) {
    RaiseNew<ENetNotConnected>();
  }
  TNetTCPConnection& connection = *context->PeerConnection();
  connection.RequireIOHandler();
  return connection;
}

// The client's address as the socket layer gives it; empty without a socket.
std::string PeerAddressOf(TNetTCPConnection& connection) {
  TNetSocketHandle* handle = SocketHandleOf(connection.IOHandler());
  return handle != nullptr ? handle->PeerAddress() : std::string();
}

// An HTTP/1.1 client that announced "Expect: 100-continue" waits for leave before it sends its
// body. It gets that leave from this proxy at once: the body is read here, before the origin
// server is even contacted.
bool WaitsForContinue(TNetCommand& command, const TNetHeaderList& headers) {
  return command.ParamList().Count() > 1 && command.ParamList()[1] == "HTTP/1.1" &&
         SameTextNoCase(headers.ValueOf("Expect"), "100-continue");
}

// When a client's current request head began (the accept, or the answer to the line before)
// and what is left of its allowance.
struct THeadClock {
  void Restart() {
    Started = std::chrono::steady_clock::now();
    Allowance = {};
    RequestOpen = false;
  }

  std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
  THeadAllowance Allowance;
  // The line just dispatched was an HTTP request line whose header lines and body are still
  // to be read.
  bool RequestOpen = false;
  // The connection's send limit is set.
  bool Prepared = false;
};

// The proxy's context of a client connection carries its head clock, and counts the
// connection among the server's clients while it lives.
class TProxyContext : public TNetContext {
 public:
  TProxyContext(TNetTCPConnection* connection, TNetYarn* yarn, TThreadList<TNetContext>* list,
                TRelayCounters& counters)
      : TNetContext(connection, yarn, list), counters_(counters) {
    counters_.ClientConnected();
  }
  ~TProxyContext() override { counters_.ClientDisconnected(); }
  TProxyContext(const TProxyContext&) = delete;
  TProxyContext& operator=(const TProxyContext&) = delete;

  THeadClock Head;

 private:
  TRelayCounters& counters_;
};

// The head clock of a context; a context of another kind (a server told to make others) gets
// one for each call, started then.
class THeadState {
 public:
  explicit THeadState(TNetContext* context) {
    if (auto* proxyContext = dynamic_cast<TProxyContext*>(context)) {
      clock_ = &proxyContext->Head;
    } else {
      own_ = std::make_unique<THeadClock>();
      clock_ = own_.get();
    }
  }
  THeadClock& operator*() const { return *clock_; }
  THeadClock* operator->() const { return clock_; }

 private:
  THeadClock* clock_ = nullptr;
  std::unique_ptr<THeadClock> own_;
};

// Closes an outbound connection when its relay ends, however it ends, without a last look at
// it (a receive): whatever the origin still sends is not wanted.
class TOutboundCloser {
 public:
  explicit TOutboundCloser(TNetTCPClient& client) : client_(client) {}
  ~TOutboundCloser() {
    try {
      client_.CloseConnection(false);
    } catch (...) {  // the relay's own outcome is the one reported
    }
  }
  TOutboundCloser(const TOutboundCloser&) = delete;
  TOutboundCloser& operator=(const TOutboundCloser&) = delete;

 private:
  TNetTCPClient& client_;
};

}  // namespace

// ---- Outbound registry

class TNetHTTPProxyServer::TOutboundRegistration {
 public:
  TOutboundRegistration(TNetHTTPProxyServer& server, TNetSocketHandle* handle)
      : server_(server), handle_(handle) {
    server_.RegisterOutbound(handle_);
  }
  ~TOutboundRegistration() { server_.UnregisterOutbound(handle_); }
  TOutboundRegistration(const TOutboundRegistration&) = delete;
  TOutboundRegistration& operator=(const TOutboundRegistration&) = delete;

 private:
  TNetHTTPProxyServer& server_;
  TNetSocketHandle* handle_;
};

void TNetHTTPProxyServer::RegisterOutbound(TNetSocketHandle* handle) {
  std::lock_guard guard(outbound_lock_);
  // A relay that gets this far while the server stops goes no further.
  if (stopping_) throw EAbort("Operation aborted");
  outbound_.push_back(handle);
}

void TNetHTTPProxyServer::UnregisterOutbound(TNetSocketHandle* handle) noexcept {
  std::lock_guard guard(outbound_lock_);
  if (auto found = std::find(outbound_.begin(), outbound_.end(), handle);
      found != outbound_.end()) {
    outbound_.erase(found);
  }
}

// ---- Server

TNetHTTPProxyServer::TNetHTTPProxyServer(TComponent* owner) : TNetCmdTCPServer(owner) {
  SetDefaultPort(DefaultProxyPort);
  // Each connection's context carries its request head's clock and allowance.
  SetContextType([this](TNetTCPConnection* connection, TNetYarn* yarn,
                        TThreadList<TNetContext>* list) {
    return std::unique_ptr<TNetContext>(new TProxyContext(connection, yarn, list, relay_counters_));
  });
  Greeting()->Text().Clear();
  ReplyUnknownCommand()->Text().Clear();
}

TNetHTTPProxyServer::~TNetHTTPProxyServer() {
  // Stopped here, while the relays' registry still exists.
  StopForDestruction();
}

TOnHTTPDocument TNetHTTPProxyServer::OnHTTPDocument() const {
  std::lock_guard guard(document_lock_);
  return on_http_document_;
}

void TNetHTTPProxyServer::SetOnHTTPDocument(TOnHTTPDocument handler) {
  std::lock_guard guard(document_lock_);
  on_http_document_ = std::move(handler);
}

TClientAddressMap TNetHTTPProxyServer::ClientAddressMap() const {
  std::lock_guard guard(address_map_lock_);
  return address_map_;
}

void TNetHTTPProxyServer::SetClientAddressMap(TClientAddressMap map) {
  std::lock_guard guard(address_map_lock_);
  address_map_ = std::move(map);
}

void TNetHTTPProxyServer::SetLocalNetworksSource(TLocalNetworksSource source) {
  std::lock_guard guard(networks_lock_);
  networks_source_ = std::move(source);
  // The next decision reads the new source.
  networks_read_ = false;
}

std::string TNetHTTPProxyServer::ClientAddress(TNetTCPConnection& connection) const {
  std::string peer = PeerAddressOf(connection);
  const TClientAddressMap map = ClientAddressMap();
  return map ? map(peer) : peer;
}

void TNetHTTPProxyServer::SetUpCommandHandlers() {
  TNetCmdTCPServer::SetUpCommandHandlers();
  struct Entry {
    const char* command;
    void (TNetHTTPProxyServer::*routine)(TNetCommand&);
  };
  static constexpr Entry entries[] = {
      {"GET", &TNetHTTPProxyServer::RelayGet},
      {"POST", &TNetHTTPProxyServer::RelayPost},
      {"HEAD", &TNetHTTPProxyServer::AcceptHead},
      {"CONNECT", &TNetHTTPProxyServer::OpenTunnel},
  };
  for (const Entry& entry : entries) {
    TNetCommandHandler* handler = CommandHandlers()->Add();
    handler->SetCommand(entry.command);
    handler->OnCommand = [this, routine = entry.routine](TNetCommand& command) {
      (this->*routine)(command);
    };
    handler->SetParseParams(true);
    handler->SetDisconnect(true);
  }
  Greeting()->ResetReply();
}

void TNetHTTPProxyServer::StopServer() {
  {
    std::lock_guard guard(outbound_lock_);
    stopping_ = true;
    for (TNetSocketHandle* handle : outbound_) {
      try {
        handle->ReleaseSocket();
      } catch (...) {  // one connection's failure does not keep the others open
      }
    }
  }
  std::exception_ptr failure;
  try {
    TNetCmdTCPServer::StopServer();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard guard(outbound_lock_);
    stopping_ = false;
  }
  if (failure) std::rethrow_exception(failure);
}

void TNetHTTPProxyServer::StartServer() {
  relay_counters_.ResetRelayed();
  ReadLocalNetworks(true);
  TNetCmdTCPServer::StartServer();
}

void TNetHTTPProxyServer::FireAfterBind() {
  // Every client connection gets Nagle off (its relays) and the send limit. Set once on each
  // listening socket, they come with every accepted socket where the system passes them on
  // (Linux), and the per-connection calls find them in place; elsewhere those calls set them.
  std::vector<std::int32_t> ports;
  for (int i = 0; i < Bindings()->Count(); ++i) {
    TNetSocketHandle* binding = Bindings()->BindingAt(i);
    if (!binding->SocketAllocated()) continue;
    binding->SetOption(NetProtocolTCP, NetOptionTCPNoDelay, 1);
    binding->SetSendStallLimit(SendStallLimit());
    ports.push_back(binding->Port());
  }
  {
    std::lock_guard guard(ports_lock_);
    listening_ports_ = std::move(ports);
  }
  TNetCmdTCPServer::FireAfterBind();
}

void TNetHTTPProxyServer::ReadLocalNetworks(bool force) {
  // A worker that finds the list old waits for a re-read in progress rather than decide with
  // the old list; the re-read it waited for is then fresh enough.
  std::lock_guard guard(networks_lock_);
  const std::uint32_t now = MillisecondTicks();
  if (!force && networks_read_ && TicksElapsed(networks_read_at_, now) < NetworksMaxAge) return;
  networks_ = networks_source_ ? networks_source_() : GlobalStack()->LocalNetworks();
  access_.SetLocalNetworks(networks_);
  networks_read_ = true;
  networks_read_at_ = MillisecondTicks();
}

std::vector<TNetLocalNetwork> TNetHTTPProxyServer::LocalNetworks() {
  ReadLocalNetworks(false);
  std::lock_guard guard(networks_lock_);
  return networks_;
}

std::int32_t TNetHTTPProxyServer::ServedPort() const {
  if (Active()) {
    std::lock_guard guard(ports_lock_);
    if (!listening_ports_.empty()) return listening_ports_.front();
  }
  return DefaultPort();
}

bool TNetHTTPProxyServer::ClientAllowed(const std::string& client) {
  // A network this machine joined or left since the list was read counts either way.
  ReadLocalNetworks(false);
  return access_.ClientAllowed(client);
}

bool TNetHTTPProxyServer::TargetAllowed(const std::string& client, TNetTCPClient& target) {
  // Without a host the connect itself fails, as for every client.
  if (target.Host().empty()) return true;
  const std::string address =
      name_resolver_ ? name_resolver_(target.Host(), target.IPVersion())
                     : GlobalStack()->ResolveToAddress(target.Host(), target.IPVersion());
  ReadLocalNetworks(false);
  // A request to the proxy itself would be relayed to itself again, one more worker and two
  // more connections per hop, for as long as the target text lasts: refused for everyone.
  if (ListensOn(target.Port()) && access_.IsThisMachine(address)) return false;
  if (!access_.TargetAllowed(client, address)) return false;
  // The address checked is the one connected to: no second look-up may answer otherwise.
  target.SetHost(address);
  return true;
}

bool TNetHTTPProxyServer::ListensOn(std::int32_t port) const {
  std::lock_guard guard(ports_lock_);
  return std::find(listening_ports_.begin(), listening_ports_.end(), port) !=
         listening_ports_.end();
}

namespace {

// A receiver for a client's head: each wait lasts what is left of the head's time limit.
TReceiveMore HeadReceiver(TNetIOHandler& io, const THeadClock& head, std::int32_t limit) {
  return DeadlineReceiver(io, head.Started, limit);
}

// Takes a body that is not forwarded: counts it and keeps nothing.
class TDiscardStream : public TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t count) override {
    size_ += count;
    return count;
  }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return size_; }
  std::int64_t Size() override { return size_; }
  void SetSize(std::int64_t size) override { size_ = size; }

 private:
  std::int64_t size_ = 0;
};

void LimitSends(TNetTCPConnection& connection, std::int32_t limit) {
  TNetSocketHandle* handle = SocketHandleOf(connection.IOHandler());
  if (handle != nullptr && handle->SocketAllocated()) handle->SetSendStallLimit(limit);
}

}  // namespace

bool TNetHTTPProxyServer::HandleExecute(TNetContext& context) {
  TNetTCPConnection* connection = context.PeerConnection();
  if (connection == nullptr) return TNetCmdTCPServer::HandleExecute(context);
  connection->RequireIOHandler();
  TNetIOHandler& io = *connection->IOHandler();
  const THeadState head(&context);
  if (!head->Prepared) {
    LimitSends(*connection, SendStallLimit());
    head->Prepared = true;
  }
  // The access check comes before the wait, so that a refused client is timed as any other.
  const bool allowed = ClientAllowed(ClientAddress(*connection));
  const TReceiveMore more = HeadReceiver(io, *head, HeadTimeLimit());
  const THeadRead line = AwaitLine(io, more, head->Allowance);
  if (line == hrTooLarge) {
    AnswerAndEnd(io, HeaderFieldsTooLargeAnswer);
  } else if (line != hrDone) {
    // Silent, or gone before a whole line came: closed without an answer.
  } else if (allowed) {
    // The line is dispatched without the command server's look at the connection first: that
    // look would take a client's end of stream in, and the handler closes a connection whose
    // peer has ended. A client that ends its sending right after its request still reads the
    // answer.
    RunCommandLine(context);
    // A request whose line a handler answered without reading the rest (the help listing for
    // a "HELP" method) still has its head and body to come: they are read, not run.
    if (head->RequestOpen && connection->IsConnected()) FinishUnrelayedRequest(context);
    // The next line, if the connection carries one, has its own time and allowance.
    head->Restart();
    return connection->IsConnected();
  } else {
    // The request is read first (within the head's limits), so that the answer is not lost to
    // a reset for unread input.
    // The request line is buffered and counted already.
    io.ReadLine();
    TNetHeaderList ignored;
    const THeadRead rest = ReadHeaderLines(io, more, head->Allowance, ignored);
    if (rest == hrDone || rest == hrTooLarge) {
      io.WriteText(rest == hrDone ? ForbiddenAnswer : HeaderFieldsTooLargeAnswer);
      DropInputBeforeClose(io);
    }
  }
  connection->CloseConnection(true);
  return false;
}

std::string TNetHTTPProxyServer::ReadCommandLine(TNetContext& context) {
  std::string line = TNetCmdTCPServer::ReadCommandLine(context);
  const THeadState head(&context);
  head->RequestOpen = IsRequestLine(line);
  return line;
}

void TNetHTTPProxyServer::AnswerUnknownCommand(TNetContext& context, const std::string& line) {
  TNetCmdTCPServer::AnswerUnknownCommand(context, line);
  const THeadState head(&context);
  if (head->RequestOpen || IsRequestLine(line)) FinishUnrelayedRequest(context);
}

void TNetHTTPProxyServer::FinishUnrelayedRequest(TNetContext& context) {
  TNetTCPConnection* connection = context.PeerConnection();
  if (connection == nullptr) return;
  // A request that is not relayed: its header lines are answered one by one as any unknown
  // line, within the head's limits; its body, announced by the head's framing, is data and is
  // dropped, never read as lines.
  TNetIOHandler& io = *connection->IOHandler();
  const THeadState head(&context);
  head->RequestOpen = false;
  const TReceiveMore more = HeadReceiver(io, *head, HeadTimeLimit());
  TNetHeaderList headers;
  std::string headerLine;
  for (;;) {
    const THeadRead read = ReadHeadLine(io, more, head->Allowance, headerLine);
    if (read == hrTooLarge) {
      io.WriteText(HeaderFieldsTooLargeAnswer);
      EndAfterAnswer(*connection);
      return;
    }
    if (read != hrDone) RaiseForUnfinishedRead(read);
    if (headerLine.empty()) break;
    TNetCmdTCPServer::AnswerUnknownCommand(context, headerLine);
    headers.Add(std::move(headerLine));
  }
  const TRequestFraming framing = CheckRequestHead(headers);
  TBodyRead read = brDone;
  if (framing.Verdict != fvGood) {
    // A body that cannot be told from what follows it cannot be skipped.
    read = brBad;
  } else if (framing.Framing != bfNone) {
    TDiscardStream dropped;
    read = ReadAnnouncedBody(io, framing, BodyReceiver(io, BodyIdleLimit()),
                             TrailerReceiver(io, HeadTimeLimit()), dropped);
  }
  switch (read) {
    case brDone:
      return;
    case brBad:
    case brTooLarge:
      EndAfterAnswer(*connection);
      return;
    default:
      RaiseForUnfinishedRead(read);
  }
}

void TNetHTTPProxyServer::AcceptHead(TNetCommand& command) {
  // The answer goes out here rather than after the routine, so that the header lines the
  // client sent can be dropped before the close.
  command.SendAnswer();
  DropUnreadInputBeforeClose(*ClientConnection(command).IOHandler());
}

void TNetHTTPProxyServer::RelayGet(TNetCommand& command) { Relay(command, false); }

void TNetHTTPProxyServer::RelayPost(TNetCommand& command) { Relay(command, true); }

namespace {

// The client of a routine that answers by itself: the command layer sends no reply for it.
TNetTCPConnection& AnsweringClient(TNetCommand& command) {
  command.SetReplyWanted(false);
  return ClientConnection(command);
}

// Reads the body the request announces, whole, before the origin server is contacted; a
// chunked body is decoded and its framing headers give way to a Content-Length. Answers the
// refusal for a body that is not relayed, empty when the body was read; raises when the client
// paused too long or left early, so that nothing goes to the origin.
std::string_view ReadRequestBody(TNetCommand& command, TNetIOHandler& clientIO,
                                 const TReceiveMore& more, const TTrailerReceiver& trailerReceiver,
                                 const TRequestFraming& framing, TNetHeaderList& headers,
                                 TStream& body) {
  if (framing.Framing == bfNone) return {};
  if (WaitsForContinue(command, headers)) clientIO.WriteText(ContinueAnswer);
  TBodyRead read;
  try {
    read = ReadAnnouncedBody(clientIO, framing, more, trailerReceiver, body);
  } catch (const EStreamError&) {
    // The body could not be held: its file would leave the temporary folder's file system
    // short of space for others, or the file could not be made or written.
    return ServiceUnavailableAnswer;
  }
  switch (read) {
    case brDone:
      break;
    case brBad:
      return BadRequestAnswer;
    case brTooLarge:
      return PayloadTooLargeAnswer;
    default:
      RaiseForUnfinishedRead(read);
  }
  if (framing.Framing == bfChunked) headers = WithDecodedLength(headers, body.Size());
  return {};
}

// Aims an outbound connection at a target's host and port.
void AimAt(TNetTCPClient& client, const TRequestTarget& target) {
  client.SetHost(target.Host);
  client.SetPort(target.Port);
  client.SetIPVersion(target.IPv6 ? Net_IPv6 : Net_IPv4);
}

}  // namespace

// ---- A relay's or a tunnel's opening

// A relay's or a tunnel's request and its outbound connection. The opening (ReachOrigin for a
// relay, ReachTarget for a tunnel) reads the request from the client as far as the routine
// needs it, in the order that decides which refusal comes first: the head within its limits
// and checked (ReadHead), the target, a relay's body; then the client's access to the target,
// and the outbound connection, registered for StopServer and connected (Connect). It answers
// what the client gets instead of a relay (a refusal, or the proxy's own auto-config file),
// empty when the request goes on: the routine sends it. The
// outbound connection closes when the routine ends, however it ends, without a last look at it.
class TNetHTTPProxyServer::TProxyRequest {
 public:
  explicit TProxyRequest(TNetHTTPProxyServer& server) : server_(server) {
    Outbound.SetIOHandler(&OutboundIO);
  }
  TProxyRequest(const TProxyRequest&) = delete;
  TProxyRequest& operator=(const TProxyRequest&) = delete;

  // A relay's opening: the head, an absolute http target (its text after the authority goes on
  // as it came), the body into body, the origin. The one origin-form target a GET may name is
  // the proxy's own auto-config file (AutoConfig).
  std::string_view ReachOrigin(TNetCommand& command, TNetTCPConnection& client, bool post,
                               TStream& body);
  // A tunnel's opening: the head (refused only for malformed lines), "host:port", "[v6]:port"
  // or either without a port, the target.
  std::string_view ReachTarget(TNetCommand& command, TNetTCPConnection& client);

  // The request's header lines; a relay's as they go to the origin.
  TNetHeaderList Headers;
  TRequestTarget Target;
  TNetIOHandlerStack OutboundIO;
  TNetTCPClient Outbound;

 private:
  // Reads the rest of the request head (its header lines) within the head's limits and checks
  // its framing; a request that forwards no body (a tunnel's) is refused only for malformed
  // lines. Raises when the client went silent or away.
  std::string_view ReadHead(const TNetCommand& command, TNetIOHandler& clientIO, bool forwardsBody);
  // Aims the outbound connection at the target, refuses a target the client may not reach,
  // and connects, registered for StopServer once its socket exists and before the connect
  // starts: a stop then closes it under the connect, or the registration itself refuses to go
  // on. withoutDelay: Nagle's algorithm off before the connect; a relay that writes its
  // request in one send leaves it on (nothing follows that send that it could hold back).
  std::string_view Connect(TNetTCPConnection& client, bool withoutDelay);
  // The auto-config file for a client: its script names the address and port of the local end
  // of the client's own connection, which the client can reach again, and the networks of the
  // access decisions. A body on the GET is read and dropped first, as a relayed GET's is read.
  // 400 when the local end cannot be read.
  std::string_view AutoConfig(TNetCommand& command, TNetTCPConnection& client);

  TNetHTTPProxyServer& server_;
  TRequestFraming framing_;
  std::optional<TOutboundCloser> closer_;
  std::unique_ptr<TOutboundRegistration> registration_;
  std::string own_answer_;
};

std::string_view TNetHTTPProxyServer::TProxyRequest::ReachOrigin(TNetCommand& command,
                                                                 TNetTCPConnection& client,
                                                                 bool post, TStream& body) {
  TNetIOHandler& clientIO = *client.IOHandler();
  if (const std::string_view refusal = ReadHead(command, clientIO, true); !refusal.empty())
    return refusal;
  if (command.ParamList().Count() == 0) return BadRequestAnswer;
  const std::string& target = command.ParamList()[0];
  if (ParseAbsoluteTarget(target, DefaultOriginPort, Target) != tvGood) {
    return !post && IsAutoConfigTarget(target) ? AutoConfig(command, client) : BadRequestAnswer;
  }
  const std::string_view refusal =
      ReadRequestBody(command, clientIO, BodyReceiver(clientIO, server_.BodyIdleLimit()),
                      TrailerReceiver(clientIO, server_.HeadTimeLimit()), framing_, Headers, body);
  if (!refusal.empty()) return refusal;
  Headers = WithTargetHost(Headers, Target.Authority);
  return Connect(client, false);
}

std::string_view TNetHTTPProxyServer::TProxyRequest::ReachTarget(TNetCommand& command,
                                                                 TNetTCPConnection& client) {
  if (const std::string_view refusal = ReadHead(command, *client.IOHandler(), false);
      !refusal.empty()) {
    return refusal;
  }
  switch (ParseTunnelTarget(command.ParamList()[0], DefaultTunnelPort, Target)) {
    case tvGood:
      break;
    case tvBad:
      return BadRequestAnswer;
    case tvNoHost:
      RaiseNew<ENetHostRequired>();
  }
  return Connect(client, true);
}

std::string_view TNetHTTPProxyServer::TProxyRequest::ReadHead(const TNetCommand& command,
                                                              TNetIOHandler& clientIO,
                                                              bool forwardsBody) {
  const THeadState head(command.ClientContext());
  const TReceiveMore more = HeadReceiver(clientIO, *head, server_.HeadTimeLimit());
  const THeadRead read = ReadHeaderLines(clientIO, more, head->Allowance, Headers);
  if (read == hrTooLarge) return HeaderFieldsTooLargeAnswer;
  if (read != hrDone) RaiseForUnfinishedRead(read);
  UnescapeDots(Headers);
  framing_ = CheckRequestHead(Headers);
  if (!forwardsBody && framing_.Verdict != fvBad) framing_ = {};
  // A method alone is left to its routine: a tunnel without a target closes without an answer,
  // a relay without one answers 400.
  const bool methodAlone = command.Line().find(' ') == std::string::npos;
  if (framing_.Verdict == fvGood && !methodAlone && !RequestLineWellFormed(command.Line())) {
    framing_.Verdict = fvBad;
  }
  return framing_.Verdict != fvGood ? AnswerForVerdict(framing_.Verdict) : std::string_view();
}

std::string_view TNetHTTPProxyServer::TProxyRequest::Connect(TNetTCPConnection& client,
                                                             bool withoutDelay) {
  AimAt(Outbound, Target);
  if (!server_.TargetAllowed(server_.ClientAddress(client), Outbound)) return ForbiddenAnswer;
  closer_.emplace(Outbound);
  Outbound.OnAfterBind = [this, withoutDelay](TComponent*) {
    TNetSocketHandle* handle = SocketHandleOf(Outbound.IOHandler());
    if (handle == nullptr) return;
    if (withoutDelay) SendWithoutDelay(Outbound);
    handle->SetSendStallLimit(server_.SendStallLimit());
    // Nothing here reads the outbound connection's local address: no system call asks for it.
    handle->SetLocalAddressWanted(false);
    registration_ = std::make_unique<TOutboundRegistration>(server_, handle);
  };
  Outbound.ConnectToHost();
  SendWithoutDelay(client);
  return {};
}

std::string_view TNetHTTPProxyServer::TProxyRequest::AutoConfig(TNetCommand& command,
                                                                TNetTCPConnection& client) {
  TNetSocketHandle* handle = SocketHandleOf(client.IOHandler());
  const std::string script = handle != nullptr ? ProxyAutoConfigScript(handle->IP(), handle->Port(),
                                                                       server_.LocalNetworks())
                                               : std::string();
  if (script.empty()) return BadRequestAnswer;
  TNetIOHandler& clientIO = *client.IOHandler();
  TDiscardStream dropped;
  const std::string_view refusal = ReadRequestBody(
      command, clientIO, BodyReceiver(clientIO, server_.BodyIdleLimit()),
      TrailerReceiver(clientIO, server_.HeadTimeLimit()), framing_, Headers, dropped);
  if (!refusal.empty()) return refusal;
  own_answer_ = ProxyAutoConfigAnswer(script);
  return own_answer_;
}

// ---- The routines

void TNetHTTPProxyServer::Relay(TNetCommand& command, bool post) {
  TNetTCPConnection& client = AnsweringClient(command);
  TNetIOHandler& clientIO = *client.IOHandler();
  TSpoolStream body(BodySpoolThreshold(), &body_memory_);
  body.SetDiskReserve(BodySpoolDiskReserve());
  TProxyRequest request(*this);
  if (const std::string_view refusal = request.ReachOrigin(command, client, post, body);
      !refusal.empty()) {
    AnswerAndEnd(clientIO, refusal);
    return;
  }
  relay_counters_.AddRelayed(
      SendRequest(request.Outbound, post, request.Target.Path, request.Headers, body));
  RelayAnswer(client, request.Outbound, request.Target.Path);
  // A client that sent more than this one request has it dropped before the close; one that
  // sent nothing more was just looked at, and closes without a second look.
  if (DropUnreadInputBeforeClose(clientIO)) client.CloseConnection(false);
}

void TNetHTTPProxyServer::RelayAnswer(TNetTCPConnection& client, TNetTCPClient& origin,
                                      const std::string& path) {
  TNetIOHandler& clientIO = *client.IOHandler();
  TNetIOHandler& originIO = *origin.IOHandler();
  // The origin's silence limit bounds the relay's waits on it and its own reads (a body
  // collected for a document handler).
  const std::int32_t silence = OriginSilenceLimit();
  origin.SetReadTimeout(silence > 0 ? silence : 0);
  TRelayWait wait(originIO, clientIO, silence, ClientWatchInterval);
  TNetHeaderList answer;
  TAnswerFraming framing;
  if (!ReadFinalAnswer(originIO, wait, HeadTimeLimit(), answer, framing)) {
    clientIO.WriteText(BadGatewayAnswer);
    return;
  }
  const std::int64_t length = AnswerHasBody(answer) ? framing.Length : 0;
  RelayBody(origin, client, path, length, answer, wait);
}

void TNetHTTPProxyServer::RelayBody(TNetTCPConnection& source, TNetTCPConnection& destination,
                                    const std::string& path, std::int64_t length,
                                    const TNetHeaderList& headers, TRelayWait& wait) {
  source.RequireIOHandler();
  destination.RequireIOHandler();
  TNetIOHandler& in = *source.IOHandler();
  TNetIOHandler& out = *destination.IOHandler();
  // Copied once: the relay that collects the body for a handler calls that same handler.
  const TOnHTTPDocument handler = OnHTTPDocument();
  if (!handler) {
    StreamAnswer(in, out, headers, length, wait, &relay_counters_);
    return;
  }
  // A handler sees (and may replace) the whole body before anything of the answer is sent, so
  // that the head can announce the body that follows it. Until then a failure (the handler's
  // too) closes the client without an answer.
  std::unique_ptr<TStream> stream = ReadWholeBody(in, length);
  FireHTTPDocument(handler, path, stream, headers);
  SendDocument(out, headers, stream.get(), &relay_counters_);
}

void TNetHTTPProxyServer::FireHTTPDocument(const TOnHTTPDocument& handler,
                                           const std::string& document,
                                           std::unique_ptr<TStream>& stream,
                                           const TNetHeaderList& headers) {
  // The caller's copy, taken under the lock, is called without it: a handler may be detached
  // meanwhile.
  if (handler) handler(*this, document, stream, headers);
}

void TNetHTTPProxyServer::OpenTunnel(TNetCommand& command) {
  TNetTCPConnection& client = AnsweringClient(command);
  TNetIOHandler& clientIO = *client.IOHandler();
  TProxyRequest request(*this);
  if (const std::string_view refusal = request.ReachTarget(command, client); !refusal.empty()) {
    AnswerAndEnd(clientIO, refusal);
    return;
  }
  clientIO.WriteText(TunnelAnswer);
  // No period: an idle tunnel's worker sleeps until bytes, an end, or the server's stop.
  RunTunnel(clientIO, request.OutboundIO, TimeoutInfinite, &tunnel_idle_waits_, &relay_counters_);
}

}  // namespace quenstral
