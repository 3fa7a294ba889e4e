#include "core/connection/NetIOHandler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>

#include "core/connection/NetIntercept.h"
#include "runtime/Stream.h"
#include "system/NetException.h"

namespace quenstral {

namespace {

constexpr std::int64_t MaxInt32 = std::numeric_limits<std::int32_t>::max();

// Most room ReadIntoStream reserves in the stream ahead of the bytes that arrive: a length the
// peer announces must not decide how much memory is taken before the bytes are there.
constexpr std::int64_t StreamPresizeLimit = 65536;

std::uint32_t ByteSwap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

std::uint64_t ByteSwap64(std::uint64_t v) {
  return (static_cast<std::uint64_t>(ByteSwap32(static_cast<std::uint32_t>(v))) << 32) |
         ByteSwap32(static_cast<std::uint32_t>(v >> 32));
}

// Network byte order is big-endian; the conversion is its own inverse.
std::uint32_t NetworkOrder32(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) return v;
  return ByteSwap32(v);
}

std::uint64_t NetworkOrder64(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) return v;
  return ByteSwap64(v);
}

TBytes TextBytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

struct HandlerRegistry {
  std::mutex lock;
  TNetIOHandlerFactory default_class = nullptr;
  std::vector<TNetIOHandlerFactory> classes;
};

HandlerRegistry& Registry() {
  static HandlerRegistry registry;
  return registry;
}

// One work bracket: StartWork when made, FinishWork when left. The normal way out calls
// Finish, so that an error of the OnWorkEnd handler reaches the caller as before; when an
// error leaves the bracket, the destructor finishes it and that error goes on (a second error
// of the finish is dropped, since a destructor lets nothing out).
class TWorkBracket {
 public:
  TWorkBracket(TNetComponent& component, TWorkMode mode, std::int64_t maximum)
      : component_(component), mode_(mode) {
    component_.StartWork(mode_, maximum);
  }
  TWorkBracket(const TWorkBracket&) = delete;
  TWorkBracket& operator=(const TWorkBracket&) = delete;
  ~TWorkBracket() {
    if (open_) {
      try {
        component_.FinishWork(mode_);
      } catch (...) {  // the error that left the bracket is the one to report
      }
    }
  }

  void Finish() {
    open_ = false;
    component_.FinishWork(mode_);
  }

 private:
  TNetComponent& component_;
  TWorkMode mode_;
  bool open_ = true;
};

// Cuts a stream after its position when left, so that no room reserved ahead of the bytes
// stays behind them. The normal way out calls Now, which lets a stream error through; on an
// error's way out the cut is made all the same and its own error dropped.
class TStreamCut {
 public:
  explicit TStreamCut(TStream* stream) noexcept : stream_(stream) {}
  TStreamCut(const TStreamCut&) = delete;
  TStreamCut& operator=(const TStreamCut&) = delete;
  ~TStreamCut() {
    if (armed_) {
      try {
        Cut();
      } catch (...) {  // the error that left the read is the one to report
      }
    }
  }

  void Arm() noexcept { armed_ = true; }
  void Now() {
    armed_ = false;
    Cut();
  }

 private:
  void Cut() {
    const std::int64_t position = stream_->Position();
    if (stream_->Size() > position) stream_->SetSize(position);
  }

  TStream* stream_;
  bool armed_ = false;
};

// Write buffering for one batch of writes: started when made; the normal way out calls Stop,
// which sends the batch and lets a send error through. When an error leaves the batch, the
// destructor stops the buffering all the same, sending what was collected so far, and drops
// an error of that send so that the first error goes on.
class TWriteBatch {
 public:
  explicit TWriteBatch(TNetIOHandler& handler) : handler_(handler) {
    handler_.StartWriteBuffering(-1);
  }
  TWriteBatch(const TWriteBatch&) = delete;
  TWriteBatch& operator=(const TWriteBatch&) = delete;
  ~TWriteBatch() {
    if (open_) {
      try {
        handler_.StopWriteBuffering();
      } catch (...) {  // the error that left the batch is the one to report
      }
    }
  }

