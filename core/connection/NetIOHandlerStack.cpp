#include "core/connection/NetIOHandlerStack.h"

#include <algorithm>
#include <memory>
#include <span>

#include "core/connection/NetIntercept.h"
#include "system/NetException.h"
#include "system/NetSocketHandle.h"
#include "system/NetStack.h"

namespace quenstral {

namespace {

// Where one receive lands: an array made for the receive and not zeroed, freed once the bytes
// that came are copied out. Most receives bring a few hundred bytes, and zeroing an array of
// the full receive size for each cost more than everything else a small request does. Not the
// thread's stack: every connection has a new thread, whose stack pages a 32 KiB area would
// touch (and fault in) afresh, while the heap hands back the same warm block each time. Nor
// an area kept between receives, which would hold memory for an idle connection and pin the
// heap under the blocks a growing body takes.
class TReceiveArea {
 public:
  explicit TReceiveArea(std::int32_t size)
      : size_(static_cast<std::size_t>(std::max<std::int32_t>(size, 1))),
        bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size_)) {}

  std::span<std::uint8_t> Room() const { return {bytes_.get(), size_}; }
  // The first count bytes, none for a count that is not positive.
  std::span<const std::uint8_t> Received(int count) const {
    return Room().first(count > 0 ? static_cast<std::size_t>(count) : 0);
  }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

constexpr std::uint32_t ConnectPollSlice = 125;

// Start-up work of this unit, done while the program's static objects are made (before main,
// in the thread that starts the program): the stack handler becomes the default handler class
// of every TCP client that has none. It runs whenever this unit is linked in, which any use of
// the stack handler does; a client that finds no default still makes a stack handler.
[[maybe_unused]] const bool registered = [] {
  SetDefaultHandlerClass(&TNetIOHandlerStack::Make);
  return true;
}();

}  // namespace

// ---- Connect thread

TNetConnectThread::TNetConnectThread(TNetSocketHandle* target) : TThread(true), target_(target) {}

TNetConnectThread::~TNetConnectThread() { WaitForBodyEnd(); }

void TNetConnectThread::Execute() {
  try {
    target_->ConnectPeer();
  } catch (const ENetSocketError& e) {
    // A socket closed under the connect gives one of these codes: no failure to report.
    if (e.ErrorCode() != NetErrorBadFile && e.ErrorCode() != NetErrorNotASocket) {
      failure_text_ = e.Message();
      failure_code_ = e.ErrorCode();
      failed_ = true;
    }
  } catch (const std::exception& e) {
    failure_text_ = e.what();
    failed_ = true;
  }
}

// ---- Handler

TNetIOHandlerStack::TNetIOHandlerStack(TComponent* owner) : TNetIOHandlerSocket(owner) {}

TNetIOHandlerStack::~TNetIOHandlerStack() = default;

TNetIOHandler* TNetIOHandlerStack::Make(TComponent* owner) { return new TNetIOHandlerStack(owner); }

std::int32_t TNetIOHandlerStack::FillInputBuffer(bool raiseIfDisconnected, std::int32_t timeout,
                                                 bool raiseOnTimeout) {
  if (timeout == TimeoutDefault) {
    timeout = ReadTimeout() == -1 || ReadTimeout() == 0 ? TimeoutInfinite : ReadTimeout();
  }
  CheckDisconnect(raiseIfDisconnected, false);
  if (!HasSocket()) {
    if (raiseIfDisconnected) RaiseNew<ENetException>("Not Connected");
    return 0;
  }
  std::int32_t count;
  do {
    // A receive that does not wait comes first: when input (or the end of stream) is already
    // there it saves the readiness wait, and when none is there it answers a wait of 0 ms.
    // Right after a send, a wait is likely and the readiness wait comes first, as before.
    bool received = false;
    if (EverOpened() && HasSocket() && (timeout == 0 || !sent_since_receive_)) {
      TReceiveArea area(RecvBufferSize());
      count = SocketHandle()->ReceiveChunkNow(area.Room());
      if (count >= 0) {
        // Closed under the receive: as after a wait woken by that close.
        if (count == 0 && !HasSocket()) RaiseNew<ENetClosedSocket>();
        count = TakeReceived(area.Received(count));
        received = true;
      } else if (timeout == 0) {
        if (raiseOnTimeout) RaiseNew<ENetReadTimeout>();
        return -1;
      }
    }
    if (!received) {
      if (!IsReadable(timeout)) {
        if (raiseOnTimeout) RaiseNew<ENetReadTimeout>();
        return -1;
      }
      if (!EverOpened()) {
        count = 0;
        if (raiseIfDisconnected) RaiseNew<ENetException>("Not Connected");
      } else if (!HasSocket()) {
        RaiseNew<ENetClosedSocket>();
      } else {
        TReceiveArea area(RecvBufferSize());
        count = TakeReceived(area.Received(SocketHandle()->ReceiveChunk(area.Room())));
      }
    }
    if (count == 0) SetPeerClosed(true);
    CheckDisconnect(raiseIfDisconnected, false);
  } while (count == 0 && HasSocket());
  return count;
}

