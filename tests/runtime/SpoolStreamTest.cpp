// Threaded suite.
#include "runtime/SpoolStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "runtime/WindowsApi.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "runtime/ScopeGuard.h"
#include "runtime/Stream.h"
#include "tests/support/TemporaryFolder.h"

namespace quenstral {
namespace {

namespace fs = std::filesystem;
using testing::TTemporaryFolderScope;

constexpr std::int64_t Threshold = 100 * 1024;

// A byte for every offset that differs between neighbouring bytes and between blocks, so a
// byte or a block out of place shows. The seed gives overwrites content of their own.
std::uint8_t PatternByte(std::int64_t offset, int seed) {
  return static_cast<std::uint8_t>(offset * 7 + (offset >> 8) * 13 + (offset >> 16) + seed * 101);
}

std::vector<std::uint8_t> Pattern(std::int64_t offset, std::int64_t count, int seed) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    bytes[static_cast<std::size_t>(i)] = PatternByte(offset + i, seed);
  }
  return bytes;
}

// Odd piece sizes, some under and some over a block, none lining up with the blocks.
constexpr std::int64_t PieceSizes[] = {1, 4093, 7, 65537, 333, 12289, 2, 70001};

// Writes count pattern bytes at the stream's position in pieces of PieceSizes.
void WriteInPieces(TStream& stream, std::int64_t count, int seed) {
  std::int64_t done = 0;
  for (std::size_t i = 0; done < count; ++i) {
    const std::int64_t n = std::min(PieceSizes[i % std::size(PieceSizes)], count - done);
    const std::vector<std::uint8_t> piece = Pattern(stream.Position(), n, seed);
    ASSERT_EQ(stream.Write(piece.data(), n), n);
    done += n;
  }
}

// The whole content, read from the start in pieces of PieceSizes.
std::vector<std::uint8_t> ReadAll(TStream& stream) {
  stream.SetPosition(0);
  std::vector<std::uint8_t> content(static_cast<std::size_t>(stream.Size()));
  std::int64_t done = 0;
  for (std::size_t i = 0; done < stream.Size(); ++i) {
    const std::int64_t n =
        std::min(PieceSizes[(i + 3) % std::size(PieceSizes)], stream.Size() - done);
    EXPECT_EQ(stream.Read(content.data() + done, n), n);
    done += n;
  }
  std::uint8_t more = 0;
  EXPECT_EQ(stream.Read(&more, 1), 0);
  return content;
}

// A path as the program's texts hold it: UTF-8.
std::string Utf8Of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Content of every size round trips byte for byte; only content past the threshold goes to
// the file, and memory stays within the content plus one block.
TEST(SpoolStream, ContentRoundTripsBelowAtAndAcrossTheThreshold) {
  TTemporaryFolderScope folder;
  const std::int64_t sizes[] = {0,
                                1,
                                SpoolBlockSize - 1,
                                SpoolBlockSize,
                                SpoolBlockSize + 1,
                                Threshold - 1,
                                Threshold,
                                Threshold + 1,
                                3 * Threshold + 12345};
  for (const std::int64_t size : sizes) {
    SCOPED_TRACE(size);
    TSpoolStream stream(Threshold);
    EXPECT_EQ(stream.Threshold(), Threshold);
    WriteInPieces(stream, size, 0);
    EXPECT_EQ(stream.Size(), size);
    EXPECT_EQ(stream.Position(), size);
    EXPECT_EQ(stream.InFile(), size > Threshold);
    if (stream.InFile()) {
      EXPECT_EQ(stream.MemoryHeld(), 0);
    } else {
      EXPECT_LT(stream.MemoryHeld(), size + SpoolBlockSize);
    }
    EXPECT_EQ(ReadAll(stream), Pattern(0, size, 0));
  }
  EXPECT_EQ(TSpoolStream().Threshold(), DefaultSpoolThreshold);
}

