#pragma once

// The reader and writer of one connection: lines, blocks and streams taken from an input
// buffer that the transport below fills, and writes sent at once or buffered.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection/NetBuffer.h"
#include "core/connection/NetComponent.h"
#include "runtime/StringList.h"
#include "runtime/Text.h"
#include "system/NetGlobal.h"

namespace quenstral {

class TNetConnectionIntercept;
class TStream;

enum class TNetMaxLineAction { maException, maSplit };
using enum TNetMaxLineAction;

// How a read that may wait ended: with data (bytes received, a whole line, a whole block), at
// the end of the peer's stream, or with nothing within its time. Callers branch on it instead of
// decoding a count of -1 or an empty line plus a flag.
enum class TNetReadResult { rrData, rrEndOfStream, rrTimedOut };
using enum TNetReadResult;

// The reader and writer of one connection, between a connection object above and a transport
// below. Everything received goes first into the input buffer (PendingInput); the reads take
// lines, byte blocks and stream contents out of it and ask the transport for more whenever it
// cannot satisfy them. Every write ends in WriteBytes, which sends at once (SendDirect) or,
// while write buffering is on, collects in PendingOutput.
//
// The class is abstract: FillInputBuffer, CheckDisconnect and PollInput are the transport's
// (the socket handlers implement them). The handler owns its two buffers; its Intercept is not
// owned and is forgotten when it is destroyed.
//
// Timeouts: -1 (TimeoutDefault) uses ReadTimeout, where a ReadTimeout of -1 or 0 waits without
// limit; -2 (TimeoutInfinite) waits without limit; 0 polls; a positive value is milliseconds.
//
// Thread safety: a handler is worked by the one thread that serves its connection. The one
// call allowed from another thread is CloseHandler, which ends a read blocked in the transport.
class TNetIOHandler : public TNetComponent {
 public:
  static constexpr std::int32_t DefaultBufferSize = 32768;
  static constexpr std::int32_t DefaultMaxLineLength = 16384;

  explicit TNetIOHandler(TComponent* owner = nullptr);
  ~TNetIOHandler() override;

  // ---- Transport and life cycle.
  // Waits up to timeout for data and appends what one receive brings. Answers the count
  // appended (> 0), 0 when the connection is closed or has no socket, -1 when nothing came.
  virtual std::int32_t FillInputBuffer(bool raiseIfDisconnected, std::int32_t timeout,
                                       bool raiseOnTimeout) = 0;
  virtual void CheckDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) = 0;
  virtual void PollInput(std::int32_t milliseconds) = 0;
  virtual bool IsReadable(std::int32_t milliseconds);
  // FillInputBuffer without its error options: waits up to timeout and says what came.
  TNetReadResult ReceiveMore(std::int32_t timeout);
  virtual bool IsConnected();
  // Starts a connection: a fresh input buffer (unread input of an earlier one is dropped).
  virtual void OpenHandler();
  // Ends the connection; unread input stays readable.
  virtual void CloseHandler();
  virtual void MarkPeerClosed();
  virtual void HandleAccepted();