std::int32_t TNetIOHandlerStack::TakeReceived(std::span<const std::uint8_t> received) {
  sent_since_receive_ = false;
  if (received.empty()) return 0;
  if (!Intercept()) {
    PendingInput()->AppendData(received);
    return static_cast<std::int32_t>(received.size());
  }
  TBytes bytes(received.begin(), received.end());
  Intercept()->FilterIncoming(bytes);
  const auto count = static_cast<std::int32_t>(bytes.size());
  PendingInput()->AppendBytes(std::move(bytes));
  return count;
}

void TNetIOHandlerStack::CheckDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
  bool closed;
  if (PeerClosed()) {
    if (HasSocket()) {
      CloseHandler();
      ReportStatus(hsDisconnected);
    }
    closed = true;
  } else {
    closed = !HasSocket();
  }
  if (closed && PendingInput() && (ignoreBuffer || PendingInput()->Available() == 0) &&
      raiseIfDisconnected) {
    RaiseNew<ENetConnClosedGracefully>();
  }
}

void TNetIOHandlerStack::PollInput(std::int32_t milliseconds) {
  if (IsConnected()) FillInputBuffer(false, milliseconds, false);
}

bool TNetIOHandlerStack::IsReadable(std::int32_t milliseconds) {
  if (!SocketHandle()) RaiseNew<ENetConnClosedGracefully>();
  return SocketHandle()->ReadableWithin(milliseconds);
}

bool TNetIOHandlerStack::IsConnected() {
  FillInputBuffer(false, 0, false);
  return TNetIOHandlerSocket::IsConnected();
}

void TNetIOHandlerStack::SendDirect(TBytes& bytes) {
  // Never opened: there is no socket handle to send through.
  if (!SocketHandle()) RaiseNew<ENetNotConnected>();
  TNetIOHandler::SendDirect(bytes);
  // An intercept may have replaced the block with none: nothing to send, and no close either.
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t sent = SocketHandle()->SendChunk(bytes, offset, length - offset);
    if (sent <= 0) SetPeerClosed(true);
    CheckDisconnect(true, false);
    // Unread input keeps the check above quiet; the block still cannot be sent.
    if (sent <= 0) RaiseNew<ENetConnClosedGracefully>();
    AddWork(wmWrite, sent);
    offset += sent;
    sent_since_receive_ = true;
  }
}

void TNetIOHandlerStack::ConnectSocket() {
  TNetIOHandlerSocket::ConnectSocket();
  const std::string& host = Host();
  std::string address;
  if (IPVersion() == Net_IPv4) {
    if (GlobalStack()->IsIPv4Text(host)) {
      address = host;
    } else {
      ReportStatus(hsResolving, host);
      address = GlobalStack()->ResolveToAddress(host, Net_IPv4);
    }
  } else if (!CanonicalIPv6Text(host).empty()) {
    address = host;
  } else {
    ReportStatus(hsResolving, host);
    address = GlobalStack()->ResolveToAddress(host, Net_IPv6);
  }
  SocketHandle()->SetPeerAddress(address, Port(), IPVersion());
  ReportStatus(hsConnecting, SocketHandle()->PeerAddress());
  if (ConnectTimeout() != 0) {
    TimedConnect(ConnectTimeout());
  } else {
    SocketHandle()->ConnectPeer();
  }
}

void TNetIOHandlerStack::TimedConnect(std::int32_t timeout) {
  // Without a socket (never opened, or opened without a destination) there is nothing to
  // connect, and the connect thread would be handed no handle.
  if (!HasSocket()) RaiseNew<ENetNotConnected>();
  if (timeout == TimeoutDefault) timeout = TimeoutInfinite;
  const bool unlimited = timeout == TimeoutInfinite;
  auto thread = std::make_unique<TNetConnectThread>(SocketHandle());
  thread->Start();
  const std::int64_t slice = ConnectPollSlice;
  std::int64_t remaining = unlimited ? slice + 1 : timeout;
  while (slice < remaining) {
    SleepFor(static_cast<std::uint32_t>(slice));
    remaining = unlimited ? slice + 1 : remaining - slice;
    if (thread->Finished()) {
      remaining = 0;
      break;
    }
  }
  if (remaining > 0) SleepFor(static_cast<std::uint32_t>(remaining));
  if (!thread->Finished()) {
    thread->Terminate();
    CloseHandler();  // closes the socket under the blocked connect
    thread->WaitFor();
    RaiseNew<ENetConnectTimeout>();
  }
  if (thread->Failed()) {
    if (thread->FailureCode() != 0)
      throw ENetSocketError(thread->FailureCode(), thread->FailureText());
    RaiseNew<ENetConnectException>(thread->FailureText());
  }
  // Closed from another thread (a server stop) under the connect: the connect thread records
  // no failure for that, but nothing connected. A connect without a limit fails the same way.
  if (!HasSocket()) GlobalStack()->RaiseForCode(NetErrorNotASocket);
}

}  // namespace quenstral