// One script of seeks, overwrites, reads, gaps and resizes, played on a spool stream and on a
// plain byte vector: the two agree after every step, whether the stream stays in memory,
// starts in the file or crosses over halfway through.
TEST(SpoolStream, MatchesAPlainByteVectorUnderSeeksOverwritesAndResizes) {
  enum class Op { kSeek, kWrite, kRead, kSetSize };
  struct Step {
    Op op;
    std::int64_t value;  // the position, the count or the size
  };
  // clang-format off
  const Step script[] = {
      {Op::kWrite, 50001},        // some content
      {Op::kSeek, 20000},         // overwrite inside it, across a block edge with the next
      {Op::kWrite, 50000},
      {Op::kRead, 3},
      {Op::kSetSize, 100},        // shrink, then grow inside the same block: zeros, not old bytes
      {Op::kSetSize, 70000},
      {Op::kSeek, 90000},         // write past the end: the gap reads as zeros
      {Op::kWrite, 9000},
      {Op::kSeek, 60000},
      {Op::kRead, 40000},
      {Op::kSeek, 99000},         // crosses a threshold of 100 KiB
      {Op::kWrite, 150000},
      {Op::kSeek, 123456},        // overwrite and read in the middle of the file
      {Op::kWrite, 65537},
      {Op::kSeek, 1000},
      {Op::kRead, 200000},
      {Op::kSetSize, 180000},     // shrink and grow the file
      {Op::kSetSize, 260000},
      {Op::kSeek, -5},            // before the start: nothing moves
      {Op::kWrite, 10},
      {Op::kRead, 10},
  };
  // clang-format on
  const std::int64_t thresholds[] = {0, Threshold, 4 * Threshold};
  for (const std::int64_t threshold : thresholds) {
    TTemporaryFolderScope folder;
    TSpoolStream stream(threshold);
    std::vector<std::uint8_t> model;
    std::int64_t position = 0;
    int seed = 0;
    bool was_in_file = false;
    for (std::size_t i = 0; i < std::size(script); ++i) {
      SCOPED_TRACE("threshold " + std::to_string(threshold) + ", step " + std::to_string(i));
      const Step& step = script[i];
      switch (step.op) {
        case Op::kSeek:
          EXPECT_EQ(stream.Seek(step.value, TSeekOrigin::soBeginning), step.value);
          position = step.value;
          break;
        case Op::kWrite: {
          const std::vector<std::uint8_t> bytes = Pattern(position, step.value, ++seed);
          const std::int64_t written = stream.Write(bytes.data(), step.value);
          if (position < 0) {
            EXPECT_EQ(written, 0);
            break;
          }
          EXPECT_EQ(written, step.value);
          const auto end = static_cast<std::size_t>(position + step.value);
          if (model.size() < end) model.resize(end);
          std::copy(bytes.begin(), bytes.end(), model.begin() + position);
          position += step.value;
          break;
        }
        case Op::kRead: {
          std::vector<std::uint8_t> bytes(static_cast<std::size_t>(step.value));
          const auto model_size = static_cast<std::int64_t>(model.size());
          const std::int64_t expected =
              position < 0 ? 0 : std::clamp<std::int64_t>(model_size - position, 0, step.value);
          ASSERT_EQ(stream.Read(bytes.data(), step.value), expected);
          if (expected > 0) {
            EXPECT_TRUE(
                std::equal(bytes.begin(), bytes.begin() + expected, model.begin() + position));
          }
          position += expected;
          break;
        }
        case Op::kSetSize:
          stream.SetSize(step.value);
          model.resize(static_cast<std::size_t>(step.value));
          position = std::min(position, step.value);
          break;
      }
      ASSERT_EQ(stream.Size(), static_cast<std::int64_t>(model.size()));
      ASSERT_EQ(stream.Position(), position);
      if (was_in_file) {
        EXPECT_TRUE(stream.InFile());  // once in the file, always
      }
      was_in_file = stream.InFile();
      if (!stream.InFile()) {
        EXPECT_LT(stream.MemoryHeld(), stream.Size() + SpoolBlockSize);
      }
    }
    EXPECT_EQ(stream.InFile(), threshold < 4 * Threshold) << threshold;
    EXPECT_TRUE(ReadAll(stream) == model) << threshold;
  }
}