  void Stop() {
    open_ = false;
    handler_.StopWriteBuffering();
  }

 private:
  TNetIOHandler& handler_;
  bool open_ = true;
};

}  // namespace

TNetIOHandlerFactory DefaultHandlerClass() {
  std::lock_guard guard(Registry().lock);
  return Registry().default_class;
}

void SetDefaultHandlerClass(TNetIOHandlerFactory factory) {
  RegisterHandlerClass(factory);
  std::lock_guard guard(Registry().lock);
  Registry().default_class = factory;
}

void RegisterHandlerClass(TNetIOHandlerFactory factory) {
  std::lock_guard guard(Registry().lock);
  auto& classes = Registry().classes;
  if (std::find(classes.begin(), classes.end(), factory) == classes.end())
    classes.push_back(factory);
}

std::vector<TNetIOHandlerFactory> RegisteredHandlerClasses() {
  std::lock_guard guard(Registry().lock);
  return Registry().classes;
}

// ---- Life cycle

TNetIOHandler::TNetIOHandler(TComponent* owner) : TNetComponent(owner) {}

TNetIOHandler::~TNetIOHandler() {
  // A derived handler has closed its transport already; this ends the base state.
  try {
    TNetIOHandler::CloseHandler();
  } catch (...) {  // a destructor never throws
  }
  if (intercept_) intercept_->RemoveFreeNotification(this);
}

void TNetIOHandler::OpenHandler() {
  is_open_ = false;
  peer_closed_ = false;
  ever_opened_ = true;
  pending_input_ = std::make_unique<TNetBuffer>(
      [this](TNetBuffer&, std::int32_t count) { AddWork(wmRead, count); });
  is_open_ = true;
}

void TNetIOHandler::CloseHandler() {
  if (intercept_) intercept_->DetachConnection();
  is_open_ = false;
}

void TNetIOHandler::MarkPeerClosed() { peer_closed_ = true; }

void TNetIOHandler::HandleAccepted() {}

bool TNetIOHandler::IsReadable(std::int32_t) { return false; }

TNetReadResult TNetIOHandler::ReceiveMore(std::int32_t timeout) {
  const std::int32_t count = FillInputBuffer(false, timeout, false);
  if (count > 0) return rrData;
  return count == 0 ? rrEndOfStream : rrTimedOut;
}

bool TNetIOHandler::IsConnected() {
  CheckDisconnect(false, false);
  return is_open_ && pending_input_ && (!peer_closed_ || pending_input_->Available() > 0);
}

void TNetIOHandler::Notification(TComponent* component, TOperation operation) {
  TNetComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component == intercept_) intercept_ = nullptr;
}

// ---- Properties

std::string TNetIOHandler::Destination() const { return destination_; }
void TNetIOHandler::SetDestination(const std::string& destination) { destination_ = destination; }
void TNetIOHandler::SetHost(const std::string& host) { host_ = host; }
void TNetIOHandler::SetPort(std::int32_t port) { port_ = port; }

void TNetIOHandler::SetIntercept(TNetConnectionIntercept* intercept) {
  if (intercept_ == intercept) return;
  if (intercept_) intercept_->RemoveFreeNotification(this);
  intercept_ = intercept;
  if (intercept_) intercept_->FreeNotification(this);
}

// ---- Reading

std::string TNetIOHandler::ReadLine(std::string_view terminator, std::int32_t timeout,
                                    std::int32_t maxLength) {
  last_line_timed_out_ = false;
  std::string line;
  last_line_timed_out_ = ReadLineInto(line, terminator, timeout, maxLength) == rrTimedOut;
  return line;
}

