#include "proxy/NetHTTPProxyServer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "core/command/NetCommandHandlers.h"
#include "core/server/NetContext.h"
#include "core/connection/NetIOHandlerStack.h"
#include "core/connection/NetReply.h"
#include "core/connection/NetTCPClient.h"
#include "core/connection/NetTCPConnection.h"
#include "proxy/NetHTTPFraming.h"
#include "proxy/NetHTTPRelay.h"
#include "proxy/NetURI.h"
#include "runtime/Stream.h"
#include "system/NetException.h"
#include "system/NetSocketHandle.h"
#include "system/NetStack.h"

namespace quenstral {

namespace {

constexpr const char* TunnelAnswer =
    "HTTP/1.0 200 Connection established\r\n"
    "Proxy-agent: Quenstral-Proxy/1.1\r\n"
    "\r\n";

TNetTCPConnection& ClientConnection(TNetCommand& command) {
  TNetContext* context = command.ClientContext();
  if (context == nullptr || context->PeerConnection() == nullptr) {
    RaiseNew<ENetNotConnected>();
  }
  TNetTCPConnection& connection = *context->PeerConnection();
  connection.RequireIOHandler();
  return connection;
}

// How old the list of the machine's networks may be when a decision needs it.
constexpr std::uint32_t NetworksMaxAge = 1000;

// The client's address as the socket layer gives it; empty without a socket.
std::string PeerAddressOf(TNetTCPConnection& connection) {
  TNetIOHandlerSocket* socket = connection.SocketView();
  if (socket == nullptr || socket->SocketHandle() == nullptr) return {};
  return socket->SocketHandle()->PeerAddress();
}

// A target port the system can connect to; anything else ends the relay as an unreachable
// target does.
std::int32_t TargetPort(std::string_view text, std::int32_t fallback) {
  const std::int32_t port = IntOrDefault(text, fallback);
  if (port < 1 || port > 65535) RaiseNew<ENetPortRequired>();
  return port;
}

// An HTTP/1.1 client that announced "Expect: 100-continue" waits for leave before it sends its
// body. It gets that leave from this proxy at once: the body is read here, before the origin
// server is even contacted.
bool WaitsForContinue(TNetCommand& command, const TNetHeaderList& headers) {
  return command.ParamList().Count() > 1 && command.ParamList()[1] == "HTTP/1.1" &&
         SameTextNoCase(headers.ValueOf("Expect"), "100-continue");
}

// Closes an outbound connection when its relay ends, however it ends.
class TOutboundCloser {
 public:
  explicit TOutboundCloser(TNetTCPClient& client) : client_(client) {}
  ~TOutboundCloser() {
    try {
      client_.CloseConnection(true);
    } catch (...) {  // the relay's own outcome is the one reported
    }
  }
  TOutboundCloser(const TOutboundCloser&) = delete;
  TOutboundCloser& operator=(const TOutboundCloser&) = delete;

 private:
  TNetTCPClient& client_;
};

}  // namespace

// ---------------------------------------------------------------- outbound registry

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
  if (auto found = std::find(outbound_.begin(), outbound_.end(), handle); found != outbound_.end()) {
    outbound_.erase(found);
  }
}

void TNetHTTPProxyServer::ConnectOutbound(TNetTCPClient& client,
                                          std::unique_ptr<TOutboundRegistration>& registration) {
  // Registered once its socket exists and before the connect starts: a stop then closes it
  // under the connect, or the registration itself refuses to go on.
  client.OnAfterBind = [this, &client, &registration](TComponent*) {
    TNetIOHandlerSocket* socket = client.SocketView();
    if (socket == nullptr || socket->SocketHandle() == nullptr) return;
    socket->SetUseNagle(false);
    registration = std::make_unique<TOutboundRegistration>(*this, socket->SocketHandle());
  };
  client.ConnectToHost();
}

// ---------------------------------------------------------------- server

TNetHTTPProxyServer::TNetHTTPProxyServer(TComponent* owner) : TNetCmdTCPServer(owner) {
  SetDefaultPort(DefaultProxyPort);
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
    handler->OnCommand = [this, routine = entry.routine](TNetCommand& command) { (this->*routine)(command); };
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
  ReadLocalNetworks(true);
  TNetCmdTCPServer::StartServer();
}

void TNetHTTPProxyServer::ReadLocalNetworks(bool force) {
  std::unique_lock guard(networks_lock_, std::defer_lock);
  if (force) {
    guard.lock();
  } else if (!guard.try_lock()) {
    return;  // another worker reads them right now
  }
  const std::uint32_t now = MillisecondTicks();
  if (!force && networks_read_ && TicksElapsed(networks_read_at_, now) < NetworksMaxAge) return;
  access_.SetLocalNetworks(GlobalStack()->LocalNetworks());
  networks_read_ = true;
  networks_read_at_ = now;
}