// Shrinking frees the blocks past the new end; growing past the threshold by SetSize alone
// moves to the file with the content kept and zeros after it.
TEST(SpoolStream, SetSizeFreesMemoryAndMovesToTheFileWhenGrownPastTheThreshold) {
  TTemporaryFolderScope folder;
  TSpoolStream stream(Threshold);
  WriteInPieces(stream, 5 * SpoolBlockSize / 4, 0);
  EXPECT_GE(stream.MemoryHeld(), 5 * SpoolBlockSize / 4);
  stream.SetSize(1000);
  EXPECT_GE(stream.MemoryHeld(), 1000);
  EXPECT_LT(stream.MemoryHeld(), 1000 + SpoolBlockSize);
  EXPECT_EQ(stream.Position(), 1000);
  stream.SetSize(0);
  EXPECT_EQ(stream.MemoryHeld(), 0);

  WriteInPieces(stream, 1000, 0);
  stream.SetSize(Threshold + 1);
  EXPECT_TRUE(stream.InFile());
  EXPECT_EQ(stream.MemoryHeld(), 0);
  std::vector<std::uint8_t> expected = Pattern(0, 1000, 0);
  expected.resize(static_cast<std::size_t>(Threshold + 1));
  EXPECT_EQ(ReadAll(stream), expected);
}

// With the default threshold a body of 15 MiB stays in memory without ever holding more than
// itself plus one block; one of 17 MiB ends in the file with no content memory left.
TEST(SpoolStream, MemoryStaysWithinTheContentPlusOneBlock) {
  TTemporaryFolderScope folder;
  TSpoolStream stream;
  const std::vector<std::uint8_t> piece = Pattern(0, 65521, 3);  // a prime: never block-aligned
  std::int64_t peak_excess = 0;
  while (stream.Size() < 17 * 1024 * 1024) {
    ASSERT_EQ(stream.Write(piece.data(), static_cast<std::int64_t>(piece.size())),
              static_cast<std::int64_t>(piece.size()));
    if (stream.Size() <= 15 * 1024 * 1024) {
      ASSERT_FALSE(stream.InFile());
      const std::int64_t excess = stream.MemoryHeld() - stream.Size();
      ASSERT_GE(excess, 0) << "content held in less memory than its size";
      peak_excess = std::max(peak_excess, excess);
    }
  }
  EXPECT_LT(peak_excess, SpoolBlockSize);
  EXPECT_TRUE(stream.InFile());
  EXPECT_EQ(stream.MemoryHeld(), 0);
  stream.SetPosition(16 * 1024 * 1024 - 10);
  std::vector<std::uint8_t> back(piece.size());
  ASSERT_EQ(stream.Read(back.data(), 20), 20);
  for (std::int64_t i = 0; i < 20; ++i) {
    const std::int64_t offset = 16 * 1024 * 1024 - 10 + i;
    EXPECT_EQ(back[static_cast<std::size_t>(i)], piece[static_cast<std::size_t>(offset % 65521)]);
  }
}

// A temporary folder that does not exist fails the write that needed the file with a clear
// error and loses nothing: the content stays in memory, readable, and the same write works
// once the folder is there.
TEST(SpoolStream, AFileThatCannotBeMadeRaisesAndKeepsTheContent) {
  TTemporaryFolderScope missing(false);
  TSpoolStream stream(Threshold);
  WriteInPieces(stream, Threshold, 0);
  const std::vector<std::uint8_t> more = Pattern(Threshold, 10, 0);
  try {
    stream.Write(more.data(), 10);
    FAIL() << "wrote past the threshold with no temporary folder";
  } catch (const EFOpenError& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("Cannot create a temporary file in \"", 0), 0u) << message;
    // The folder's name comes back whole, in UTF-8, whatever the system's code page.
    EXPECT_NE(message.find(Utf8Of(missing.Path())), std::string::npos) << message;
  }
  EXPECT_THROW(stream.SetSize(Threshold + 1), EFOpenError);
  EXPECT_FALSE(stream.InFile());
  EXPECT_EQ(stream.Size(), Threshold);
  EXPECT_EQ(stream.Position(), Threshold);

  fs::create_directory(missing.Path());
  EXPECT_EQ(stream.Write(more.data(), 10), 10);
  EXPECT_TRUE(stream.InFile());
  EXPECT_EQ(ReadAll(stream), Pattern(0, Threshold + 10, 0));
}