TNetReadResult TNetIOHandler::ReadLineInto(std::string& line, std::string_view terminator,
                                           std::int32_t timeout, std::int32_t maxLength) {
  QUENSTRAL_ASSERT(pending_input_ != nullptr);
  line.clear();
  if (maxLength < 0) maxLength = max_line_length_;
  if (terminator.empty()) terminator = "\n";
  const auto terminatorLength = static_cast<std::int32_t>(terminator.size());
  last_line_split_ = false;
  const std::uint32_t started = MillisecondTicks();
  bool waited = false;
  std::int32_t searched = 0;
  std::int32_t found = -1;
  TNetBuffer& input = *pending_input_;
  for (;;) {
    if (input.Available() > 0) {
      if (input.Available() > searched) {
        // Bytes already searched are not searched again, except the last few that may hold
        // the start of a terminator split across two receives.
        found = input.SearchText(terminator, std::max(0, searched - terminatorLength + 1));
      } else {
        found = -1;
      }
      searched = input.Available();
    }
    bool overLong = maxLength > 0 && found > maxLength;
    if (!overLong && found == -1) {
      if (maxLength > 0 && input.Available() > maxLength) {
        overLong = true;
      } else {
        CheckDisconnect(true, true);
        // With the default timeout each wait is limited by ReadTimeout, an idle limit: bytes
        // that keep coming keep the read going. An explicit timeout is the whole read's, so
        // each wait gets what is left of it.
        std::int32_t wait = timeout;
        if (timeout >= 0) {
          const std::uint32_t elapsed = TicksElapsed(started, MillisecondTicks());
          // The first wait always happens, so that a poll (0) still takes what is there.
          if (waited && elapsed >= static_cast<std::uint32_t>(timeout)) return rrTimedOut;
          wait = elapsed >= static_cast<std::uint32_t>(timeout)
                     ? 0
                     : timeout - static_cast<std::int32_t>(elapsed);
        }
        waited = true;
        if (FillInputBuffer(true, wait, false) == -1) return rrTimedOut;
        continue;
      }
    }
    if (overLong) {
      if (max_line_action_ == maException) {
        RaiseNew<ENetReadLnMaxLineLengthExceeded>();
      }
      last_line_split_ = true;
      line = input.TakeString(maxLength);
      return rrData;
    }
    line = input.TakeString(found + terminatorLength);
    std::int32_t length = found;
    if (terminator == "\n" && found > 0 && line[static_cast<std::size_t>(found - 1)] == '\r')
      --length;
    line.resize(static_cast<std::size_t>(length));
    return rrData;
  }
}

std::string TNetIOHandler::ReadNonEmptyLine(std::int32_t tries) {
  std::string line;
  for (std::int32_t i = 0; i < tries; ++i) {
    line = Trim(ReadLine());
    if (!line.empty()) break;
  }
  return line;
}

std::int32_t TNetIOHandler::CollectLines(TStringList* target, std::string_view delimiter,
                                         bool dotUnescape) {
  return CollectLinesInto(target, nullptr, delimiter, dotUnescape).Count;
}

std::int32_t TNetIOHandler::CollectLines(TStream* target, std::string_view delimiter,
                                         bool dotUnescape) {
  return CollectLinesInto(nullptr, target, delimiter, dotUnescape).Count;
}

TNetReadResult TNetIOHandler::CollectBlock(TStringList* target, std::string_view delimiter,
                                           bool dotUnescape) {
  return CollectLinesInto(target, nullptr, delimiter, dotUnescape).Result;
}

