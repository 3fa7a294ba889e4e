/*
 * Checks a byte queue that is filled at the back and consumed from the front, by comparing its
 * contents, the storage it holds and its error messages with expected values. Bytes go in by move
 * or by copy and come out into arrays, strings or streams, or are discarded. Small helpers build
 * the input, and a log handed to the buffer at construction collects the count reported for each
 * removal. A count of -1 stands for everything held, so many tests end by draining the buffer that
 * way to see what was left.
 */
#include "core/connection/NetBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Stream.h"
#include "system/NetException.h"

namespace quenstral {
namespace {

TBytes Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

// The values wrap at 256: index 37 gives 259, stored as 3. Since 7 and 256 share no factor, the
// pattern repeats only after 256 bytes, so shifted or swapped data shows up in a comparison. The
// count must not be negative, because it is cast to an unsigned size.
TBytes Sequence(int count) {
  TBytes bytes(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

// Records every consumption notification.
struct ConsumedLog {
  std::vector<std::int32_t> counts;
  // The returned function keeps a pointer to this log, so the log must stay in place and outlive
  // the buffer. The tests declare it before the buffer, which destroys it after.
  TNetBuffer::TConsumedEvent Handler() {
    return [this](TNetBuffer&, std::int32_t count) { counts.push_back(count); };
  }
};

TEST(NetBuffer, NewBufferIsEmptyAndSearchAnswersNotFoundBeforeCheckingArguments) {
  TNetBuffer buffer;
  EXPECT_EQ(buffer.Available(), 0);
  EXPECT_EQ(buffer.StorageLength(), 0);
  // On an empty buffer an empty pattern, or a start of 99, is merely not found; with bytes held
  // both raise an error.
  EXPECT_EQ(buffer.FindBytes({}, 0), -1);
  EXPECT_EQ(buffer.FindBytes(Bytes("x"), 99), -1);
  EXPECT_EQ(buffer.TakeString(-1), "");
}

TEST(NetBuffer, CallerArrayCannotAlterTheBufferAfterAppend) {
  TNetBuffer buffer;
  TBytes block = Bytes("abc");
  buffer.AppendBytes(block);  // copied at the call: the caller keeps its own array
  block[0] = 'z';
  EXPECT_EQ(buffer.TakeString(-1), "abc");
}

// A long mixed run of appends (moved in and copied), takes of every kind, discards and
// compactions, in sizes around and far beyond the growth step, checked against a plain
// string: the bytes come out in order, none lost or repeated; every removal is reported with
// its count; the storage held never grows past the most bytes held since the buffer was last
// empty by more than a little room, and is released whenever the buffer is emptied.
TEST(NetBuffer, MixedOperationsKeepTheBytesInOrderAndBoundTheMemoryHeld) {
  ConsumedLog log;
  TNetBuffer buffer(log.Handler());
  std::string model;
  std::uint32_t seed = 12345;
  // A fixed seed makes every run identical, so a failing step can be reproduced. The low eight
  // bits are dropped because they repeat quickly in such a generator. The result lies in 0 to
  // range - 1, and range must not be zero.
  const auto next = [&](std::uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  // Runs on across blocks instead of restarting, so bytes lost or swapped at a block boundary
  // change the sequence.
  std::uint8_t counter = 0;
  const auto make = [&](std::uint32_t n) {
    TBytes bytes(n);
    for (auto& b : bytes) b = counter++;
    return bytes;
  };
  const std::uint32_t sizes[] = {1, 7, 100, 2047, 2048, 2049, 5000, 20000};
  std::int32_t expectedConsumed = 0;
  std::int32_t reportedConsumed = 0;
  std::int32_t peak = 0;  // the most bytes held since the buffer was last empty
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    // Half the steps use a listed size exactly, which keeps hitting the boundary values; the
    // others use a random size from 0 up to one of them.
    const std::uint32_t size = next(2) ? next(sizes[next(8)] + 1) : sizes[next(8)];
    const auto available = static_cast<std::uint32_t>(model.size());
    // Never more than is held, so no removal in this run can fail: with 100 bytes held and size
    // 2048 it is 0 to 100.
    const std::uint32_t part = available == 0 ? 0 : next(std::min(available, size) + 1);
    switch (next(7)) {
      case 0: {
        TBytes bytes = make(size);
        model.append(bytes.begin(), bytes.end());
        buffer.AppendBytes(std::move(bytes));
        break;
      }
      case 1: {
        const TBytes bytes = make(size);
        model.append(bytes.begin(), bytes.end());
        buffer.AppendData(bytes);
        break;
      }
      case 2: {
        // The prefix shows that append mode keeps what the target already had.
        TBytes taken = Bytes("pre");
        buffer.TakeBytes(taken, static_cast<std::int32_t>(part), true);
        ASSERT_EQ(std::string(taken.begin(), taken.end()), "pre" + model.substr(0, part));
        if (part > 0) expectedConsumed += static_cast<std::int32_t>(part);
        model.erase(0, part);
        break;
      }
      case 3: {
        ASSERT_EQ(buffer.TakeString(static_cast<std::int32_t>(part)), model.substr(0, part));
        if (part > 0) expectedConsumed += static_cast<std::int32_t>(part);
        model.erase(0, part);
        break;
      }
      case 4: {
        TMemoryStream stream;
        buffer.TakeToStream(&stream, static_cast<std::int32_t>(part));
        ASSERT_EQ(stream.ToString(), model.substr(0, part));
        expectedConsumed += static_cast<std::int32_t>(part);
        model.erase(0, part);
        break;
      }
      case 5:
        buffer.Discard(static_cast<std::int32_t>(part));
        expectedConsumed += static_cast<std::int32_t>(part);
        model.erase(0, part);
        break;
      default:
        // The model stays untouched here: compacting, with either flag, must not change the
        // readable bytes.
        buffer.Compact(next(2) == 0);
        break;
    }
    ASSERT_EQ(buffer.Available(), static_cast<std::int32_t>(model.size()));
    peak = model.empty() ? 0 : std::max(peak, buffer.Available());
    if (model.empty()) {
      ASSERT_EQ(buffer.StorageLength(), 0) << "an empty buffer still holds storage";
    } else {
      // Bytes passing through do not make the storage grow: at most the most it held since
      // it was last empty, and a little room.
      ASSERT_LE(buffer.StorageLength(), peak + 2 * TNetBuffer::DefaultGrowthStep);
    }
  }
  // Summed before the final drain below, whose own report would otherwise be counted too.
  for (const std::int32_t count : log.counts) reportedConsumed += count;
  EXPECT_EQ(reportedConsumed, expectedConsumed);
  EXPECT_EQ(buffer.TakeString(-1), model);
}

// A block appended to an empty buffer and then taken whole goes through without the buffer
// keeping anything behind.
TEST(NetBuffer, WholeBlocksPassThroughAndLeaveNothingHeld) {
  TNetBuffer buffer;
  for (const int size : {1, 2048, 5000, 100000}) {
    buffer.AppendBytes(Sequence(size));
    EXPECT_LE(buffer.StorageLength(), size) << "spare room taken for a block moved in";
    TBytes taken;
    buffer.TakeBytes(taken, -1);
    EXPECT_EQ(taken, Sequence(size));
    EXPECT_EQ(buffer.StorageLength(), 0);
  }
}

TEST(NetBuffer, DiscardBeyondAvailableEmptiesAndReportsTheRequestedCount) {
  ConsumedLog log;
  TNetBuffer buffer(log.Handler());
  buffer.AppendBytes(Sequence(40));
  // Asking for more than is held is no error here, unlike the takes. The handler is told 100
  // although only 40 bytes were there, so reported counts can exceed the bytes removed.
  buffer.Discard(100);
  EXPECT_EQ(buffer.Available(), 0);
  EXPECT_EQ(buffer.StorageLength(), 0);
  EXPECT_EQ(log.counts, std::vector<std::int32_t>{100});
}

TEST(NetBuffer, TakeMoreThanAvailableFailsWithCountsAndKeepsTheBytes) {
  TNetBuffer buffer;
  buffer.AppendBytes(Bytes("abc"));
  TBytes target;
  try {
    buffer.TakeBytes(target, 5);
    FAIL() << "no error";
  } catch (const ENetNotEnoughDataInBuffer& e) {
    // The message gives the requested count, then the available one.
    EXPECT_STREQ(e.what(), "Not enough data in buffer. (5/3)");
  }
  EXPECT_THROW(buffer.TakeString(4), ENetNotEnoughDataInBuffer);
  TMemoryStream stream;
  EXPECT_THROW(buffer.TakeToStream(&stream, 4), ENetNotEnoughDataInBuffer);
  // A failed take must leave its destination untouched as well as the buffer.
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(buffer.TakeString(-1), "abc");
}

TEST(NetBuffer, TakeBytesWithoutAppendOverwritesTheStartOnly) {
  TNetBuffer buffer;
  buffer.AppendBytes(Bytes("WXYZ"));
  TBytes target = Bytes("0123456789");
  // Four bytes replace indexes 0 to 3 and the target keeps its length, so "456789" remains. A
  // target that is too short grows instead, as the one-byte one below does.
  buffer.TakeBytes(target, 4, false);
  EXPECT_EQ(target, Bytes("WXYZ456789"));
  buffer.AppendBytes(Bytes("abc"));
  TBytes shorter = Bytes("0");
  buffer.TakeBytes(shorter, 3, false);
  EXPECT_EQ(shorter, Bytes("abc"));
  buffer.AppendBytes(Bytes("de"));
  TBytes appended = Bytes("12");
  buffer.TakeBytes(appended, 2, true);
  EXPECT_EQ(appended, Bytes("12de"));
}

TEST(NetBuffer, TakeStringWithNonPositiveCountTakesNothingAndReportsNothing) {
  ConsumedLog log;
  TNetBuffer buffer(log.Handler());
  buffer.AppendBytes(Bytes("abc"));
  for (std::int32_t count : {0, -5}) EXPECT_EQ(buffer.TakeString(count), "") << count;
  TBytes target;
  buffer.TakeBytes(target, 0);
  // Only -1 means everything; other negative counts behave like zero.
  buffer.TakeBytes(target, -3);
  EXPECT_TRUE(log.counts.empty());
  EXPECT_EQ(buffer.Available(), 3);
  EXPECT_EQ(buffer.TakeString(2), "ab");
  EXPECT_EQ(log.counts, std::vector<std::int32_t>{2});
}

TEST(NetBuffer, TakeToStreamWritesAtThePosition) {
  TNetBuffer buffer;
  buffer.AppendBytes(Bytes("hello world"));
  buffer.Discard(6);
  TMemoryStream stream;
  stream.WriteBuffer("12345", 5);
  stream.SetPosition(2);
  // Writing starts at position 2, so "wor" replaces "345" and leaves the position at 5. The next
  // take then extends the stream with "ld".
  buffer.TakeToStream(&stream, 3);
  EXPECT_EQ(stream.ToString(), "12wor");
  buffer.TakeToStream(&stream, -1);
  EXPECT_EQ(stream.ToString(), "12world");
  EXPECT_EQ(buffer.Available(), 0);
}

TEST(NetBuffer, FindBytesChecksArgumentsAndScansFromStart) {
  TNetBuffer buffer;
  buffer.AppendBytes(Bytes("xxab\r\nab\r\n"));
  buffer.Discard(2);  // positions count from the first unread byte: "ab\r\nab\r\n"
  struct Case {
    const char* pattern;
    std::int32_t start;
    std::int32_t expected;
  };
  // The unread bytes have positions 0 to 7, with line ends at 2 and 6. A two-byte pattern cannot
  // fit from 7, and the nine-byte pattern is longer than the contents; both give -1 rather than an
  // error.
  const Case cases[] = {
      {"\r\n", 0, 2},  {"\r\n", 3, 6},           {"ab", 1, 4},  {"\n", 7, 7},  // last byte checked
      {"\r\n", 7, -1}, {"ab\r\nab\r\nX", 0, -1}, {"zz", 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buffer.SearchText(c.pattern, c.start), c.expected)
        << c.pattern << " from " << c.start;
  }
  const std::pair<std::int32_t, const char*> failures[] = {
      {8, "Buffer start position is invalid."},  // start = Available
      {-1, "Buffer start position is invalid."},
  };
  for (const auto& [start, message] : failures) {
    try {
      buffer.SearchText("a", start);
      FAIL() << start;
    } catch (const ENetException& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  try {
    buffer.FindBytes({}, 0);
    FAIL();
  } catch (const ENetException& e) {
    EXPECT_STREQ(e.what(), "Buffer terminator must be specified.");
  }
}

TEST(NetBuffer, DiscardRejectsNegativeCountsOtherThanAll) {
  ConsumedLog log;
  TNetBuffer buffer(log.Handler());
  buffer.AppendBytes(Bytes("abcdef"));
  buffer.Discard(2);
  // Ignored without a report, whereas -1 empties the buffer and reports the 4 bytes actually
  // removed, not the -1 passed in.
  buffer.Discard(-7);
  EXPECT_EQ(buffer.Available(), 4);
  buffer.Discard(-1);
  EXPECT_EQ(buffer.Available(), 0);
  EXPECT_EQ(log.counts, (std::vector<std::int32_t>{2, 4}));
}

}  // namespace
}  // namespace quenstral
