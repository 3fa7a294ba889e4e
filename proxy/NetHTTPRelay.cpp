#include "proxy/NetHTTPRelay.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/connection/NetIOHandlerStack.h"
#include "core/connection/NetTCPConnection.h"
#include "runtime/Stream.h"
#include "system/NetException.h"
#include "system/NetSocketHandle.h"

namespace quenstral {

std::string_view AnswerForVerdict(TFramingVerdict verdict) {
  switch (verdict) {
    case fvTooLarge:
      return PayloadTooLargeAnswer;
    case fvNotImplemented:
      return NotImplementedAnswer;
    default:
      return BadRequestAnswer;
  }
}

TNetSocketHandle* SocketHandleOf(TNetIOHandler* io) {
  auto* socket = dynamic_cast<TNetIOHandlerSocket*>(io);
  return socket != nullptr ? socket->SocketHandle() : nullptr;
}

namespace {

// Input the handler already holds: bytes, or the peer's end of stream.
bool InputHeld(const TNetIOHandler& io) {
  return (io.PendingInput() && io.PendingInput()->Available() > 0) || io.PeerClosed();
}

// True when input beyond what the handler holds comes within the time: a wait on its socket,
// or a receive through the handler when it has no socket.
bool NewInputWithin(TNetIOHandler& io, TNetSocketHandle* handle, std::int32_t timeout) {
  if (handle) return handle->ReadableWithin(timeout);
  return io.ReceiveMore(timeout) != rrTimedOut;
}

// True when the handler has input within the time: what it holds at once, then new input.
bool InputWithin(TNetIOHandler& io, TNetSocketHandle* handle, std::int32_t timeout) {
  return InputHeld(io) || NewInputWithin(io, handle, timeout);
}

// One side of a relay or tunnel. Bytes the I/O handler already holds come first; after them,
// a plain socket handler is read and written straight on its socket into one reused buffer,
// so the bytes are copied once on their way through. A handler with an intercept (or without
// a socket) goes through its own reads and writes, so that the intercept sees every byte.
class TRelaySide {
 public:
  explicit TRelaySide(TNetIOHandler& io)
      : io_(io),
        handle_(SocketHandleOf(&io)),
        direct_(handle_ != nullptr && io.Intercept() == nullptr) {}

  bool HasPending() const { return io_.PendingInput() && io_.PendingInput()->Available() > 0; }
  // The socket handle to wait on, when this side has one.
  TNetSocketHandle* Handle() const { return handle_; }
  // False once this side's socket is closed (here, or never opened).
  bool HasSocket() const { return handle_ != nullptr && handle_->Socket() != InvalidRawSocket; }

  // True when bytes (or the peer's close) are there within the time; TimeoutInfinite waits
  // without limit. ENetConnClosedGracefully when this side was closed here.
  bool WaitReadable(std::int32_t timeout) { return InputWithin(io_, handle_, timeout); }

  // Takes at most limit bytes that are there now into the start of buffer. Answers the count,
  // 0 when the peer has closed, -1 when nothing is there after all.
  int ReceiveNow(TBytes& buffer, int limit) {
    if (HasPending()) return TakePending(buffer, limit);
    if (io_.PeerClosed()) return 0;
    if (direct_) {
      if (static_cast<std::size_t>(limit) < buffer.size())
        buffer.resize(static_cast<std::size_t>(limit));
      return handle_->ReceiveChunk(buffer);
    }
    const TNetReadResult got = io_.ReceiveMore(0);
    if (HasPending()) return TakePending(buffer, limit);
    return got == rrTimedOut ? -1 : 0;
  }

  // The other side has ended its stream: so does this side's sending direction, and its peer
  // reads the end after the bytes already sent.
  void EndSending() noexcept {
    if (handle_ != nullptr) handle_->ShutdownSending();
  }

  // Whether this side may take its next bytes straight into a relay pipe: it reads its socket
  // directly and holds no bytes (nor the peer's end) that must come first.
  bool MayReceiveIntoPipe() const { return direct_ && !HasPending() && !io_.PeerClosed(); }
  // Whether this side sends straight on its socket (so also out of a relay pipe).
  bool SendsDirectly() const { return direct_ && !io_.WriteBuffering(); }
  int ReceiveIntoPipe(TNetRelayPipe& pipe, int limit) {
    return handle_->ReceiveIntoPipe(pipe, limit);
  }
  void SendFromPipe(TNetRelayPipe& pipe) { handle_->SendFromPipe(pipe); }