  // ---- Reading.
  // A line ended by terminator (empty: LF); with LF, a CR before it is dropped too. A line
  // longer than maxLength (-1: MaxLineLength; the terminator's own CR counts) fails with
  // ENetReadLnMaxLineLengthExceeded or, under maSplit, comes in pieces of maxLength. A timeout
  // answers empty text with LastLineTimedOut set. An explicit timeout bounds the whole read;
  // the default one (ReadTimeout) bounds each wait, so bytes that keep trickling in without a
  // line end keep the read going.
  virtual std::string ReadLine(std::string_view terminator = "\n",
                               std::int32_t timeout = TimeoutDefault, std::int32_t maxLength = -1);
  // ReadLine's work, answering rrData with the line or rrTimedOut with empty text; the peer's
  // close before a whole line fails with ENetConnClosedGracefully, as in ReadLine.
  TNetReadResult ReadLineInto(std::string& line, std::string_view terminator = "\n",
                              std::int32_t timeout = TimeoutDefault, std::int32_t maxLength = -1);
  // The first line that is not empty after trimming, in up to tries ReadLine calls.
  virtual std::string ReadNonEmptyLine(std::int32_t tries);
  // Lines up to the delimiter line (not stored); with dotUnescape ".." at the start becomes ".".
  // Stream targets get each line followed by CR LF. Answers the number of lines stored.
  virtual std::int32_t CollectLines(TStringList* target, std::string_view delimiter = {},
                                    bool dotUnescape = true);
  std::int32_t CollectLines(TStream* target, std::string_view delimiter = {},
                            bool dotUnescape = true);
  // CollectLines into a list, answering rrData when the delimiter line came and rrTimedOut
  // when a wait of ReadTimeout brought nothing first (CollectLines takes that for the end).
  TNetReadResult CollectBlock(TStringList* target, std::string_view delimiter = {},
                              bool dotUnescape = true);
  // count > 0: exactly count bytes (ENetReadTimeout when a wait brings nothing,
  // ENetConnClosedGracefully when the peer closes first). count -1: one wait of ReadTimeout
  // itself (0 polls), then whatever is buffered.
  virtual void ReadIntoBytes(TBytes& bytes, std::int32_t count, bool append = true);
  // count bytes (-1 with untilClose false: a length prefix read first), or everything until the
  // peer closes, written at the stream's position; the stream is cut after the last byte. A
  // counted read that the peer's close leaves short fails with ENetConnClosedGracefully, with
  // what arrived written.
  virtual void ReadIntoStream(TStream* stream, std::int64_t count = -1, bool untilClose = false);
  virtual std::string ReadUntilClose();
  char ReadSingleChar();
  std::int32_t ReadBinaryInt32(bool networkOrder);
  std::int64_t ReadBinaryInt64(bool networkOrder);
  // A line typed by an interactive peer: backspace edits, tabs expand, optional echo.
  virtual std::string ReadTypedLine(std::string_view mask = {}, bool echo = true,
                                    std::int32_t tabWidth = 8, std::int32_t maxLength = -1);
  std::string TakeInputAsString();
  bool InputIsEmpty() const;

  // ---- Writing.
  virtual void WriteBytes(TBytes bytes);
  // Hands bytes to the transport, unbuffered; fails with ENetConnClosedGracefully on a closed
  // connection. The intercept may replace the bytes.
  virtual void SendDirect(TBytes& bytes);
  virtual void WriteText(std::string_view text);
  virtual void WriteLine(std::string_view text = {});
  void WriteSingleChar(char c);
  void WriteBinaryInt32(std::int32_t value, bool networkOrder);
  void WriteBinaryInt64(std::int64_t value, bool networkOrder);
  // All lines in one send (write buffering around them).
  virtual void WriteLines(const TStringList& lines, bool writeCount = false);
  // size < 0: from the position to the end; 0: the whole stream; > 0: size bytes from the
  // position. Sent in chunks of SendBufferSize.
  virtual void WriteStream(TStream* stream, std::int64_t size = 0, bool writeCount = false);
  virtual std::int64_t SendFile(const std::string& path);
  void WriteDotStuffedLines(const TStringList& lines, bool addEndLine);

  // ---- Write buffering.
  virtual void StartWriteBuffering(std::int32_t threshold = -1);
  virtual void FlushWriteBuffering(std::int32_t count = -1);
  virtual void StopWriteBuffering();
  virtual void ClearWriteBuffer();
  virtual void CancelWriteBuffering();
  bool WriteBuffering() const noexcept { return pending_output_ != nullptr; }

  // ---- Properties.
  virtual std::string Destination() const;
  virtual void SetDestination(const std::string& destination);
  const std::string& Host() const noexcept { return host_; }
  virtual void SetHost(const std::string& host);
  std::int32_t Port() const noexcept { return port_; }
  virtual void SetPort(std::int32_t port);
  TNetConnectionIntercept* Intercept() const noexcept { return intercept_; }
  virtual void SetIntercept(TNetConnectionIntercept* intercept);