// Streams sharing a budget of four blocks, each with a threshold the budget never lets them
// reach: whichever stream's next block would pass the budget goes to the file (by a write or
// by SetSize), what one stream frees lets another grow in memory, and after every step the
// budget holds exactly the blocks the streams hold, never more than its limit.
TEST(SpoolMemoryBudget, StreamsSharingABudgetHoldNoMoreThanItsLimitTogether) {
  constexpr std::int64_t B = SpoolBlockSize;
  enum class Op { kAppend, kSetSize, kDestroy };
  struct Step {
    int stream;
    Op op;
    std::int64_t value;  // bytes appended or the new size
    bool in_file;        // the stream's place after the step
    std::int64_t held;   // the budget's count after the step
  };
  // clang-format off
  const Step script[] = {
      {0, Op::kAppend, 2 * B, false, 2 * B},
      {1, Op::kAppend, B + 1, false, 4 * B},
      {1, Op::kAppend, B - 1, false, 4 * B},      // fills its second block: no new one
      {2, Op::kAppend, 1, true, 4 * B},           // no room for even one block
      {0, Op::kAppend, 1, true, 2 * B},           // its third block would pass: to the file
      {3, Op::kAppend, 2 * B, false, 4 * B},      // takes the room stream 0 gave back
      {1, Op::kSetSize, 100, false, 3 * B},       // shrinking gives blocks back
      {3, Op::kAppend, B, false, 4 * B},
      {3, Op::kDestroy, 0, false, B},             // so does going away
      {1, Op::kSetSize, 4 * B, false, 4 * B},     // growing by SetSize takes blocks
      {1, Op::kSetSize, 4 * B + 1, true, 0},      // and moves to the file when they run out
      {2, Op::kAppend, 3 * B, true, 0},           // in the file, the budget is not asked
  };
  // clang-format on
  TTemporaryFolderScope folder;
  TSpoolMemoryBudget budget(4 * B);
  EXPECT_EQ(budget.Limit(), 4 * B);
  std::unique_ptr<TSpoolStream> streams[4];
  std::vector<std::uint8_t> models[4];
  int seed = 0;
  for (std::size_t i = 0; i < std::size(script); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = script[i];
    std::unique_ptr<TSpoolStream>& stream = streams[step.stream];
    std::vector<std::uint8_t>& model = models[step.stream];
    if (!stream) stream = std::make_unique<TSpoolStream>(16 * B, &budget);
    switch (step.op) {
      case Op::kAppend: {
        const auto size = static_cast<std::int64_t>(model.size());
        const std::vector<std::uint8_t> bytes = Pattern(size, step.value, ++seed);
        stream->SetPosition(size);
        ASSERT_EQ(stream->Write(bytes.data(), step.value), step.value);
        model.insert(model.end(), bytes.begin(), bytes.end());
        break;
      }
      case Op::kSetSize:
        stream->SetSize(step.value);
        model.resize(static_cast<std::size_t>(step.value));
        break;
      case Op::kDestroy:
        stream.reset();
        model.clear();
        break;
    }
    if (stream) {
      EXPECT_EQ(stream->InFile(), step.in_file);
      EXPECT_TRUE(ReadAll(*stream) == model);
    }
    std::int64_t held = 0;
    for (const auto& each : streams) held += each ? each->MemoryHeld() : 0;
    EXPECT_EQ(budget.Held(), held);
    EXPECT_EQ(budget.Held(), step.held);
  }
  for (auto& each : streams) each.reset();
  EXPECT_EQ(budget.Held(), 0);
}

// A stream out of budget that cannot make its file keeps its content in memory and its blocks
// reserved, and moves once the file can be made.
TEST(SpoolMemoryBudget, AStreamThatCannotMoveKeepsItsBlocksReserved) {
  TTemporaryFolderScope missing(false);
  TSpoolMemoryBudget budget(2 * SpoolBlockSize);
  TSpoolStream stream(16 * SpoolBlockSize, &budget);
  WriteInPieces(stream, 2 * SpoolBlockSize, 0);
  const std::vector<std::uint8_t> more = Pattern(2 * SpoolBlockSize, 10, 0);
  EXPECT_THROW(stream.Write(more.data(), 10), EFOpenError);
  EXPECT_THROW(stream.SetSize(2 * SpoolBlockSize + 1), EFOpenError);
  EXPECT_FALSE(stream.InFile());
  EXPECT_EQ(stream.MemoryHeld(), 2 * SpoolBlockSize);
  EXPECT_EQ(budget.Held(), 2 * SpoolBlockSize);
  EXPECT_EQ(ReadAll(stream), Pattern(0, 2 * SpoolBlockSize, 0));

  fs::create_directory(missing.Path());
  stream.SetPosition(2 * SpoolBlockSize);
  EXPECT_EQ(stream.Write(more.data(), 10), 10);
  EXPECT_TRUE(stream.InFile());
  EXPECT_EQ(budget.Held(), 0);
  EXPECT_EQ(ReadAll(stream), Pattern(0, 2 * SpoolBlockSize + 10, 0));
}