bool TNetHTTPProxyServer::ClientAllowed(const std::string& client) {
  if (access_.ClientAllowed(client)) return true;
  // An address this machine got since the list was read must not be refused for it.
  ReadLocalNetworks(false);
  return access_.ClientAllowed(client);
}

bool TNetHTTPProxyServer::TargetAllowed(const std::string& client, TNetTCPClient& target) {
  // Without a host the connect itself fails, as for every client.
  if (access_.IsLoopbackClient(client) || target.Host().empty()) return true;
  const std::string address = GlobalStack()->ResolveToAddress(target.Host(), target.IPVersion());
  ReadLocalNetworks(false);
  if (!access_.TargetAllowed(client, address)) return false;
  // The address checked is the one connected to: no second look-up may answer otherwise.
  target.SetHost(address);
  return true;
}

bool TNetHTTPProxyServer::HandleExecute(TNetContext& context) {
  TNetTCPConnection* connection = context.PeerConnection();
  if (connection == nullptr || ClientAllowed(PeerAddressOf(*connection))) {
    return TNetCmdTCPServer::HandleExecute(context);
  }
  connection->RequireIOHandler();
  TNetIOHandler& io = *connection->IOHandler();
  // The request is read first (within the usual line limits), so that the answer is not lost
  // to a reset for unread input.
  io.ReadLine();
  TNetHeaderList ignored;
  io.CollectLines(&ignored, "", true);
  io.WriteText(ForbiddenAnswer);
  DropInputBeforeClose(io);
  connection->CloseConnection(true);
  return false;
}

void TNetHTTPProxyServer::AcceptHead(TNetCommand& /*command*/) {}

void TNetHTTPProxyServer::RelayGet(TNetCommand& command) { Relay(command, false); }

void TNetHTTPProxyServer::RelayPost(TNetCommand& command) { Relay(command, true); }

namespace {

// Reads the body the request announces, whole, before the origin server is contacted (memory
// grows only with the bytes that arrive); a chunked body is decoded and its framing headers
// give way to a Content-Length. False, with the 400 answer sent, for framing it cannot trust.
bool ReadRequestBody(TNetCommand& command, TNetIOHandler& clientIO, TNetHeaderList& headers,
                     TMemoryStream& body) {
  const TAnnouncedBody announced = AnnouncedBody(headers);
  if (announced.framing == bfBad) {
    clientIO.WriteText(BadRequestAnswer);
    return false;
  }
  if (announced.framing != bfNone && WaitsForContinue(command, headers)) {
    clientIO.WriteText(ContinueAnswer);
  }
  if (announced.framing == bfLength) {
    clientIO.ReadIntoStream(&body, announced.length, false);
  } else if (announced.framing == bfChunked) {
    if (!ReadChunkedBody(clientIO, body)) {
      clientIO.WriteText(BadRequestAnswer);
      return false;
    }
    headers = WithDecodedLength(headers, body.Size());
  }
  return true;
}

// Aims the origin connection at the URI's host and port and answers the path to ask it for.
std::string AimAtOrigin(TNetTCPClient& origin, const std::string& uriText) {
  const TNetURI uri(uriText);
  origin.SetPort(TargetPort(uri.PortText(), TNetHTTPProxyServer::DefaultOriginPort));
  origin.SetHost(uri.HostName());
  // A bracketed host is an IPv6 literal.
  origin.SetIPVersion(uri.Family());
  std::string path = uri.Directory() + uri.FileName() + uri.Query();
  if (path.empty()) path.push_back('/');
  return path;
}

// The request as HTTP/1.0; a body that fits one send goes out with its head.
void SendRequest(TNetIOHandler& originIO, bool post, const std::string& path,
                 const TNetHeaderList& headers, TMemoryStream& body) {
  std::string requestLine(post ? "POST " : "GET ");
  requestLine.append(path).append(" HTTP/1.0\r\n");
  std::string request = HeaderBlock(std::move(requestLine), headers);
  const std::int64_t bodySize = body.Size();
  if (bodySize > 0 && bodySize <= originIO.SendBufferSize()) {
    request.append(reinterpret_cast<const char*>(body.Memory()), static_cast<std::size_t>(bodySize));
    originIO.WriteText(request);
  } else {
    originIO.WriteText(request);
    if (bodySize > 0) originIO.WriteStream(&body, 0);
  }
}

// The origin's final answer head. Interim answers are dropped: the request went out as
// HTTP/1.0, and a client that waited for leave to send its body got that from this proxy.
TNetHeaderList ReadFinalAnswer(TNetIOHandler& originIO) {
  TNetHeaderList answer;
  do {
    answer.Clear();
    if (originIO.CollectBlock(&answer, "", true) == rrTimedOut) RaiseNew<ENetReadTimeout>();
  } while (IsInterimAnswer(answer));
  return answer;
}

}  // namespace