TNetIOHandler::TCollected TNetIOHandler::CollectLinesInto(TStringList* list, TStream* stream,
                                                          std::string_view delimiter,
                                                          bool dotUnescape) {
  if (!list && !stream) RaiseNew<ENetObjectTypeNotSupported>();
  TCollected collected;
  TWorkBracket work(*this, wmRead, 0);
  std::string line;
  for (;;) {
    last_line_timed_out_ = false;
    collected.Result = ReadLineInto(line);
    last_line_timed_out_ = collected.Result == rrTimedOut;
    // A wait that brought nothing gives an empty line, which ends a block by the empty line.
    if (line == delimiter) break;
    if (capture_line_limit_ > 0 && collected.Count > capture_line_limit_) {
      RaiseNew<ENetMaxCaptureLineExceeded>();
    }
    if (dotUnescape && line.starts_with("..")) line.erase(0, 1);
    ++collected.Count;
    if (list) {
      list->Add(std::move(line));
    } else {
      WriteTextToStream(stream, line + "\r\n");
    }
  }
  work.Finish();
  return collected;
}

void TNetIOHandler::ReadIntoBytes(TBytes& bytes, std::int32_t count, bool append) {
  QUENSTRAL_ASSERT(pending_input_ != nullptr);
  if (count > 0) {
    while (pending_input_->Available() < count) {
      FillInputBuffer(false, TimeoutDefault, true);
      CheckDisconnect(true, true);
    }
    pending_input_->TakeBytes(bytes, count, append);
  } else if (count == -1) {
    FillInputBuffer(false, read_timeout_, false);
    CheckDisconnect(true, true);
    pending_input_->TakeBytes(bytes, pending_input_->Available(), append);
  }
}

void TNetIOHandler::ReadIntoStream(TStream* stream, std::int64_t count, bool untilClose) {
  QUENSTRAL_ASSERT(stream != nullptr);
  QUENSTRAL_ASSERT(pending_input_ != nullptr);
  if (count == -1 && !untilClose) {
    count = use_int64_lengths_ ? ReadBinaryInt64(true) : ReadBinaryInt32(true);
    // A negative length from the peer is bad input, not "read everything".
    if (count < 0) RaiseNew<ENetException>("Invalid stream length.");
  }
  if (count < -1) RaiseNew<ENetException>("Invalid stream length.");
  if (count >= 0) {
    // Room for the first bytes only; the stream grows with what actually arrives.
    const std::int64_t position = stream->Position();
    const std::int64_t wanted = position + std::min(count, StreamPresizeLimit);
    if (stream->Size() < wanted) {
      stream->SetSize(wanted);
      if (stream->Position() != position) stream->SetPosition(position);
    }
  }
  std::int64_t remaining = untilClose ? std::numeric_limits<std::int64_t>::max() : count;
  // Made before the work bracket so that on every way out the stream is cut after the bracket
  // has closed; armed only once the bracket is open.
  TStreamCut cut(stream);
  TWorkBracket work(*this, wmRead, untilClose ? 0 : count);
  cut.Arm();
  TNetBuffer& input = *pending_input_;
  if (const std::int32_t buffered = input.Available(); buffered > 0 && remaining > 0) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(remaining, buffered));
    input.TakeToStream(stream, n);
    remaining -= n;
  }
  while (remaining > 0 && IsConnected()) {
    auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(recv_buffer_size_, remaining));
    TBytes bytes;
    // What arrived of a chunk before its read failed still goes into the stream.
    const auto keepArrived = [&] {
      chunk = std::min(chunk, input.Available());
      input.TakeBytes(bytes, chunk, false);
      WriteStreamBytes(stream, bytes, chunk);
    };
    try {
      ReadIntoBytes(bytes, chunk, false);
    } catch (const ENetConnClosedGracefully&) {
      keepArrived();
      if (!untilClose) throw;
      break;  // the peer's close ends a read until close quietly
    } catch (...) {
      keepArrived();
      throw;
    }
    if (chunk > 0) {
      WriteStreamBytes(stream, bytes, chunk);
      remaining -= chunk;
    }
  }
  // The loop also ends when the peer's close was already seen before a wait: a counted read
  // that came up short fails as when the close ends a wait, keeping what arrived.
  if (remaining > 0 && !untilClose) RaiseNew<ENetConnClosedGracefully>();
  work.Finish();
  cut.Now();
}

