#pragma once

// What the targets of the streamed readers share: a fuzz input read as a plan of receives and
// the bytes a peer sends, and an I/O handler that hands those bytes to a reader one receive at
// a time, as a socket would.
//
// An input is: one byte of flags, then the lengths of the receives, then the wire.
//   bit 0     the peer's stream runs out of time after the last byte (else it ends);
//   bits 1-3  how many length bytes follow (none: the whole wire in one receive);
//   bit 4     the first receive is buffered before the reader starts (as body bytes that came
//             with a head are);
//   bits 5-6  the unit of the lengths: 1, 16, 256 or 4096 bytes.
// A receive takes (length byte + 1) units, the lengths taken in turn. In the wire, 0xFF and
// three bytes n, hi, lo repeat the last n % 64 + 1 bytes hi * 256 + lo times (0 times: a plain
// 0xFF byte), so that small inputs can make heads and trailers of every size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/connection/NetIOHandler.h"
#include "system/NetStack.h"

namespace quenstral::fuzzing {

// A property that failed ends the run as a crash, saying which.
inline void Check(bool condition, const char* property) {
  if (condition) return;
  std::fprintf(stderr, "property failed: %s\n", property);
  std::abort();
}

// Wires are cut off at this size: every limit of a head or a trailer lies below it.
inline constexpr std::size_t MaxWire = 96 * 1024;

struct TWirePlan {
  std::string Wire;
  // Lengths of the receives, taken in turn; empty: one receive.
  std::vector<std::size_t> Lengths;
  bool EndsWithTimeout = false;
  bool FirstBuffered = false;
};

inline std::string ExpandWire(const std::uint8_t* data, std::size_t size) {
  std::string wire;
  for (std::size_t i = 0; i < size && wire.size() < MaxWire; ++i) {
    if (data[i] != 0xFF || i + 3 >= size) {
      wire.push_back(static_cast<char>(data[i]));
      continue;
    }
    const std::size_t unit = std::min<std::size_t>(data[i + 1] % 64 + 1, wire.size());
    const std::size_t times = data[i + 2] * 256u + data[i + 3];
    i += 3;
    if (times == 0 || unit == 0) {
      wire.push_back('\xFF');
      continue;
    }
    // Copied in doubling blocks: each byte equals the one unit bytes before it.
    const std::size_t from = wire.size() - unit;
    const std::size_t end = std::min(wire.size() + unit * times, MaxWire);
    std::size_t filled = wire.size();
    wire.resize(end);
    while (filled < end) {
      const std::size_t block = std::min(filled - from, end - filled);
      std::memcpy(wire.data() + filled, wire.data() + from, block);
      filled += block;
    }
  }
  return wire;
}

inline TWirePlan PlanOf(const std::uint8_t* data, std::size_t size) {
  TWirePlan plan;
  if (size == 0) return plan;
  const std::uint8_t flags = data[0];
  plan.EndsWithTimeout = (flags & 1) != 0;
  plan.FirstBuffered = (flags & 0x10) != 0;
  const std::size_t unit = std::size_t{1} << (4 * ((flags >> 5) & 3));
  std::size_t at = 1;
  for (int n = (flags >> 1) & 7; n > 0 && at < size; --n)
    plan.Lengths.push_back((data[at++] + 1u) * unit);
  plan.Wire = ExpandWire(data + at, size - at);
  return plan;
}

// An I/O handler whose transport is a wire cut into pieces: each receive appends the next
// piece, its length taken in turn from lengths (none: the whole wire), and after the last the
// peer's stream ends or runs out of time. After MaxPlannedReceives receives the rest comes in
// one, so that a large wire in small pieces costs no more than a few thousand. What a reader
// left is the input still buffered and the part of the wire not yet received.
class TPiecewiseInput final : public TNetIOHandler {
 public:
  static constexpr int MaxPlannedReceives = 4096;

  TPiecewiseInput(std::string wire, std::vector<std::size_t> lengths, bool endsWithTimeout,
                  bool firstBuffered)
      : wire_(std::move(wire)), lengths_(std::move(lengths)), ends_with_timeout_(endsWithTimeout) {
    // The socket stack lives as long as the process: one made and freed per input would cost
    // more than the reading.
    static const TNetStackUser stack;
    OpenHandler();
    if (firstBuffered) AppendNextPiece();
  }

  std::int32_t FillInputBuffer(bool, std::int32_t, bool) override {
    if (OnReceive) OnReceive(*this);
    if (sent_ < wire_.size()) return AppendNextPiece();
    if (ends_with_timeout_) return -1;
    MarkPeerClosed();
    return 0;
  }
  void CheckDisconnect(bool, bool) override {}
  void PollInput(std::int32_t) override {}

  // Raised before each receive, with what the reader holds then.
  std::function<void(TPiecewiseInput&)> OnReceive;

  // Takes out what the reader left: the input still buffered, then the wire not received.
  std::string TakeLeft() {
    std::string left = PendingInput()->TakeString(-1);
    left.append(wire_, sent_);
    sent_ = wire_.size();
    return left;
  }

 private:
  std::int32_t AppendNextPiece() {
    std::size_t length = wire_.size() - sent_;
    if (!lengths_.empty() && pieces_ < MaxPlannedReceives) {
      length = std::min(length, lengths_[pieces_ % lengths_.size()]);
    }
    if (length == 0) return 0;
    ++pieces_;
    PendingInput()->AppendData(
        {reinterpret_cast<const std::uint8_t*>(wire_.data() + sent_), length});
    sent_ += length;
    return static_cast<std::int32_t>(length);
  }

  std::string wire_;
  std::vector<std::size_t> lengths_;
  bool ends_with_timeout_ = false;
  std::size_t sent_ = 0;
  std::size_t pieces_ = 0;
};

}  // namespace quenstral::fuzzing
