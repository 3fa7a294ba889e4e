#pragma once

// Request bodies of any size in bounded memory: a stream that holds its content in memory up to
// a threshold, then in a private temporary file, with a memory budget shared by many streams.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/Stream.h"

namespace quenstral {

// Content up to this size stays in memory.
inline constexpr std::int64_t DefaultSpoolThreshold = std::int64_t{16} * 1024 * 1024;
// Memory grows in blocks of this size, and the move to the file copies one block at a time.
inline constexpr std::int64_t SpoolBlockSize = std::int64_t{64} * 1024;
// Free space a stream leaves in the temporary folder's file system unless told otherwise.
inline constexpr std::int64_t DefaultSpoolDiskReserve = std::int64_t{1} << 30;

// A spool stream's temporary file would have grown into the free space it must leave to the
// rest of the system. Nothing was written; the stream is as it was before the call.
class ESpoolDiskFull : public EWriteError {
 public:
  using EWriteError::EWriteError;
};

// A limit on the memory that a group of spool streams (say, the request bodies of all the
// proxy's connections) may hold together. Each stream reserves a block's worth before it takes
// the block and gives it back when it frees the block; a stream whose reservation does not fit
// moves its content to its temporary file instead. So the content memory of all the streams
// given one budget never adds up to more than Limit(), however many there are.
//
// Owns nothing but its two counts. It must outlive every stream given it.
//
// Thread safety: any number of threads, each with its own streams, may share one budget. A
// stream asks it only when it takes or frees blocks, and then with one atomic operation (a
// reservation's compare-and-swap is retried only if another thread changed the count meanwhile).
class TSpoolMemoryBudget {
 public:
  explicit TSpoolMemoryBudget(std::int64_t limit) noexcept;
  TSpoolMemoryBudget(const TSpoolMemoryBudget&) = delete;
  TSpoolMemoryBudget& operator=(const TSpoolMemoryBudget&) = delete;

  std::int64_t Limit() const noexcept { return limit_; }
  // Bytes of blocks the streams hold now, never more than Limit().
  std::int64_t Held() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  friend class TSpoolStream;

  // Takes bytes from the budget, or nothing (false) when that would pass the limit.
  bool TryReserve(std::int64_t bytes) noexcept;
  void Release(std::int64_t bytes) noexcept;

  const std::int64_t limit_;
  std::atomic<std::int64_t> held_{0};
};

// A stream for content of unknown size that must not hold more than a fixed amount of memory,
// such as a request body read whole before it is sent on.
//
// Up to Threshold() bytes the content stays in memory, in blocks of SpoolBlockSize that are
// never moved or copied as it grows: the memory held is at most Size() plus one block. The
// first write (or SetSize) that would take the content past the threshold moves everything to
// a temporary file and frees the blocks; from then on the stream works on the file and stays
// there, whatever its size becomes. A stream given a TSpoolMemoryBudget (borrowed; it must
// outlive the stream) also moves to the file when the budget has no room for its next block,
// and gives its blocks back to the budget as it frees them.
//
// The file never takes the last of the disk: a write or SetSize that would grow it (the move
// to the file included) raises ESpoolDiskFull, and changes nothing, when it would leave less
// free space in the temporary folder's file system than DiskReserve() or a tenth of that file
// system's size, whichever is larger. The free space is asked of the system before such
// growth; the file never grows by more than 1 MiB between two answers.
//
// The file is private and has no lasting name. On Linux it is made in $TMPDIR (when set and
// absolute) or /tmp as a file without any name (O_TMPFILE), or, where the file system has no
// such files, made with mode 0600 and unlinked at once. On Windows it is made in the user's
// temporary folder with no sharing (no other opener while it exists) and deleted when its
// handle closes, which the system does also when the process dies.
//
// Reads and writes at a position before the start move nothing; a write past the end fills
// the gap with zero bytes. Failures are raised, never returned as short counts: EFOpenError
// when the file cannot be made and ESpoolDiskFull when there is no room for it (in both cases
// the content stays in memory, untouched), EWriteError and EReadError when the file cannot be
// written or read.
//
// Thread safety: none; one thread at a time. Streams on different threads may share a budget.
class TSpoolStream : public TStream {
 public:
  explicit TSpoolStream(std::int64_t threshold = DefaultSpoolThreshold,
                        TSpoolMemoryBudget* budget = nullptr);
  ~TSpoolStream() override;
  TSpoolStream(const TSpoolStream&) = delete;
  TSpoolStream& operator=(const TSpoolStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return size_; }
  void SetSize(std::int64_t size) override;

  bool InFile() const noexcept { return file_ != nullptr; }
  std::int64_t Threshold() const noexcept { return threshold_; }
  // Bytes of content memory held now: whole blocks while in memory, 0 once in the file.
  std::int64_t MemoryHeld() const noexcept;

  // Free bytes the temporary file must leave in its file system; a tenth of the file system
  // when that is more. Takes effect from the next growth of the file.
  std::int64_t DiskReserve() const noexcept { return disk_reserve_; }
  void SetDiskReserve(std::int64_t bytes) noexcept;

 private:
  class File;  // the temporary file, one per platform

  // Moves the content to a new file with room for it to grow to size bytes.
  void MoveToFile(std::int64_t size);
  // Raises ESpoolDiskFull unless the file may grow from its size `from` to `to`.
  void CheckDiskRoom(File& file, std::int64_t from, std::int64_t to);
  // Adds blocks (not zeroed) until they hold size bytes; false, with nothing added, when the
  // budget has no room for them.
  bool GrowBlocks(std::int64_t size);
  // Frees the blocks past the first that hold size bytes.
  void ShrinkBlocks(std::int64_t size) noexcept;
  void CopyIn(std::int64_t offset, const std::uint8_t* from, std::int64_t count);
  void CopyOut(std::int64_t offset, std::uint8_t* to, std::int64_t count) const;

  std::int64_t threshold_;
  TSpoolMemoryBudget* budget_;
  std::int64_t disk_reserve_ = DefaultSpoolDiskReserve;
  // The file may grow up to here before the free space is asked again.
  std::int64_t disk_checked_to_ = 0;
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::unique_ptr<File> file_;
};

}  // namespace quenstral