void TNetHTTPProxyServer::Relay(TNetCommand& command, bool post) {
  command.SetReplyWanted(false);
  TNetTCPConnection& client = ClientConnection(command);
  TNetIOHandler& clientIO = *client.IOHandler();

  TNetHeaderList requestHeaders;
  clientIO.CollectLines(&requestHeaders, "", true);
  TMemoryStream requestBody;
  if (!ReadRequestBody(command, clientIO, requestHeaders, requestBody)) return;

  TNetIOHandlerStack originIO;
  TNetTCPClient origin;
  origin.SetIOHandler(&originIO);
  const std::string path = AimAtOrigin(origin, command.ParamList()[0]);
  if (!TargetAllowed(PeerAddressOf(client), origin)) {
    clientIO.WriteText(ForbiddenAnswer);
    return;
  }
  const std::int32_t silence = OriginSilenceLimit();
  origin.SetReadTimeout(silence > 0 ? silence : 0);

  TOutboundCloser closer(origin);
  std::unique_ptr<TOutboundRegistration> registration;
  ConnectOutbound(origin, registration);
  SendWithoutDelay(client);
  SendRequest(originIO, post, path, requestHeaders, requestBody);

  const TNetHeaderList answer = ReadFinalAnswer(originIO);
  std::int64_t length = IntOrDefault(answer.ValueOf("Content-Length"), -1);
  if (length < 0) length = -1;
  if (!AnswerHasBody(answer)) length = 0;
  RelayBody(origin, client, path, HeaderBlock({}, answer), length, answer);
}

void TNetHTTPProxyServer::RelayBody(TNetTCPConnection& source, TNetTCPConnection& destination,
                                    const std::string& path, std::string head,
                                    std::int64_t length, const TNetHeaderList& headers) {
  source.RequireIOHandler();
  destination.RequireIOHandler();
  TNetIOHandler& in = *source.IOHandler();
  TNetIOHandler& out = *destination.IOHandler();
  if (!OnHTTPDocument()) {
    // A small answer then leaves in one send (one packet) instead of two.
    length -= TakeBufferedBody(in, head, length);
    out.WriteText(head);
    if (length != 0) StreamBody(in, out, length);
    return;
  }
  out.WriteText(head);
  // A handler sees (and may replace) the whole body before anything of it is sent.
  std::unique_ptr<TStream> stream = std::make_unique<TMemoryStream>();
  if (length != 0) in.ReadIntoStream(stream.get(), length, length < 0);
  stream->SetPosition(0);
  FireHTTPDocument(path, stream, headers);
  // A handler that leaves no stream leaves no body.
  if (stream) out.WriteStream(stream.get(), 0);
}

void TNetHTTPProxyServer::FireHTTPDocument(const std::string& document, std::unique_ptr<TStream>& stream,
                                           const TNetHeaderList& headers) {
  // Copied under the lock, called without it: a handler may be detached meanwhile.
  const TOnHTTPDocument handler = OnHTTPDocument();
  if (handler) handler(*this, document, stream, headers);
}

void TNetHTTPProxyServer::OpenTunnel(TNetCommand& command) {
  command.SetReplyWanted(false);
  TNetTCPConnection& client = ClientConnection(command);
  TNetIOHandler& clientIO = *client.IOHandler();

  TNetHeaderList requestHeaders;
  clientIO.CollectLines(&requestHeaders, "", true);
  const std::string target = command.ParamList()[0];

  TNetIOHandlerStack targetIO;
  TNetTCPClient remote;
  remote.SetIOHandler(&targetIO);
  // "host:port", "[v6]:port" or either without a port.
  const TNetHostAndPort hostAndPort = SplitHostAndPort(target);
  if (hostAndPort.Bracketed) remote.SetIPVersion(Net_IPv6);
  remote.SetHost(hostAndPort.Host);
  remote.SetPort(TargetPort(hostAndPort.Port, DefaultTunnelPort));
  if (!TargetAllowed(PeerAddressOf(client), remote)) {
    clientIO.WriteText(ForbiddenAnswer);
    return;
  }

  TOutboundCloser closer(remote);
  std::unique_ptr<TOutboundRegistration> registration;
  ConnectOutbound(remote, registration);
  SendWithoutDelay(client);
  clientIO.WriteText(TunnelAnswer);

  clientIO.SetReadTimeout(TunnelReadTimeout);
  targetIO.SetReadTimeout(TunnelReadTimeout);
  RunTunnel(clientIO, targetIO, TunnelReadTimeout);
}

}  // namespace quenstral