std::string TNetIOHandler::ReadUntilClose() {
  TWorkBracket work(*this, wmRead, 0);
  try {
    if (IsConnected()) {
      while (ReceiveMore(250) != rrEndOfStream) {
      }
    }
  } catch (...) {  // what arrived before the failure is the answer
  }
  std::string text = TakeInputAsString();
  work.Finish();
  return text;
}

char TNetIOHandler::ReadSingleChar() {
  TBytes bytes;
  ReadIntoBytes(bytes, 1, false);
  return static_cast<char>(bytes[0]);
}

std::int32_t TNetIOHandler::ReadBinaryInt32(bool networkOrder) {
  TBytes bytes;
  ReadIntoBytes(bytes, 4, false);
  std::uint32_t value;
  std::memcpy(&value, bytes.data(), sizeof value);
  if (networkOrder) value = NetworkOrder32(value);
  return static_cast<std::int32_t>(value);
}

std::int64_t TNetIOHandler::ReadBinaryInt64(bool networkOrder) {
  TBytes bytes;
  ReadIntoBytes(bytes, 8, false);
  std::uint64_t value;
  std::memcpy(&value, bytes.data(), sizeof value);
  if (networkOrder) value = NetworkOrder64(value);
  return static_cast<std::int64_t>(value);
}

std::string TNetIOHandler::ReadTypedLine(std::string_view mask, bool echo, std::int32_t tabWidth,
                                         std::int32_t maxLength) {
  if (maxLength == -1) maxLength = max_line_length_;
  std::string text;
  char c;
  do {
    c = ReadSingleChar();
    if (static_cast<std::int64_t>(text.size()) > maxLength) continue;
    switch (c) {
      case '\b':
        if (!text.empty()) {
          text.pop_back();
          if (echo) WriteText("\b \b");
        }
        break;
      case '\t':
        if (tabWidth > 0) {
          const std::string spaces(
              static_cast<std::size_t>(tabWidth -
                                       static_cast<std::int32_t>(text.size()) % tabWidth),
              ' ');
          text += spaces;
          if (echo) WriteText(spaces);
        } else {
          text += c;
          if (echo) WriteText("\t");
        }
        break;
      case '\n':
      case '\r':
      case '\x1b':
        break;
      default:
        text += c;
        if (echo) {
          if (!mask.empty()) {
            WriteText(mask);
          } else {
            WriteSingleChar(c);
          }
        }
    }
  } while (c != '\n');
  if (echo) WriteLine();
  return text;
}

std::string TNetIOHandler::TakeInputAsString() {
  if (!pending_input_) return {};
  return pending_input_->TakeString(-1);
}

bool TNetIOHandler::InputIsEmpty() const {
  return !pending_input_ || pending_input_->Available() == 0;
}

// ---- Writing

void TNetIOHandler::WriteBytes(TBytes bytes) {
  if (bytes.empty()) return;
  if (!pending_output_) {
    SendDirect(bytes);
    return;
  }
  pending_output_->AppendBytes(std::move(bytes));
  if (flush_threshold_ > 0 && pending_output_->Available() >= flush_threshold_) {
    FlushWriteBuffering(flush_threshold_);
  }
}

void TNetIOHandler::SendDirect(TBytes& bytes) {
  CheckDisconnect(true, true);
  if (intercept_) intercept_->FilterOutgoing(bytes);
}

void TNetIOHandler::WriteText(std::string_view text) {
  if (text.empty()) return;
  WriteBytes(TextBytes(text));
}

void TNetIOHandler::WriteLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  WriteText(line);
}

void TNetIOHandler::WriteSingleChar(char c) { WriteBytes(TBytes{static_cast<std::uint8_t>(c)}); }

