/*
 * Keeps a byte queue in one contiguous array: head_offset_ marks the first unread byte and
 * available_ counts the unread ones. Appends write behind the unread bytes, while the Take methods
 * check the count, copy from the head and end in Discard, which advances the head and raises the
 * consumed callback. Both searches go through Find, which removes nothing and answers positions
 * relative to the head.
 */
#include "core/connection/NetBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "runtime/Stream.h"
#include "system/NetException.h"
#include "system/NetStack.h"

namespace quenstral {

namespace {

constexpr std::int32_t MaxAvailable = std::numeric_limits<std::int32_t>::max();

}  // namespace

TNetBuffer::TNetBuffer(TConsumedEvent onConsumed) : on_consumed_(std::move(onConsumed)) {
  AcquireStack();
}

TNetBuffer::~TNetBuffer() {
  DiscardAll();
  ReleaseStack();
}

void TNetBuffer::DiscardAll() {
  // Swapping with a temporary frees the memory, whereas clear() would keep the capacity.
  TBytes().swap(storage_);
  head_offset_ = 0;
  available_ = 0;
}

void TNetBuffer::Compact(bool shrink) {
  if (head_offset_ <= 0) return;
  std::memmove(storage_.data(), storage_.data() + head_offset_,
               static_cast<std::size_t>(available_));
  head_offset_ = 0;
  // With 100 unread bytes in 5000 of storage, the 4900 spare bytes exceed the step of 2048, so the
  // array is cut to 2148.
  if (shrink && StorageLength() - available_ > growth_step_) {
    storage_.resize(static_cast<std::size_t>(available_) + static_cast<std::size_t>(growth_step_));
    storage_.shrink_to_fit();
  }
}

void TNetBuffer::Discard(std::int32_t count) {
  if (count == -1) count = available_;
  if (count < 0) return;  // would move the head backwards
  if (count >= available_) {
    DiscardAll();
  } else {
    head_offset_ += count;
    available_ -= count;
    if (head_offset_ > growth_step_) Compact(true);
  }
  // Runs last, so the callback sees the counters after the removal; -1 has already been turned
  // into the real count.
  if (on_consumed_) on_consumed_(*this, count);
}

void TNetBuffer::AppendBytes(TBytes bytes) {
  if (available_ == 0) {
    CheckRoomFor(bytes.size());
    head_offset_ = 0;
    available_ = static_cast<std::int32_t>(bytes.size());
    storage_ = std::move(bytes);
    return;
  }
  AppendData(bytes);
}

void TNetBuffer::AppendData(std::span<const std::uint8_t> data) {
  CheckRoomFor(data.size());
  const auto count = static_cast<std::int32_t>(data.size());
  if (available_ == 0) {  // as an array moved in: storage of exactly the bytes
    head_offset_ = 0;
    storage_.assign(data.begin(), data.end());
    available_ = count;
    return;
  }
  // The unread bytes must start at index 0 from here on: the room test and the write position
  // below both take available_ alone as the end of the data.
  Compact(false);
  if (StorageLength() - available_ < count) {
    // Computed in 64 bits: Available + count may be close to 2^31 - 1 already.
    storage_.resize(static_cast<std::size_t>(available_) + static_cast<std::size_t>(count) +
                    static_cast<std::size_t>(growth_step_));
  }
  std::copy(data.begin(), data.end(), storage_.begin() + available_);
  available_ += count;
}

void TNetBuffer::CheckRoomFor(std::size_t count) const {
  // Subtracting from the limit instead of adding to available_ avoids overflow: with 2147483640
  // unread bytes, 7 more fit and 8 raise.
  if (count > static_cast<std::size_t>(MaxAvailable - available_))
    RaiseNew<ENetTooMuchDataInBuffer>();
}

void TNetBuffer::CheckEnough(std::int32_t count) const {
  if (count > available_) {
    RaiseNew<ENetNotEnoughDataInBuffer>(std::string("Not enough data in buffer.") + " (" +
                                        std::to_string(count) + "/" + std::to_string(available_) +
                                        ")");
  }
}

void TNetBuffer::TakeBytes(TBytes& bytes, std::int32_t count, bool append) {
  if (count == -1) count = available_;
  if (count < 1) return;
  CheckEnough(count);
  const auto first = storage_.begin() + head_offset_;
  if (append) {
    bytes.insert(bytes.end(), first, first + count);
  } else {
    if (bytes.size() < static_cast<std::size_t>(count))
      bytes.resize(static_cast<std::size_t>(count));
    std::copy(first, first + count, bytes.begin());
  }
  // The copy must come first, since Discard may move or release the storage that first points
  // into.
  Discard(count);
}

std::string TNetBuffer::TakeString(std::int32_t count) {
  if (count == -1) count = available_;
  if (count <= 0) return {};
  CheckEnough(count);
  std::string text(reinterpret_cast<const char*>(storage_.data() + head_offset_),
                   static_cast<std::size_t>(count));
  Discard(count);
  return text;
}

void TNetBuffer::TakeToStream(TStream* stream, std::int32_t count) {
  if (count == -1) count = available_;
  if (count < 0) return;  // would move the head backwards
  CheckEnough(count);
  // Written from where the unread bytes start: moving them to the front first would cost a
  // copy of everything buffered for every piece taken.
  if (count > 0) stream->WriteBuffer(storage_.data() + head_offset_, count);
  // A count of 0 writes nothing but still gets here, so the consumed callback fires with 0,
  // whereas TakeBytes and TakeString return early.
  Discard(count);
}

std::int32_t TNetBuffer::FindBytes(const TBytes& pattern, std::int32_t start) const {
  return Find(pattern, start);
}

std::int32_t TNetBuffer::SearchText(std::string_view text, std::int32_t start) const {
  return Find({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, start);
}

std::int32_t TNetBuffer::Find(std::span<const std::uint8_t> pattern, std::int32_t start) const {
  if (available_ == 0) return -1;
  if (pattern.empty()) RaiseNew<ENetException>("Buffer terminator must be specified.");
  if (start < 0 || start > available_ - 1)
    RaiseNew<ENetException>("Buffer start position is invalid.");
  // With 10 unread bytes and start 8, a pattern of 3 cannot fit in the 2 left. Passing this test
  // also guarantees that the loop below begins at or before last.
  if (pattern.size() > static_cast<std::size_t>(available_ - start)) return -1;
  const std::uint8_t* data = storage_.data() + head_offset_;
  // Candidates are found by their first byte (a line's end is the usual pattern): one pass over
  // the bytes, whatever their number, instead of a comparison started at every position.
  const std::uint8_t* last = data + (available_ - static_cast<std::int32_t>(pattern.size()));
  for (const std::uint8_t* at = data + start; at <= last; ++at) {
    // Ending the scan at last (index 7 for 10 unread bytes and a pattern of 3) keeps the memcmp
    // inside the unread bytes.
    at = static_cast<const std::uint8_t*>(
        std::memchr(at, pattern[0], static_cast<std::size_t>(last - at) + 1));
    if (at == nullptr) return -1;
    if (std::memcmp(at + 1, pattern.data() + 1, pattern.size() - 1) == 0)
      return static_cast<std::int32_t>(at - data);
  }
  return -1;
}

}  // namespace quenstral
