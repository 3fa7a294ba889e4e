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
  TBytes().swap(storage_);
  head_offset_ = 0;
  available_ = 0;
}

void TNetBuffer::Compact(bool shrink) {
  if (head_offset_ <= 0) return;
  std::memmove(storage_.data(), storage_.data() + head_offset_, static_cast<std::size_t>(available_));
  head_offset_ = 0;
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
  if (count > static_cast<std::size_t>(MaxAvailable - available_)) RaiseNew<ENetTooMuchDataInBuffer>();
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
    if (bytes.size() < static_cast<std::size_t>(count)) bytes.resize(static_cast<std::size_t>(count));
    std::copy(first, first + count, bytes.begin());
  }
  Discard(count);
}

std::string TNetBuffer::TakeString(std::int32_t count) {
  if (count == -1) count = available_;
  if (count <= 0) return {};
  TBytes bytes;
  TakeBytes(bytes, count, true);
  return std::string(bytes.begin(), bytes.end());
}

void TNetBuffer::TakeToStream(TStream* stream, std::int32_t count) {
  if (count == -1) count = available_;
  if (count < 0) return;  // would move the head backwards
  CheckEnough(count);
  // Written from where the unread bytes start: moving them to the front first would cost a
  // copy of everything buffered for every piece taken.
  if (count > 0) stream->WriteBuffer(storage_.data() + head_offset_, count);
  Discard(count);
}

std::int32_t TNetBuffer::FindBytes(const TBytes& pattern, std::int32_t start) const {
  if (available_ == 0) return -1;
  if (pattern.empty()) RaiseNew<ENetException>("Buffer terminator must be specified.");
  if (start < 0 || start > available_ - 1) RaiseNew<ENetException>("Buffer start position is invalid.");
  const auto length = static_cast<std::int64_t>(pattern.size());
  const std::uint8_t* data = storage_.data() + head_offset_;
  for (std::int64_t p = start; p <= available_ - length; ++p) {
    std::int64_t i = 0;
    while (i < length && data[p + i] == pattern[static_cast<std::size_t>(i)]) ++i;
    if (i == length) return static_cast<std::int32_t>(p);
  }
  return -1;
}

std::int32_t TNetBuffer::SearchText(std::string_view text, std::int32_t start) const {
  return FindBytes(TBytes(text.begin(), text.end()), start);
}

}  // namespace quenstral