// Threads filling streams of their own from one budget at the same time. The budget's count
// never passes its limit, every stream keeps its content wherever it ends, and whenever the
// threads meet the count is exactly the memory their streams hold. Each stream wants six
// blocks of a budget of eight, so at most one of them stays in memory.
// Threads meet here, and the last to come runs the completion before any goes on. On a mutex
// and a condition variable: the standard barrier waits on atomics, and the Windows tree's C++
// library can leave such a wait asleep after its notify (a hang seen under Wine, under load).
class Meeting {
 public:
  Meeting(int count, std::function<void()> completion)
      : count_(count), completion_(std::move(completion)) {}

  void ArriveAndWait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t generation = generation_;
    if (++arrived_ == count_) {
      completion_();
      arrived_ = 0;
      ++generation_;
      met_.notify_all();
      return;
    }
    met_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  const int count_;
  const std::function<void()> completion_;
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
  std::uint64_t generation_ = 0;
};

TEST(SpoolMemoryBudget, ThreadsSharingABudgetNeverPassItsLimit) {
  constexpr int Threads = 4;
  constexpr int Rounds = 20;
  constexpr std::int64_t Size = 5 * SpoolBlockSize + 123;
  TTemporaryFolderScope folder;
  TSpoolMemoryBudget budget(8 * SpoolBlockSize);
  std::unique_ptr<TSpoolStream> streams[Threads];
  std::atomic<int> overdrawn{0};
  std::atomic<int> damaged{0};
  // Written only by the meeting's completion, which runs while every thread waits.
  int miscounted = 0;
  int crowded = 0;
  Meeting meet(Threads, [&] {
    std::int64_t held = 0;
    int in_memory = 0;
    for (const auto& stream : streams) {
      held += stream ? stream->MemoryHeld() : 0;
      in_memory += stream && stream->Size() == Size && !stream->InFile() ? 1 : 0;
    }
    if (held != budget.Held()) ++miscounted;
    if (in_memory > 1) ++crowded;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < Rounds; ++round) {
        streams[t] = std::make_unique<TSpoolStream>(16 * SpoolBlockSize, &budget);
        TSpoolStream& stream = *streams[t];
        const std::vector<std::uint8_t> content = Pattern(0, Size, t + round);
        for (std::int64_t done = 0; done < Size;) {
          const std::int64_t n = std::min<std::int64_t>(10007, Size - done);
          stream.WriteBuffer(content.data() + done, n);
          done += n;
          if (budget.Held() > budget.Limit()) ++overdrawn;
        }
        if (ReadAll(stream) != content) ++damaged;
        meet.ArriveAndWait();
        // Half give their memory back by shrinking, half by going away.
        if (t % 2 == 0) {
          stream.SetSize(SpoolBlockSize / 2);
        } else {
          streams[t].reset();
        }
        meet.ArriveAndWait();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overdrawn.load(), 0);
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(miscounted, 0);
  EXPECT_EQ(crowded, 0);
  for (auto& stream : streams) stream.reset();
  EXPECT_EQ(budget.Held(), 0);
}

// A reserve no disk can leave free: every growth of the file is refused.
constexpr std::int64_t MoreThanAnyDisk = std::numeric_limits<std::int64_t>::max();

// Checks that call raises the refusal of the temporary file in folder, as a write error.
void ExpectDiskFull(const std::function<void()>& call, const fs::path& folder) {
  try {
    call();
    ADD_FAILURE() << "the file grew into the space kept free";
  } catch (const EWriteError& error) {
    EXPECT_NE(dynamic_cast<const ESpoolDiskFull*>(&error), nullptr) << error.what();
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("Not enough disk space for the temporary file in \"", 0), 0u)
        << message;
    EXPECT_NE(message.find(Utf8Of(folder)), std::string::npos) << message;
  }
}

