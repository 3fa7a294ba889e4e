/*
 * Moves bytes to and from a growing memory buffer or a file of the operating system behind one
 * stream interface. The helpers on each side of the platform switch have the same signatures, so
 * the file stream itself needs no platform branches. The base class builds its size query,
 * all-or-error transfers and copy loop on the virtual Read, Write and Seek. Each stream has a
 * single position that reading and writing share, so a caller who writes and then wants the data
 * back must seek first.
 */
#include "runtime/Stream.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#ifdef _WIN32
#include "runtime/WindowsText.h"
#endif

namespace quenstral {

namespace {

// The file calls of the C library, the same on both platforms except where Windows' differ:
// there a file opens in binary mode (no line-end translation) and offsets need the 64-bit
// forms.
#ifdef _WIN32
constexpr int PlatformOpenFlags = O_BINARY | O_NOINHERIT;
constexpr int CreatePermissions = _S_IREAD | _S_IWRITE;
// One call moves at most this many bytes (the count is a 32-bit unsigned value there).
constexpr std::int64_t MaxTransfer = INT_MAX;
std::int64_t ReadFile(int fd, void* buffer, std::int64_t count) {
  // A larger request is cut, not refused, so the caller has to loop to get the rest, as
  // TFileStream::Read does.
  return ::_read(fd, buffer, static_cast<unsigned>(std::min(count, MaxTransfer)));
}
std::int64_t WriteFile(int fd, const void* buffer, std::int64_t count) {
  return ::_write(fd, buffer, static_cast<unsigned>(std::min(count, MaxTransfer)));
}
std::int64_t SeekFile(int fd, std::int64_t offset, int whence) {
  return ::_lseeki64(fd, offset, whence);
}
bool ResizeFile(int fd, std::int64_t size) { return ::_chsize_s(fd, size) == 0; }
// The name goes through the wide call: the narrow one reads it in the ANSI code page, where a
// UTF-8 name is another name (or none).
int OpenFile(const std::string& path, int flags) {
  // Cleared first because a call the C library refuses by itself need not set it, and
  // OpenErrorText would then report the code of an earlier failure.
  _doserrno = 0;
  return ::_wopen(ToUtf16(path).c_str(), flags, CreatePermissions);
}
// Why the last open failed: the system's own error, in the user's language; the C library's
// when it refused the call without asking the system.
std::string OpenErrorText() {
  if (_doserrno != 0) return SystemErrorText(_doserrno);
  return std::strerror(errno);
}
#else
// Keeps the descriptor from staying open in a program that this process starts through exec.
constexpr int PlatformOpenFlags = O_CLOEXEC;
// Used just when the open creates the file, and the process's umask is taken off: with a umask of
// 022 a new file gets 0644.
constexpr int CreatePermissions = 0666;
std::int64_t ReadFile(int fd, void* buffer, std::int64_t count) {
  return ::read(fd, buffer, static_cast<std::size_t>(count));
}
std::int64_t WriteFile(int fd, const void* buffer, std::int64_t count) {
  return ::write(fd, buffer, static_cast<std::size_t>(count));
}
std::int64_t SeekFile(int fd, std::int64_t offset, int whence) {
  return ::lseek(fd, offset, whence);
}
bool ResizeFile(int fd, std::int64_t size) { return ::ftruncate(fd, size) == 0; }
int OpenFile(const std::string& path, int flags) {
  return ::open(path.c_str(), flags, CreatePermissions);
}
std::string OpenErrorText() { return std::strerror(errno); }
#endif

}  // namespace

std::int64_t TStream::Size() {
  // The end is found by moving there, so the position is saved and put back: at 10 in a stream of
  // 100 bytes, the calls go to 100 and return to 10.
  const std::int64_t here = Position();
  const std::int64_t end = Seek(0, TSeekOrigin::soEnd);
  Seek(here, TSeekOrigin::soBeginning);
  return end;
}

void TStream::ReadBuffer(void* buffer, std::int64_t count) {
  // A count of zero or less passes without a call. After a short read the bytes that did arrive
  // are in the buffer and the position has moved past them, although the error is raised.
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  if (count == 0) {
    // Only the source is rewound; this stream is written from wherever its own position stands.
    source.SetPosition(0);
    count = source.Size();
  }
  // The buffer is no larger than the copy needs: 100 bytes take a buffer of 100, while 150000
  // bytes go in pieces of 61440, 61440 and 27120.
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::int64_t>(count, 61440)));
  std::int64_t left = count;
  while (left > 0) {
    const std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size()));
    // A source that ends early raises here, when the chunks before it have already been written.
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    left -= n;
  }
  return count;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  // A position before the start reads nothing, as a write there writes nothing.
  if (count <= 0 || position_ < 0 || position_ >= Size()) return 0;
  // With 10 bytes held and the position at 7, a request for 8 gets 3.
  const std::int64_t n = std::min(count, Size() - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0 || position_ < 0) return 0;
  // The position may lie past the end, and resize then fills the gap with zeros: size 4, position
  // 6 and count 2 give an end of 8, with bytes 4 and 5 zero.
  const std::int64_t end = position_ + count;
  if (end > Size()) {
    if (static_cast<std::size_t>(end) > data_.capacity()) {
      // At least doubling the room keeps many small writes from copying the data each time: from a
      // capacity of 100, an end of 101 reserves 200 and an end of 500 reserves 500.
      data_.reserve(std::max(static_cast<std::size_t>(end), data_.capacity() * 2));
    }
    data_.resize(static_cast<std::size_t>(end));
  }
  std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

