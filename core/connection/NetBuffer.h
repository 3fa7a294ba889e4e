#pragma once

// The byte queue under every connection: received bytes not yet read and collected output,
// appended and taken without copying where it can.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/Text.h"

namespace quenstral {

class TStream;

// First-in, first-out byte queue under every connection: received bytes not yet read, and
// bytes collected while write buffering is on. Bytes are appended at the end and taken from
// the front; taking only advances a head offset, and the unread bytes are moved back to the
// start of the storage lazily (after more than GrowthStep consumed bytes piled up in front,
// at the start of an append to a non-empty buffer, and before a stream extraction). An
// append to an empty buffer adopts the array as storage, and emptying the buffer releases it,
// so a block received and then taken whole is never copied inside the buffer.
//
// Every buffer holds a usage reference on the socket stack for its lifetime.
//
// Counts are 32-bit; -1 means all unread bytes. Positions of the searches count from the first
// unread byte.
//
// Thread safety: none; a buffer belongs to one I/O handler and is used by one thread at a time.
class TNetBuffer {
 public:
  // Raised after every removal from the front with the count that was asked for.
  using TConsumedEvent = std::function<void(TNetBuffer& sender, std::int32_t count)>;

  static constexpr std::int32_t DefaultGrowthStep = 2048;

  explicit TNetBuffer(TConsumedEvent onConsumed = {});
  ~TNetBuffer();
  TNetBuffer(const TNetBuffer&) = delete;
  TNetBuffer& operator=(const TNetBuffer&) = delete;

  // Adds the bytes at the end. Into an empty buffer the array is moved in as the storage.
  // ENetTooMuchDataInBuffer when the buffer would pass 2^31 - 1 bytes.
  void AppendBytes(TBytes bytes);
  // Adds a copy of data at the end, in the storage the buffer already has when it has room.
  void AppendData(std::span<const std::uint8_t> data);

  // Removes count bytes into bytes: after its content with append, else over its start (a
  // longer array keeps its length and its later bytes). Count 0 or less (but -1) does nothing.
  // ENetNotEnoughDataInBuffer "Not enough data in buffer. (requested/available)".
  void TakeBytes(TBytes& bytes, std::int32_t count, bool append = true);
  // Removes count bytes and answers them as text, one character per byte.
  std::string TakeString(std::int32_t count);
  // Removes count bytes and writes them at the stream's position.
  void TakeToStream(TStream* stream, std::int32_t count);
  // Removes count bytes (all when count reaches Available, which releases the storage).
  void Discard(std::int32_t count);
  // Drops all content and releases the storage; raises no notification.
  void DiscardAll();

  // Position of the first occurrence of pattern at or after start among the unread bytes,
  // or -1. An empty buffer answers -1 at once; otherwise an empty pattern or a start outside
  // the unread bytes fails with ENetException.
  std::int32_t FindBytes(const TBytes& pattern, std::int32_t start = 0) const;
  std::int32_t SearchText(std::string_view text, std::int32_t start = 0) const;

  // Moves the unread bytes to the start of the storage; with shrink, storage with more than
  // GrowthStep spare bytes is cut down to Available + GrowthStep.
  void Compact(bool shrink);

  std::int32_t Available() const noexcept { return available_; }
  std::int32_t StorageLength() const noexcept { return static_cast<std::int32_t>(storage_.size()); }
  std::int32_t HeadOffset() const noexcept { return head_offset_; }
  std::int32_t GrowthStep() const noexcept { return growth_step_; }

 private:
  std::int32_t Find(std::span<const std::uint8_t> pattern, std::int32_t start) const;
  void CheckEnough(std::int32_t count) const;
  // ENetTooMuchDataInBuffer when count more bytes would pass 2^31 - 1.
  void CheckRoomFor(std::size_t count) const;

  TBytes storage_;
  std::int32_t head_offset_ = 0;
  std::int32_t available_ = 0;
  std::int32_t growth_step_ = DefaultGrowthStep;
  TConsumedEvent on_consumed_;
};

}  // namespace quenstral
