#include "core/connection/NetBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

#include "runtime/Stream.h"
#include "system/NetException.h"

namespace quenstral {
namespace {

TBytes Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

TBytes Sequence(int count) {
  TBytes bytes(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

// Records every consumption notification.
struct ConsumedLog {
  std::vector<std::int32_t> counts;
  TNetBuffer::TConsumedEvent Handler() {
    return [this](TNetBuffer&, std::int32_t count) { counts.push_back(count); };
  }
};

TEST(NetBuffer, NewBufferIsEmptyAndSearchAnswersNotFoundBeforeCheckingArguments) {
  TNetBuffer buffer;
  EXPECT_EQ(buffer.Available(), 0);
  EXPECT_EQ(buffer.StorageLength(), 0);
  EXPECT_EQ(buffer.GrowthStep(), 2048);
  EXPECT_EQ(buffer.FindBytes({}, 0), -1);
  EXPECT_EQ(buffer.FindBytes(Bytes("x"), 99), -1);
  EXPECT_EQ(buffer.TakeString(-1), "");
}

TEST(NetBuffer, AppendToEmptyBufferTakesTheArrayAsStorageAndEmptyingReleasesIt) {
  TNetBuffer buffer;
  buffer.AppendBytes(Sequence(5000));
  EXPECT_EQ(buffer.Available(), 5000);
  EXPECT_EQ(buffer.StorageLength(), 5000);  // no spare room: the array itself
  TBytes taken;
  buffer.TakeBytes(taken, -1);
  EXPECT_EQ(taken, Sequence(5000));
  EXPECT_EQ(buffer.StorageLength(), 0);
  EXPECT_EQ(buffer.HeadOffset(), 0);
}

TEST(NetBuffer, CallerArrayCannotAlterTheBufferAfterAppend) {
  TNetBuffer buffer;
  TBytes block = Bytes("abc");
  buffer.AppendBytes(block);  // copied at the call: the caller keeps its own array
  block[0] = 'z';
  EXPECT_EQ(buffer.TakeString(-1), "abc");
}

TEST(NetBuffer, AppendToFullStorageGrowsByCountPlusGrowthStep) {
  TNetBuffer buffer;
  buffer.AppendBytes(Sequence(100));
  ASSERT_EQ(buffer.StorageLength(), 100);  // exactly full
  buffer.AppendBytes(Bytes("x"));
  EXPECT_EQ(buffer.Available(), 101);
  EXPECT_EQ(buffer.StorageLength(), 100 + 1 + 2048);
  // Room left: the next append fits without a resize.
  buffer.AppendBytes(Sequence(2048));
  EXPECT_EQ(buffer.StorageLength(), 2149);
  TBytes all;
  buffer.TakeBytes(all, -1);
  TBytes expected = Sequence(100);
  expected.push_back('x');
  TBytes tail = Sequence(2048);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(all, expected);
}

TEST(NetBuffer, CopiedDataTakesTheSameStorageAsAnArrayMovedIn) {
  TNetBuffer buffer;
  const TBytes first = Sequence(100);
  buffer.AppendData(first);
  EXPECT_EQ(buffer.StorageLength(), 100);  // into an empty buffer: exactly the bytes
  buffer.AppendData(std::span<const std::uint8_t>(first).first(1));
  EXPECT_EQ(buffer.StorageLength(), 100 + 1 + 2048);
  TBytes all;
  buffer.TakeBytes(all, -1);
  TBytes expected = first;
  expected.push_back(first[0]);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(buffer.StorageLength(), 0);
}

TEST(NetBuffer, AppendMovesUnreadBytesToTheFrontFirst) {
  TNetBuffer buffer;
  buffer.AppendBytes(Bytes("0123456789"));
  EXPECT_EQ(buffer.TakeString(4), "0123");
  EXPECT_EQ(buffer.HeadOffset(), 4);  // removal alone moves nothing
  buffer.AppendBytes(Bytes("ab"));
  EXPECT_EQ(buffer.HeadOffset(), 0);
  EXPECT_EQ(buffer.StorageLength(), 10);  // 6 unread + 2 fit into the old storage
  EXPECT_EQ(buffer.TakeString(-1), "456789ab");
}

TEST(NetBuffer, ConsumingPastGrowthStepCompactsAndShrinks) {
  ConsumedLog log;
  TNetBuffer buffer(log.Handler());
  buffer.AppendBytes(Sequence(10000));
  TBytes sink;
  for (int i = 0; i < 2048; ++i) buffer.TakeBytes(sink, 1);
  EXPECT_EQ(buffer.HeadOffset(), 2048);  // not more than 2048 in front yet
  EXPECT_EQ(buffer.StorageLength(), 10000);
  buffer.TakeBytes(sink, 1);  // the 2,049th byte
  EXPECT_EQ(buffer.HeadOffset(), 0);
  EXPECT_EQ(buffer.Available(), 10000 - 2049);
  EXPECT_EQ(buffer.StorageLength(), 10000 - 2049 + 2048);
  const TBytes all = Sequence(10000);
  EXPECT_EQ(sink, TBytes(all.begin(), all.begin() + 2049));
  TBytes rest;
  buffer.TakeBytes(rest, -1);
  EXPECT_EQ(rest, TBytes(all.begin() + 2049, all.end()));
  EXPECT_EQ(log.counts.size(), 2050u);
}

TEST(NetBuffer, CompactWithoutHeadOffsetDoesNotShrink) {
  TNetBuffer buffer;
  buffer.AppendBytes(Sequence(10));
  buffer.AppendBytes(Sequence(1));  // storage 10 + 1 + 2048
  buffer.Compact(true);
  EXPECT_EQ(buffer.StorageLength(), 2059);
  buffer.Discard(1);
  buffer.Compact(true);  // 2049 spare > 2048: shrink to Available + 2048
  EXPECT_EQ(buffer.StorageLength(), 10 + 2048);
}

TEST(NetBuffer, DiscardBeyondAvailableEmptiesAndReportsTheRequestedCount) {
  ConsumedLog log;
  TNetBuffer buffer(log.Handler());
  buffer.AppendBytes(Sequence(40));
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
    EXPECT_STREQ(e.what(), "Not enough data in buffer. (5/3)");
  }
  EXPECT_THROW(buffer.TakeString(4), ENetNotEnoughDataInBuffer);
  TMemoryStream stream;
  EXPECT_THROW(buffer.TakeToStream(&stream, 4), ENetNotEnoughDataInBuffer);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(buffer.TakeString(-1), "abc");
}

TEST(NetBuffer, TakeBytesWithoutAppendOverwritesTheStartOnly) {
  TNetBuffer buffer;
  buffer.AppendBytes(Bytes("WXYZ"));
  TBytes target = Bytes("0123456789");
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
  const Case cases[] = {
      {"\r\n", 0, 2}, {"\r\n", 3, 6}, {"ab", 1, 4}, {"\n", 7, 7},  // last byte checked
      {"\r\n", 7, -1}, {"ab\r\nab\r\nX", 0, -1}, {"zz", 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buffer.SearchText(c.pattern, c.start), c.expected) << c.pattern << " from " << c.start;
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
  buffer.Discard(-7);
  EXPECT_EQ(buffer.Available(), 4);
  EXPECT_EQ(buffer.HeadOffset(), 2);
  buffer.Discard(-1);
  EXPECT_EQ(buffer.Available(), 0);
  EXPECT_EQ(log.counts, (std::vector<std::int32_t>{2, 4}));
}

}  // namespace
}  // namespace quenstral