// A stream that must leave more free space than the disk has does not make its file, whether
// its threshold, SetSize or its budget sends it there: the write fails and the content stays
// in memory as it was, reserved blocks and all, with no file left behind. With the reserve
// back to its default the same write moves it.
TEST(SpoolStreamDiskReserve, NoRoomForTheFileKeepsTheContentInMemory) {
  struct Case {
    const char* name;
    std::int64_t threshold;
    std::int64_t budget;   // 0: none
    std::int64_t content;  // as much as stays in memory
  };
  const Case cases[] = {
      {"threshold", Threshold, 0, Threshold},
      {"budget", 16 * SpoolBlockSize, SpoolBlockSize, SpoolBlockSize},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    TTemporaryFolderScope folder;
    std::optional<TSpoolMemoryBudget> budget;
    if (each.budget > 0) budget.emplace(each.budget);
    TSpoolStream stream(each.threshold, budget ? &*budget : nullptr);
    EXPECT_EQ(stream.DiskReserve(), DefaultSpoolDiskReserve);
    stream.SetDiskReserve(MoreThanAnyDisk);
    WriteInPieces(stream, each.content, 0);
    const std::int64_t held = stream.MemoryHeld();
    const std::vector<std::uint8_t> more = Pattern(each.content, 10, 0);
    ExpectDiskFull([&] { stream.Write(more.data(), 10); }, folder.Path());
    ExpectDiskFull([&] { stream.SetSize(each.content + 1); }, folder.Path());
    EXPECT_FALSE(stream.InFile());
    EXPECT_EQ(stream.Size(), each.content);
    EXPECT_EQ(stream.Position(), each.content);
    EXPECT_EQ(stream.MemoryHeld(), held);
    if (budget) {
      EXPECT_EQ(budget->Held(), held);
    }
    EXPECT_TRUE(folder.Entries().empty());
    EXPECT_EQ(ReadAll(stream), Pattern(0, each.content, 0));

    stream.SetDiskReserve(DefaultSpoolDiskReserve);
    stream.SetPosition(each.content);
    EXPECT_EQ(stream.Write(more.data(), 10), 10);
    EXPECT_TRUE(stream.InFile());
    if (budget) {
      EXPECT_EQ(budget->Held(), 0);
    }
    EXPECT_EQ(ReadAll(stream), Pattern(0, each.content + 10, 0));
  }
}

// Once in the file, a stream whose reserve no disk can leave refuses every write and SetSize
// that would grow the file, even by a byte after an allowed growth or after a shrink, and
// writes none of the refused bytes, not even those inside the old end. Whatever does not grow
// the file still works, and the default reserve lets it grow again.
TEST(SpoolStreamDiskReserve, NoRoomToGrowTheFileLeavesItAsItWas) {
  TTemporaryFolderScope folder;
  TSpoolStream stream(0);
  WriteInPieces(stream, 3 * Threshold, 0);
  ASSERT_TRUE(stream.InFile());
  std::vector<std::uint8_t> model = Pattern(0, 3 * Threshold, 0);
  stream.SetDiskReserve(MoreThanAnyDisk);

  const std::vector<std::uint8_t> bytes = Pattern(0, 10, 1);
  struct Refused {
    const char* name;
    std::int64_t position;  // where the stream is when called
    std::function<void()> call;
  };
  const Refused refused[] = {
      {"a write across the end", 3 * Threshold - 5, [&] { stream.Write(bytes.data(), 10); }},
      {"a write past the end", 4 * Threshold, [&] { stream.Write(bytes.data(), 1); }},
      {"SetSize by a byte", 7, [&] { stream.SetSize(3 * Threshold + 1); }},
  };
  for (const Refused& each : refused) {
    SCOPED_TRACE(each.name);
    stream.SetPosition(each.position);
    ExpectDiskFull(each.call, folder.Path());
    EXPECT_EQ(stream.Size(), 3 * Threshold);
    EXPECT_EQ(stream.Position(), each.position);
    EXPECT_TRUE(ReadAll(stream) == model);
  }

  stream.SetPosition(10);
  EXPECT_EQ(stream.Write(bytes.data(), 10), 10);
  std::copy(bytes.begin(), bytes.end(), model.begin() + 10);
  stream.SetSize(Threshold);
  model.resize(static_cast<std::size_t>(Threshold));
  ExpectDiskFull([&] { stream.SetSize(Threshold + 1); }, folder.Path());
  EXPECT_TRUE(ReadAll(stream) == model);

  stream.SetDiskReserve(DefaultSpoolDiskReserve);
  stream.SetSize(2 * Threshold);
  model.resize(static_cast<std::size_t>(2 * Threshold));
  EXPECT_TRUE(ReadAll(stream) == model);
}