  void Send(const TBytes& buffer, int count) {
    if (count <= 0) return;
    if (SendsDirectly()) {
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

// True when the receive filled the buffer (which then grows).
bool GrowAfterFullReceive(TBytes& buffer, int count) {
  if (count <= 0 || static_cast<std::size_t>(count) != buffer.size()) return false;
  if (buffer.size() < MaxRelayBuffer) buffer.resize(std::min(buffer.size() * 2, MaxRelayBuffer));
  return true;
}

// The pipe of an answer body's relay. Once a receive has filled the relay buffer the body is
// bulk, and its further bytes move from socket to socket inside the system (where the platform
// can: Linux), no longer copied into the program and out again; bytes a side already holds,
// or an intercept, keep the copying path.
class TRelayPipeSlot {
 public:
  void NoteFullReceive() { wanted_ = true; }
  // The pipe to move the next bytes through, or none.
  TNetRelayPipe* For(const TRelaySide& from, const TRelaySide& to) {
    if (!wanted_ || !from.MayReceiveIntoPipe() || !to.SendsDirectly()) return nullptr;
    if (!tried_) {
      tried_ = true;
      pipe_ = TNetRelayPipe::Open();
    }
    return pipe_.get();
  }

 private:
  bool wanted_ = false;
  bool tried_ = false;
  std::unique_ptr<TNetRelayPipe> pipe_;
};

}  // namespace

void SendWithoutDelay(TNetTCPConnection& connection) {
  if (TNetIOHandlerSocket* socket = connection.SocketView(); socket && socket->HasSocket()) {
    socket->SetUseNagle(false);
  }
}

bool ClientGone(TNetIOHandler& client) {
  TNetSocketHandle* handle = SocketHandleOf(&client);
  if (handle == nullptr) return !client.IsOpen();
  if (handle->Socket() == InvalidRawSocket) return true;
  try {
    // Bytes the client sent on, or its end of stream, are no sign of leaving: a client may end
    // its sending once its request is out and still read the answer.
    handle->PeekNow();
    return false;
  } catch (const ENetException&) {
    return true;
  }
}

TRelayWait::TRelayWait(TNetIOHandler& origin, TNetIOHandler& client, std::int32_t silenceLimit,
                       std::int32_t watchInterval)
    : origin_(origin),
      client_(client),
      origin_handle_(SocketHandleOf(&origin)),
      silence_limit_(silenceLimit),
      watch_interval_(std::max<std::int32_t>(watchInterval, 1)),
      next_look_(TClock::now() + std::chrono::milliseconds(watch_interval_)) {}

void TRelayWait::LookAtClientWhenDue(TClock::time_point now) {
  if (now < next_look_) return;
  if (ClientGone(client_)) RaiseNew<ENetClosedSocket>();
  next_look_ = now + std::chrono::milliseconds(watch_interval_);
}

bool TRelayWait::AwaitNewInput(TClock::time_point start, TClock::time_point deadline) {
  TClock::time_point ends = deadline;
  if (silence_limit_ > 0) ends = std::min(ends, start + std::chrono::milliseconds(silence_limit_));
  const bool limited = ends != TClock::time_point::max();
  TClock::time_point now = start;
  for (;;) {
    if (limited && now >= ends) return false;
    // Until the client's next look, or the end of the wait when that comes first.
    const TClock::time_point until = std::min(next_look_, ends);
    const std::int64_t slice = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    if (NewInputWithin(origin_, origin_handle_,
                       static_cast<std::int32_t>(std::max<std::int64_t>(slice, 1)))) {
      return true;
    }
    now = TClock::now();
    LookAtClientWhenDue(now);
  }
}

bool TRelayWait::WaitForOrigin() {
  const TClock::time_point now = TClock::now();
  LookAtClientWhenDue(now);
  return InputHeld(origin_) || AwaitNewInput(now);
}

TNetReadResult TRelayWait::ReceiveFromOrigin(TClock::time_point deadline) {
  const TClock::time_point now = TClock::now();
  LookAtClientWhenDue(now);
  // After the origin's end of stream nothing more comes; the bytes held are the head reader's.
  if (origin_.PeerClosed()) return rrEndOfStream;
  if (!AwaitNewInput(now, deadline)) return rrTimedOut;
  const TNetReadResult got = origin_.ReceiveMore(0);
  // Readable but nothing came after all: the next wait tells.
  return got == rrTimedOut ? rrData : got;
}

void StreamBody(TNetIOHandler& source, TNetIOHandler& destination, std::int64_t length,
                TRelayWait& wait, TRelayCounters* counters) {
  const bool untilClose = length < 0;
  std::int64_t remaining = untilClose ? std::numeric_limits<std::int64_t>::max() : length;
  TRelaySide from(source);
  TRelaySide to(destination);
  TBytes buffer = RelayBuffer(source, length);
  TRelayPipeSlot piped;
  while (remaining > 0) {
    if (!wait.WaitForOrigin()) RaiseNew<ENetReadTimeout>();
    TNetRelayPipe* pipe = piped.For(from, to);
    const std::int64_t room =
        pipe != nullptr ? pipe->Room() : static_cast<std::int64_t>(buffer.size());
    const int limit = static_cast<int>(std::min<std::int64_t>(remaining, room));
    const int count =
        pipe != nullptr ? from.ReceiveIntoPipe(*pipe, limit) : from.ReceiveNow(buffer, limit);
    if (count < 0) continue;
    if (count == 0) {
      if (untilClose) return;
      RaiseNew<ENetConnClosedGracefully>();
    }
    if (pipe != nullptr) {
      to.SendFromPipe(*pipe);
    } else {
      to.Send(buffer, count);
    }
    if (counters != nullptr) counters->AddRelayed(count);
    remaining -= count;
    if (remaining > 0 && pipe == nullptr && GrowAfterFullReceive(buffer, count))
      piped.NoteFullReceive();
  }
}

std::int64_t SendRequest(TNetTCPConnection& origin, bool post, const std::string& path,
                         const TNetHeaderList& headers, TStream& body) {
  TNetIOHandler& originIO = *origin.IOHandler();
  std::string requestLine(post ? "POST " : "GET ");
  requestLine.append(path).append(" HTTP/1.0\r\n");
  std::string request = HeaderBlock(std::move(requestLine), headers);
  const std::int64_t bodySize = body.Size();
  if (bodySize <= 0) {
    originIO.WriteText(request);
  } else if (bodySize <= originIO.SendBufferSize()) {
    const std::size_t head = request.size();
    request.resize(head + static_cast<std::size_t>(bodySize));
    body.SetPosition(0);
    body.ReadBuffer(request.data() + head, bodySize);
    originIO.WriteText(request);
  } else {
    SendWithoutDelay(origin);
    originIO.WriteText(request);
    originIO.WriteStream(&body, 0);
    return static_cast<std::int64_t>(request.size()) + bodySize;
  }
  return static_cast<std::int64_t>(request.size());
}

namespace {

// How an origin's answer head is waited for: before its first byte, within the origin's
// silence limit (an origin may work a long time before it answers); from its first byte on,
// it must be complete within the head's time limit as well, however slowly its bytes come.
class TAnswerHeadReceiver {
 public:
  TAnswerHeadReceiver(TNetIOHandler& origin, TRelayWait& wait, std::int32_t limit)
      : origin_(origin), wait_(wait), limit_(limit) {}

  TNetReadResult operator()() {
    const auto now = TRelayWait::TClock::now();
    if (!begun_ && limit_ > 0 && origin_.PendingInput()->Available() > 0) {
      begun_ = true;
      deadline_ = now + std::chrono::milliseconds(limit_);
    }
    if (now >= deadline_) {
      over_ = true;
      return rrTimedOut;
    }
    const TNetReadResult got = wait_.ReceiveFromOrigin(deadline_);
    if (got == rrTimedOut && TRelayWait::TClock::now() >= deadline_) over_ = true;
    return got;
  }
  // The head began and its time ran out.
  bool Over() const { return over_; }

 private:
  TNetIOHandler& origin_;
  TRelayWait& wait_;
  std::int32_t limit_;
  bool begun_ = false;
  bool over_ = false;
  TRelayWait::TClock::time_point deadline_ = TRelayWait::TClock::time_point::max();
};

}  // namespace

bool ReadFinalAnswer(TNetIOHandler& originIO, TRelayWait& wait, std::int32_t headLimit,
                     TNetHeaderList& answer, TAnswerFraming& framing) {
  // Each interim answer has its own head allowance and time: without a bound on their number,
  // an origin could keep the worker reading them for ever.
  for (std::int32_t interim = 0;; ++interim) {
    if (interim > MaxInterimAnswers) return false;
    answer.Clear();
    THeadAllowance allowance;
    TAnswerHeadReceiver receiver(originIO, wait, headLimit);
    const TReceiveMore more = [&receiver]() { return receiver(); };
    std::string statusLine;
    THeadRead read = ReadHeadLine(originIO, more, allowance, statusLine);
    if (read == hrDone) {
      answer.Add(statusLine);
      read = ReadHeaderLines(originIO, more, allowance, answer);
    }
    if (read == hrTooLarge || (read == hrTimedOut && receiver.Over())) return false;
    if (read != hrDone) RaiseForUnfinishedRead(read);
    UnescapeDots(answer);
    framing = CheckAnswerHead(answer);
    if (!framing.Good) return false;
    if (!IsInterimAnswer(answer)) return true;
  }
}

namespace {

// Runs send, the part of a relay that writes the answer: once the answer has begun, an
// orderly close would pass a cut answer off as a whole one, so a failure resets the client.
template <typename TSend>
void SendAnswer(TNetIOHandler& client, const TSend& send) {
  try {
    send();
  } catch (...) {
    ResetConnection(client);
    throw;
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

// The head of an answer whose body a document handler may have replaced: a body framed by its
// length (or by the close) gets the length of the body sent; a transfer coding and an answer
// without body keep their head.
std::string DocumentHead(const TNetHeaderList& answer, std::int64_t bodySize) {
  if (!AnswerHasBody(answer) || !answer.ValueOf("Transfer-Encoding").empty())
    return HeaderBlock({}, answer);
  TNetHeaderList head = WithDecodedLength(answer, bodySize);
  if (answer.FindName("Content-Length") < 0)
    head.Add("Content-Length: " + std::to_string(bodySize));
  return HeaderBlock({}, head);
}

}  // namespace

void StreamAnswer(TNetIOHandler& origin, TNetIOHandler& client, const TNetHeaderList& answer,
                  std::int64_t length, TRelayWait& wait, TRelayCounters* counters) {
  SendAnswer(client, [&] {
    std::string head = HeaderBlock({}, answer);
    length -= TakeBufferedBody(origin, head, length);
    client.WriteText(head);
    if (counters != nullptr) counters->AddRelayed(static_cast<std::int64_t>(head.size()));
    if (length != 0) StreamBody(origin, client, length, wait, counters);
  });
}

std::unique_ptr<TStream> ReadWholeBody(TNetIOHandler& origin, std::int64_t length) {
  std::unique_ptr<TStream> stream = std::make_unique<TMemoryStream>();
  if (length != 0) origin.ReadIntoStream(stream.get(), length, length < 0);
  stream->SetPosition(0);
  return stream;
}

void SendDocument(TNetIOHandler& client, const TNetHeaderList& answer, TStream* stream,
                  TRelayCounters* counters) {
  const bool body = stream != nullptr && AnswerHasBody(answer);
  SendAnswer(client, [&] {
    const std::string head = DocumentHead(answer, body ? stream->Size() : 0);
    client.WriteText(head);
    if (body) client.WriteStream(stream, 0);
    if (counters != nullptr) {
      counters->AddRelayed(static_cast<std::int64_t>(head.size()) + (body ? stream->Size() : 0));
    }
  });
}

namespace {

// What one pump of a side found.
enum class TPumped { Nothing, Bytes, Ended };

// Forwards what one side has now. A tunnel copies: it mostly carries encrypted records, which
// moved from socket to socket inside the system would leave in more, smaller packets
// (measured: 8 % less throughput for a download over TLS).
TPumped Pump(TRelaySide& from, TRelaySide& to, TBytes& buffer, TRelayCounters* counters) {
  const int count = from.ReceiveNow(buffer, static_cast<int>(buffer.size()));
  if (count == 0) return TPumped::Ended;
  if (count < 0) return TPumped::Nothing;
  to.Send(buffer, count);
  if (counters != nullptr) counters->AddRelayed(count);
  GrowAfterFullReceive(buffer, count);
  return TPumped::Bytes;
}

// Waits on one side alone (the other has ended its sending). A socket released under the wait
// (a server stop) counts as ready: the caller sees it gone.
bool WaitOnOneSide(TRelaySide& side, std::int32_t wait) {
  try {
    return side.WaitReadable(wait);
  } catch (const ENetException&) {
    if (side.HasSocket()) throw;
    return true;
  }
}

}  // namespace

void RunTunnel(TNetIOHandler& clientIO, TNetIOHandler& targetIO, std::int32_t wait,
               std::atomic<std::int64_t>* idleWakeups, TRelayCounters* counters) {
  TRelaySide client(clientIO);
  TRelaySide target(targetIO);
  TBytes buffer = RelayBuffer(clientIO);
  // Whether each side may still send: once it has ended, its end has been passed on and only
  // the other direction goes on.
  bool clientSends = true;
  bool targetSends = true;
  while (clientSends || targetSends) {
    if (!client.HasSocket() || !target.HasSocket()) return;
    bool fromClient = clientSends && (client.HasPending() || clientIO.PeerClosed());
    bool fromTarget = targetSends && (target.HasPending() || targetIO.PeerClosed());
    const bool waited = !fromClient && !fromTarget;
    if (waited) {
      // A side that has ended its sending is readable for good (its end of stream): only the
      // sides still sending are waited on. A stop releases both sockets, so either wait ends.
      if (clientSends && targetSends) {
        const int ready = client.Handle()->ReadableWithinEither(*target.Handle(), wait);
        fromClient = (ready & TNetSocketHandle::ReadyThis) != 0;
        fromTarget = (ready & TNetSocketHandle::ReadyOther) != 0;
      } else if (clientSends) {
        fromClient = WaitOnOneSide(client, wait);
      } else {
        fromTarget = WaitOnOneSide(target, wait);
      }
      // A side closed under the wait (a server stop) ends the tunnel quietly.
      if (!client.HasSocket() || !target.HasSocket()) return;
    }
    bool forwarded = false;
    if (fromClient) {
      const TPumped pumped = Pump(client, target, buffer, counters);
      forwarded = pumped != TPumped::Nothing;
      if (pumped == TPumped::Ended) {
        clientSends = false;
        target.EndSending();
      }
    }
    if (fromTarget) {
      const TPumped pumped = Pump(target, client, buffer, counters);
      forwarded = forwarded || pumped != TPumped::Nothing;
      if (pumped == TPumped::Ended) {
        targetSends = false;
        client.EndSending();
      }
    }
    if (waited && !forwarded && idleWakeups != nullptr) ++*idleWakeups;
  }
}

void ResetConnection(TNetIOHandler& io) noexcept {
  if (TNetSocketHandle* handle = SocketHandleOf(&io)) handle->ResetConnection();
}

void DropInputBeforeClose(TNetIOHandler& io) {
  TNetSocketHandle* handle = SocketHandleOf(&io);
  if (handle == nullptr || handle->Socket() == InvalidRawSocket) return;
  handle->ShutdownSending();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(RefusalDrainTime);
  TBytes dropped(static_cast<std::size_t>(std::max<std::int32_t>(io.RecvBufferSize(), 1)));
  std::int64_t total = 0;
  try {
    while (total < RefusalDrainBytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !handle->ReadableWithin(static_cast<int>(left))) return;
      const int count = handle->ReceiveChunk(dropped);
      if (count <= 0) return;
      total += count;
    }
  } catch (const ENetException&) {  // the client reset or the server closed it: done either way
  }
}

bool DropUnreadInputBeforeClose(TNetIOHandler& io) {
  TNetSocketHandle* handle = SocketHandleOf(&io);
  if (handle == nullptr || handle->Socket() == InvalidRawSocket) return false;
  const auto buffered = [&io] {
    return io.PendingInput() != nullptr && io.PendingInput()->Available() > 0;
  };
  bool unread = buffered();
  if (!unread && !io.PeerClosed()) {
    try {
      // One receive without waiting: bytes the client sent on land in the buffer, its end of
      // stream closes the handler (nothing left to drop), or nothing is there.
      const bool open = io.IsConnected();
      unread = buffered();
      if (!unread) return open && !io.PeerClosed();
    } catch (const ENetException&) {  // a client that failed has nothing to drop
      return false;
    }
  }
  if (unread) DropInputBeforeClose(io);
  return false;
}

void AnswerAndEnd(TNetIOHandler& io, std::string_view answer) {
  io.WriteText(answer);
  DropUnreadInputBeforeClose(io);
}

void EndAfterAnswer(TNetTCPConnection& connection) {
  TNetIOHandler& io = *connection.IOHandler();
  connection.CloseConnection(!DropUnreadInputBeforeClose(io));
  if (io.PendingInput() != nullptr) io.PendingInput()->DiscardAll();
}

}  // namespace quenstral