void TNetIOHandler::WriteBinaryInt32(std::int32_t value, bool networkOrder) {
  auto raw = static_cast<std::uint32_t>(value);
  if (networkOrder) raw = NetworkOrder32(raw);
  TBytes bytes(sizeof raw);
  std::memcpy(bytes.data(), &raw, sizeof raw);
  WriteBytes(std::move(bytes));
}

void TNetIOHandler::WriteBinaryInt64(std::int64_t value, bool networkOrder) {
  auto raw = static_cast<std::uint64_t>(value);
  if (networkOrder) raw = NetworkOrder64(raw);
  TBytes bytes(sizeof raw);
  std::memcpy(bytes.data(), &raw, sizeof raw);
  WriteBytes(std::move(bytes));
}

void TNetIOHandler::WriteLines(const TStringList& lines, bool writeCount) {
  TWriteBatch batch(*this);
  if (writeCount) WriteBinaryInt32(lines.Count(), true);
  for (int i = 0; i < lines.Count(); ++i) WriteLine(lines[i]);
  batch.Stop();
}

void TNetIOHandler::WriteStream(TStream* stream, std::int64_t size, bool writeCount) {
  QUENSTRAL_ASSERT(stream != nullptr);
  if (size < 0) {
    const std::int64_t position = stream->Position();
    size = stream->Size() - position;
    stream->SetPosition(position);
  } else if (size == 0) {
    stream->SetPosition(0);
    size = stream->Size();
  }
  if (size > MaxInt32 && !use_int64_lengths_) {
    RaiseNew<ENetIoHandlerRequiresLargeStream>("");
  }
  if (writeCount) {
    if (use_int64_lengths_) {
      WriteBinaryInt64(size, true);
    } else {
      WriteBinaryInt32(static_cast<std::int32_t>(size), true);
    }
  }
  TWorkBracket work(*this, wmWrite, size);
  while (size > 0) {
    TBytes bytes;
    const std::int64_t n =
        ReadStreamBytes(stream, bytes, std::min<std::int64_t>(size, send_buffer_size_));
    if (n <= 0) RaiseNew<ENetNoDataToRead>();
    bytes.resize(static_cast<std::size_t>(n));
    WriteBytes(std::move(bytes));
    size -= n;
  }
  work.Finish();
}

std::int64_t TNetIOHandler::SendFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    RaiseNew<ENetFileNotFound>("File \"" + path + "\" not found");
  }
  TFileStream file(path, TFileMode::fmOpenRead);
  WriteStream(&file, 0, false);
  return file.Size();
}

void TNetIOHandler::WriteDotStuffedLines(const TStringList& lines, bool addEndLine) {
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with('.')) {
      WriteLine("." + line);
    } else {
      WriteLine(line);
    }
  }
  if (addEndLine) WriteLine(".");
}

// ---- Write buffering

void TNetIOHandler::StartWriteBuffering(std::int32_t threshold) {
  if (pending_output_) {
    pending_output_->DiscardAll();
  } else {
    pending_output_ = std::make_unique<TNetBuffer>();
  }
  flush_threshold_ = threshold;
}

void TNetIOHandler::FlushWriteBuffering(std::int32_t count) {
  if (!pending_output_ || pending_output_->Available() == 0) return;
  TBytes bytes;
  pending_output_->TakeBytes(bytes, count, true);
  SendDirect(bytes);
}

void TNetIOHandler::StopWriteBuffering() {
  // The buffer goes when the flush ends, also when the flush fails.
  struct TDropBuffer {
    std::unique_ptr<TNetBuffer>& buffer;
    ~TDropBuffer() { buffer.reset(); }
  } drop{pending_output_};
  FlushWriteBuffering(-1);
}

void TNetIOHandler::ClearWriteBuffer() {
  if (pending_output_) pending_output_->DiscardAll();
}

void TNetIOHandler::CancelWriteBuffering() {
  ClearWriteBuffer();
  StopWriteBuffering();
}

}  // namespace quenstral