#ifndef _WIN32

// The descriptors of this process open on files in folder.
std::vector<std::string> DescriptorsInto(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().rfind(folder.string() + "/", 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The file never has a name in the temporary folder, only its owner may read it, and it is
// gone with the stream.
TEST(SpoolStream, TheFileHasNoNameAndOnlyItsOwnerMayOpenIt) {
  TTemporaryFolderScope folder;
  {
    TSpoolStream stream(Threshold);
    WriteInPieces(stream, Threshold, 0);
    EXPECT_TRUE(DescriptorsInto(folder.Path()).empty());
    WriteInPieces(stream, 1, 0);
    ASSERT_TRUE(stream.InFile());
    EXPECT_TRUE(folder.Entries().empty());
    const std::vector<std::string> descriptors = DescriptorsInto(folder.Path());
    ASSERT_EQ(descriptors.size(), 1u);
    struct stat status {};
    ASSERT_EQ(::stat(descriptors[0].c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_nlink, 0u);
    EXPECT_EQ(status.st_uid, ::getuid());
    const int fd = std::stoi(fs::path(descriptors[0]).filename().string());
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    WriteInPieces(stream, 3 * Threshold, 0);
    EXPECT_TRUE(folder.Entries().empty());
    EXPECT_EQ(ReadAll(stream), Pattern(0, 4 * Threshold + 1, 0));
  }
  EXPECT_TRUE(DescriptorsInto(folder.Path()).empty());
  EXPECT_TRUE(folder.Entries().empty());
}

// A write that the system cuts short (here by a limit on file sizes, where a full disk would
// do the same) fails without counting its bytes and leaves none of them past the old end: the
// gap a later SetSize opens reads as zero bytes.
TEST(SpoolStream, AWriteCutShortLeavesNoneOfItsBytesPastTheEnd) {
  TTemporaryFolderScope folder;
  TSpoolStream stream(0);
  WriteInPieces(stream, 1000, 0);
  ASSERT_TRUE(stream.InFile());
  const std::vector<std::uint8_t> more = Pattern(1000, 1000, 1);
  {
    // The limit holds for this scope only; the signal a write past it raises is ignored.
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct sigaction ignore {};
    struct sigaction old_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    TScopeGuard restore([&] {
      ::setrlimit(RLIMIT_FSIZE, &old_limit);
      ::sigaction(SIGXFSZ, &old_action, nullptr);
    });
    rlimit limit = old_limit;
    limit.rlim_cur = 1500;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_THROW(stream.Write(more.data(), 1000), EWriteError);
  }
  EXPECT_EQ(stream.Size(), 1000);
  EXPECT_EQ(stream.Position(), 1000);
  stream.SetSize(2000);
  std::vector<std::uint8_t> expected = Pattern(0, 1000, 0);
  expected.resize(2000);
  EXPECT_EQ(ReadAll(stream), expected);
}

// Only an absolute $TMPDIR is taken; a relative one is ignored for /tmp.
TEST(SpoolStream, ARelativeTmpdirIsIgnored) {
  TTemporaryFolderScope folder;
  ::setenv("TMPDIR", "quenstral-relative-missing", 1);
  TSpoolStream stream(0);
  stream.WriteBuffer("x", 1);
  EXPECT_TRUE(stream.InFile());
}

#else

// The file exists only while the stream does and nobody else can open it meanwhile.
TEST(SpoolStream, TheFileIsPrivateAndGoesWithTheStream) {
  TTemporaryFolderScope folder;
  {
    TSpoolStream stream(Threshold);
    WriteInPieces(stream, Threshold, 0);
    EXPECT_TRUE(folder.Entries().empty());
    WriteInPieces(stream, 1, 0);
    ASSERT_TRUE(stream.InFile());
    const std::vector<fs::path> entries = folder.Entries();
    ASSERT_EQ(entries.size(), 1u);
    for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
      const HANDLE other = ::CreateFileW(entries[0].wstring().c_str(), access,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_EQ(other, INVALID_HANDLE_VALUE) << access;
      if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
    }
    WriteInPieces(stream, 3 * Threshold, 0);
    EXPECT_EQ(ReadAll(stream), Pattern(0, 4 * Threshold + 1, 0));
  }
  EXPECT_TRUE(folder.Entries().empty());
}

#endif

}  // namespace
}  // namespace quenstral
