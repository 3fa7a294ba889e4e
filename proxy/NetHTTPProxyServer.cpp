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

// Most pieces forwarded from the other side of a tunnel once one side has closed: what had
// already arrived, not a new transfer.
constexpr int TunnelLeftoverPieces = 64;

TNetTCPConnection& ClientConnection(TNetCommand& command) {
  TNetContext* context = command.ClientContext();
  if (context == nullptr || context->PeerConnection() == nullptr) {
    RaiseNew<ENetNotConnected>();
  }
  TNetTCPConnection& connection = *context->PeerConnection();
  connection.RequireIOHandler();
  return connection;
}

// Header blocks go out as one send each: the lines, each ended by CR LF, and the empty line.
std::string HeaderBlock(std::string head, const TStringList& lines) {
  std::size_t size = head.size() + 2;
  for (int i = 0; i < lines.Count(); ++i) size += lines[i].size() + 2;
  head.reserve(size);
  for (int i = 0; i < lines.Count(); ++i) {
    head += lines[i];
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

constexpr const char* BadRequestAnswer = "HTTP/1.0 400 Bad Request\r\n\r\n";
constexpr const char* ForbiddenAnswer = "HTTP/1.0 403 Forbidden\r\n\r\n";

// How old the list of the machine's networks may be when a decision needs it.
constexpr std::uint32_t NetworksMaxAge = 1000;

// The client's address as the socket layer gives it; empty without a socket.
std::string PeerAddressOf(TNetTCPConnection& connection) {
  TNetIOHandlerSocket* socket = connection.SocketView();
  if (socket == nullptr || socket->SocketHandle() == nullptr) return {};
  return socket->SocketHandle()->PeerAddress();
}
constexpr const char* ContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::int64_t MaxRequestBody = std::numeric_limits<std::int32_t>::max();

// The status code of an answer's status line; 0 when there is none.
std::int32_t StatusCode(const TNetHeaderList& answer) {
  if (answer.Count() == 0) return 0;
  std::string rest = answer[0];
  TakeToken(rest, " ");
  return IntOrDefault(TakeToken(rest, " "), 0);
}

// An interim answer (1xx) comes before the real one.
bool IsInterimAnswer(const TNetHeaderList& answer) {
  const std::int32_t code = StatusCode(answer);
  return code >= 100 && code < 200;
}

// Answers with these codes end at their empty line, whatever their headers say.
bool AnswerHasBody(const TNetHeaderList& answer) {
  const std::int32_t code = StatusCode(answer);
  return !(IsInterimAnswer(answer) || code == 204 || code == 304);
}

// A target port the system can connect to; anything else ends the relay as an unreachable
// target does.
std::int32_t TargetPort(std::string_view text, std::int32_t fallback) {
  const std::int32_t port = IntOrDefault(text, fallback);
  if (port < 1 || port > 65535) RaiseNew<ENetPortRequired>();
  return port;
}

// How a request announces its body: by its length, by chunks, not at all, or in a way this
// proxy cannot relay safely.
enum class TBodyFraming { bfNone, bfLength, bfChunked, bfBad };
using enum TBodyFraming;

struct TAnnouncedBody {
  TBodyFraming framing = bfNone;
  std::int32_t length = 0;
};

bool IsFramingHeader(std::string_view name) {
  return SameTextNoCase(name, "Transfer-Encoding") || SameTextNoCase(name, "Content-Length");
}

// Chunked framing wins over a length. A transfer coding other than chunked alone, lengths
// that disagree, or a blank between a framing header's name and its colon would leave this
// proxy and the origin server reading different bodies: such a request is refused. A length
// that is not a positive 32-bit number counts as absent.
TAnnouncedBody AnnouncedBody(const TNetHeaderList& headers) {
  bool transferCoded = false;
  std::vector<std::string> codings;
  std::string length;
  bool hasLength = false;
  for (int i = 0; i < headers.Count(); ++i) {
    // Only names that start as the framing headers' do are cut out of their lines.
    const char first = headers[i].empty() ? '\0' : static_cast<char>(headers[i][0] | 0x20);
    if (first != 't' && first != 'c') continue;
    const std::string name = headers.NameOfLine(i);
    const std::string trimmed = Trim(name);
    if (!IsFramingHeader(trimmed)) continue;
    if (trimmed.size() != name.size()) return {bfBad};
    const std::string value = headers.ValueOfLine(i);
    if (SameTextNoCase(trimmed, "Content-Length")) {
      if (hasLength && value != length) return {bfBad};
      length = value;
      hasLength = true;
      continue;
    }
    transferCoded = true;
    TStringList parts;
    SplitAndTrim(value, &parts, ",");
    for (int j = 0; j < parts.Count(); ++j) {
      if (!parts[j].empty()) codings.push_back(parts[j]);
    }
  }
  if (transferCoded) {
    if (codings.size() == 1 && SameTextNoCase(codings[0], "chunked")) return {bfChunked};
    return {bfBad};
  }
  const std::int32_t size = IntOrDefault(length, 0);
  if (size > 0) return {bfLength, size};
  return {};
}

// A chunk-size line: hexadecimal digits, then optional blanks and extensions after ";".
bool ParseChunkSize(const std::string& line, std::int64_t& size) {
  std::size_t i = 0;
  size = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    size = size * 16 + digit;
    if (size > MaxRequestBody) return false;
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i == line.size() || line[i] == ';';
}

// Reads a chunked body, decoded, into body; extensions and trailer lines are dropped. False
// when the chunks are malformed or add up to more than a relayed body can hold.
bool ReadChunkedBody(TNetIOHandler& io, TStream& body) {
  for (;;) {
    std::int64_t size = 0;
    if (!ParseChunkSize(io.ReadLine(), size)) return false;
    if (size == 0) break;
    if (body.Size() + size > MaxRequestBody) return false;
    io.ReadIntoStream(&body, size, false);
    if (!io.ReadLine().empty()) return false;
  }
  while (!io.ReadLine().empty()) {
  }
  return true;
}

// The header lines of a request whose chunked body goes on decoded: the framing headers (with
// their continuation lines) give way to one Content-Length where the first of them stood.
TNetHeaderList WithDecodedLength(const TNetHeaderList& headers, std::int64_t length) {
  TNetHeaderList forwarded;
  bool replaced = false;
  bool dropping = false;
  for (int i = 0; i < headers.Count(); ++i) {
    if (TNetHeaderList::IsContinuationLine(headers[i])) {
      if (!dropping) forwarded.Add(headers[i]);
      continue;
    }
    dropping = IsFramingHeader(Trim(headers.NameOfLine(i)));
    if (!dropping) {
      forwarded.Add(headers[i]);
    } else if (!replaced) {
      forwarded.Add("Content-Length: " + std::to_string(length));
      replaced = true;
    }
  }
  return forwarded;
}

// An HTTP/1.1 client that announced "Expect: 100-continue" waits for leave before it sends its
// body. It gets that leave from this proxy at once: the body is read here, before the origin
// server is even contacted.
bool WaitsForContinue(TNetCommand& command, const TNetHeaderList& headers) {
  return command.ParamList().Count() > 1 && command.ParamList()[1] == "HTTP/1.1" &&
         SameTextNoCase(headers.ValueOf("Expect"), "100-continue");
}

// Header blocks are written in one send; bodies and tunnel bytes must not wait for the peer's
// delayed acknowledgement of them.
void SendWithoutDelay(TNetTCPConnection& connection) {
  if (TNetIOHandlerSocket* socket = connection.SocketView(); socket && socket->HasSocket()) {
    socket->SetUseNagle(false);
  }
}

// One side of a relay or tunnel. Bytes the I/O handler already holds come first; after them,
// a plain socket handler is read and written straight on its socket into one reused buffer,
// so the bytes are copied once on their way through. A handler with an intercept (or without
// a socket) goes through its own reads and writes, so that the intercept sees every byte.
class TRelaySide {
 public:
  explicit TRelaySide(TNetIOHandler& io) : io_(io) {
    if (auto* socket = dynamic_cast<TNetIOHandlerSocket*>(&io)) handle_ = socket->SocketHandle();
    direct_ = handle_ != nullptr && io.Intercept() == nullptr;
  }

  bool HasPending() const { return io_.PendingInput() && io_.PendingInput()->Available() > 0; }
  // The socket handle to wait on, when this side has one.
  TNetSocketHandle* Handle() const { return handle_; }
  // False once this side's socket is closed (here, or never opened).
  bool HasSocket() const { return handle_ != nullptr && handle_->Socket() != InvalidRawSocket; }

  // True when bytes (or the peer's close) are there within the time; TimeoutInfinite waits
  // without limit. ENetConnClosedGracefully when this side was closed here.
  bool WaitReadable(std::int32_t timeout) {
    if (HasPending() || io_.PeerClosed()) return true;
    if (handle_) return handle_->ReadableWithin(timeout);
    return io_.ReceiveMore(timeout) != rrTimedOut;
  }

  // Takes at most limit bytes that are there now into the start of buffer. Answers the count,
  // 0 when the peer has closed, -1 when nothing is there after all.
  int ReceiveNow(TBytes& buffer, int limit) {
    if (HasPending()) return TakePending(buffer, limit);
    if (io_.PeerClosed()) return 0;
    if (direct_) {
      if (static_cast<std::size_t>(limit) < buffer.size()) buffer.resize(static_cast<std::size_t>(limit));
      return handle_->ReceiveChunk(buffer);
    }
    const TNetReadResult got = io_.ReceiveMore(0);
    if (HasPending()) return TakePending(buffer, limit);
    return got == rrTimedOut ? -1 : 0;
  }

  void Send(const TBytes& buffer, int count) {
    if (count <= 0) return;
    if (direct_ && !io_.WriteBuffering()) {
      int offset = 0;
      while (offset < count) {
        const int sent = handle_->SendChunk(buffer, offset, count - offset);
        if (sent <= 0) RaiseNew<ENetConnClosedGracefully>();
        offset += sent;
      }
      return;
    }
    io_.WriteBytes(TBytes(buffer.begin(), buffer.begin() + count));
  }

 private:
  int TakePending(TBytes& buffer, int limit) {
    const int count = std::min(limit, io_.PendingInput()->Available());
    io_.PendingInput()->TakeBytes(buffer, count, false);
    return count;
  }

  TNetIOHandler& io_;
  TNetSocketHandle* handle_ = nullptr;
  bool direct_ = false;
};

// The receive buffer size, or less for a body of known length that needs less.
TBytes RelayBuffer(const TNetIOHandler& io, std::int64_t length = -1) {
  std::int64_t size = std::max<std::int32_t>(io.RecvBufferSize(), 1);
  if (length > 0) size = std::min(size, length);
  return TBytes(static_cast<std::size_t>(size));
}

// A relay buffer starts at the receive buffer size and doubles, up to this size, each time a
// receive fills it: a bulk transfer then moves in a few large pieces (fewer waits and system
// calls per byte) while a quiet tunnel keeps its small buffer.
constexpr std::size_t MaxRelayBuffer = 256 * 1024;

void GrowAfterFullReceive(TBytes& buffer, int count) {
  if (count > 0 && static_cast<std::size_t>(count) == buffer.size() && buffer.size() < MaxRelayBuffer) {
    buffer.resize(std::min(buffer.size() * 2, MaxRelayBuffer));
  }
}

// Moves the body bytes source already holds, at most length of them (all when length is -1),
// onto the end of text; answers how many were moved, which counts against a known length only.
std::int64_t TakeBufferedBody(TNetIOHandler& source, std::string& text, std::int64_t length) {
  TNetBuffer* input = source.PendingInput();
  if (length == 0 || input == nullptr || input->Available() == 0) return 0;
  std::int32_t count = input->Available();
  if (length > 0 && length < count) count = static_cast<std::int32_t>(length);
  text += input->TakeString(count);
  return length < 0 ? 0 : count;
}

// Copies length bytes (all until the peer closes when length is -1) as they arrive, in pieces
// of at most the source's receive buffer size. A source silent for its ReadTimeout fails with
// ENetReadTimeout; one closing before length bytes came, with ENetConnClosedGracefully.
void StreamBody(TNetIOHandler& source, TNetIOHandler& destination, std::int64_t length) {
  const bool untilClose = length < 0;
  std::int64_t remaining = untilClose ? std::numeric_limits<std::int64_t>::max() : length;
  const std::int32_t timeout = source.ReadTimeout() > 0 ? source.ReadTimeout() : TimeoutInfinite;
  TRelaySide from(source);
  TRelaySide to(destination);
  TBytes buffer = RelayBuffer(source, length);
  while (remaining > 0) {
    if (!from.WaitReadable(timeout)) RaiseNew<ENetReadTimeout>();
    const int limit = static_cast<int>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
    const int count = from.ReceiveNow(buffer, limit);
    if (count < 0) continue;
    if (count == 0) {
      if (untilClose) return;
      RaiseNew<ENetConnClosedGracefully>();
    }
    to.Send(buffer, count);
    remaining -= count;
    if (remaining > 0) GrowAfterFullReceive(buffer, count);
  }
}

// After one side of a tunnel closed: what the other side had already sent still goes to it.
void ForwardLeftovers(TRelaySide& from, TRelaySide& to, TBytes& buffer) noexcept {
  try {
    for (int i = 0; i < TunnelLeftoverPieces && from.HasSocket(); ++i) {
      if (!from.WaitReadable(0)) return;
      const int count = from.ReceiveNow(buffer, static_cast<int>(buffer.size()));
      if (count <= 0) return;
      to.Send(buffer, count);
    }
  } catch (...) {  // the tunnel is ending anyway; the closed side may not take them
  }
}

// Forwards what one side has now; false when it has closed.
bool Pump(TRelaySide& from, TRelaySide& to, TBytes& buffer) {
  const int count = from.ReceiveNow(buffer, static_cast<int>(buffer.size()));
  if (count == 0) return false;
  to.Send(buffer, count);
  GrowAfterFullReceive(buffer, count);
  return true;
}

// One worker serves both directions: it waits on both sockets at once (ReadTimeout at a time)
// and forwards whatever arrived, in arrival order per direction. Ends when a side closes,
// after the other side's bytes already there went out, or when a side is closed here (a
// server stop), which also ends a wait in progress.
void RunTunnel(TNetIOHandler& clientIO, TNetIOHandler& targetIO) {
  TRelaySide client(clientIO);
  TRelaySide target(targetIO);
  TBytes buffer = RelayBuffer(clientIO);
  const std::int32_t wait = clientIO.ReadTimeout() > 0 ? clientIO.ReadTimeout() : TNetHTTPProxyServer::TunnelReadTimeout;
  for (;;) {
    if (!client.HasSocket() || !target.HasSocket()) return;
    bool fromClient = client.HasPending() || clientIO.PeerClosed();
    bool fromTarget = target.HasPending() || targetIO.PeerClosed();
    if (!fromClient && !fromTarget) {
      const int ready = client.Handle()->ReadableWithinEither(*target.Handle(), wait);
      if (ready == 0) continue;
      fromClient = (ready & TNetSocketHandle::ReadyThis) != 0;
      fromTarget = (ready & TNetSocketHandle::ReadyOther) != 0;
      // A side closed under the wait (a server stop) ends the tunnel quietly.
      if (!client.HasSocket() || !target.HasSocket()) return;
    }
    if (fromClient && !Pump(client, target, buffer)) {
      ForwardLeftovers(target, client, buffer);
      return;
    }
    if (fromTarget && !Pump(target, client, buffer)) {
      ForwardLeftovers(client, target, buffer);
      return;
    }
  }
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

namespace {

// How long, and for how many bytes, a refused client's further input is read and dropped.
constexpr std::int32_t RefusalDrainTime = 2000;
constexpr std::int64_t RefusalDrainBytes = 1024 * 1024;

// A refused request's answer has to reach the client before the connection ends: closing with
// the request's body (or anything else the client sent) still unread makes the system reset the
// connection, and a client that sees the reset may lose the answer it had not read yet. So the
// sending side ends first (the client sees the answer complete), and what the client still
// sends is read and dropped until it closes, for a bounded time and count: a client that goes
// on sending gets its reset after all.
void DropInputBeforeClose(TNetIOHandler& io) {
  auto* socket = dynamic_cast<TNetIOHandlerSocket*>(&io);
  TNetSocketHandle* handle = socket != nullptr ? socket->SocketHandle() : nullptr;
  if (handle == nullptr || handle->Socket() == InvalidRawSocket) return;
  handle->ShutdownSending();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RefusalDrainTime);
  TBytes dropped(static_cast<std::size_t>(std::max<std::int32_t>(io.RecvBufferSize(), 1)));
  std::int64_t total = 0;
  try {
    while (total < RefusalDrainBytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !handle->ReadableWithin(static_cast<int>(left))) return;
      const int count = handle->ReceiveChunk(dropped);
      if (count <= 0) return;
      total += count;
    }
  } catch (const ENetException&) {  // the client reset or the server closed it: done either way
  }
}

}  // namespace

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
  RunTunnel(clientIO, targetIO);
}

}  // namespace quenstral