  bool UseInt64Lengths() const noexcept { return use_int64_lengths_; }
  void SetUseInt64Lengths(bool value) noexcept { use_int64_lengths_ = value; }
  bool PeerClosed() const noexcept { return peer_closed_; }
  std::int32_t ConnectTimeout() const noexcept { return connect_timeout_; }
  void SetConnectTimeout(std::int32_t value) noexcept { connect_timeout_ = value; }
  std::int32_t ReadTimeout() const noexcept { return read_timeout_; }
  void SetReadTimeout(std::int32_t value) noexcept { read_timeout_ = value; }
  std::int32_t CaptureLineLimit() const noexcept { return capture_line_limit_; }
  void SetCaptureLineLimit(std::int32_t value) noexcept { capture_line_limit_ = value; }
  TNetMaxLineAction MaxLineAction() const noexcept { return max_line_action_; }
  void SetMaxLineAction(TNetMaxLineAction value) noexcept { max_line_action_ = value; }
  std::int32_t MaxLineLength() const noexcept { return max_line_length_; }
  void SetMaxLineLength(std::int32_t value) noexcept { max_line_length_ = value; }
  std::int32_t RecvBufferSize() const noexcept { return recv_buffer_size_; }
  void SetRecvBufferSize(std::int32_t value) noexcept { recv_buffer_size_ = value; }
  std::int32_t SendBufferSize() const noexcept { return send_buffer_size_; }
  void SetSendBufferSize(std::int32_t value) noexcept { send_buffer_size_ = value; }
  std::int32_t FlushThreshold() const noexcept { return flush_threshold_; }
  bool IsOpen() const noexcept { return is_open_; }
  bool EverOpened() const noexcept { return ever_opened_; }
  bool LastLineSplit() const noexcept { return last_line_split_; }
  bool LastLineTimedOut() const noexcept { return last_line_timed_out_; }
  TNetBuffer* PendingInput() const noexcept { return pending_input_.get(); }
  TNetBuffer* PendingOutput() const noexcept { return pending_output_.get(); }

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  void SetPeerClosed(bool value) noexcept { peer_closed_ = value; }

 private:
  struct TCollected {
    std::int32_t Count = 0;
    TNetReadResult Result = rrData;
  };
  TCollected CollectLinesInto(TStringList* list, TStream* stream, std::string_view delimiter,
                              bool dotUnescape);

  bool use_int64_lengths_ = false;
  // Set by the thread that reads; read by a thread that closes.
  std::atomic<bool> peer_closed_{false};
  std::int32_t connect_timeout_ = 0;
  std::string destination_;
  std::string host_;
  std::unique_ptr<TNetBuffer> pending_input_;
  TNetConnectionIntercept* intercept_ = nullptr;
  std::int32_t capture_line_limit_ = -1;
  TNetMaxLineAction max_line_action_ = maException;
  std::int32_t max_line_length_ = DefaultMaxLineLength;
  // Cleared by a thread that closes the connection under a blocked reader.
  std::atomic<bool> is_open_{false};
  std::int32_t port_ = 0;
  bool last_line_split_ = false;
  bool last_line_timed_out_ = false;
  std::int32_t read_timeout_ = TimeoutDefault;
  bool ever_opened_ = false;
  std::int32_t recv_buffer_size_ = DefaultBufferSize;
  std::int32_t send_buffer_size_ = DefaultBufferSize;
  std::unique_ptr<TNetBuffer> pending_output_;
  std::int32_t flush_threshold_ = 0;
};

// The handler class a TCP client makes when it has none, and the known handler classes. A
// class is represented by its factory.
using TNetIOHandlerFactory = TNetIOHandler* (*)(TComponent* owner);
TNetIOHandlerFactory DefaultHandlerClass();
void SetDefaultHandlerClass(TNetIOHandlerFactory factory);
// Records the class once; duplicates are ignored.
void RegisterHandlerClass(TNetIOHandlerFactory factory);
std::vector<TNetIOHandlerFactory> RegisteredHandlerClasses();

}  // namespace quenstral