// The position is stored unchecked, even before the start or past the end; Read and Write deal
// with such values when they are called.
std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      position_ = offset;
      break;
    case TSeekOrigin::soCurrent:
      position_ += offset;
      break;
    case TSeekOrigin::soEnd:
      position_ = Size() + offset;
      break;
  }
  return position_;
}

void TMemoryStream::SetSize(std::int64_t size) {
  data_.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  if (position_ > Size()) position_ = Size();
}

void TMemoryStream::Reserve(std::int64_t capacity) {
  if (capacity > 0) data_.reserve(static_cast<std::size_t>(capacity));
}

void TMemoryStream::Clear() {
  data_.clear();
  // clear() alone keeps the capacity; this asks the vector to give the memory back.
  data_.shrink_to_fit();
  position_ = 0;
}

TFileStream::TFileStream(const std::string& path, TFileMode mode) : path_(path) {
  int flags = PlatformOpenFlags;
  switch (mode) {
    case TFileMode::fmOpenRead:
      flags |= O_RDONLY;
      break;
    case TFileMode::fmOpenWrite:
      flags |= O_WRONLY;
      break;
    case TFileMode::fmOpenReadWrite:
      flags |= O_RDWR;
      break;
    case TFileMode::fmCreate:
      // An existing file is emptied, not refused. The other modes need the file to be there
      // already.
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  fd_ = OpenFile(path, flags);
  // A throwing constructor means the destructor will not run, which leaks nothing because no
  // descriptor was obtained.
  if (fd_ < 0) throw EFOpenError("Cannot open file \"" + path + "\". " + OpenErrorText());
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
  std::int64_t done = 0;
  // One call may deliver less than was asked, so the loop goes on until the count is full, the
  // file ends (0) or a call fails. An interrupted call is repeated. A failure after some bytes
  // looks to the caller like a short read.
  while (done < count) {
    const std::int64_t n = ReadFile(fd_, static_cast<char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t n = WriteFile(fd_, static_cast<const char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // A failure part way, such as a full disk, still returns the bytes that went out; WriteBuffer
    // turns that short count into an error.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                     : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                        : SEEK_END;
  // The answer is the new offset from the start, or -1 when the system refuses the move.
  return SeekFile(fd_, offset, whence);
}

void TFileStream::SetSize(std::int64_t size) {
  if (!ResizeFile(fd_, size)) throw EStreamError("Stream size error");
}

}  // namespace quenstral
