#include "runtime/SpoolStream.h"

#ifdef _WIN32
#include "runtime/WindowsApi.h"
#include "runtime/WindowsText.h"
#else
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#ifdef _WIN32
#include <random>
#endif

#include "runtime/ScopeGuard.h"

namespace quenstral {

TSpoolMemoryBudget::TSpoolMemoryBudget(std::int64_t limit) noexcept
    : limit_(std::max<std::int64_t>(limit, 0)) {}

bool TSpoolMemoryBudget::TryReserve(std::int64_t bytes) noexcept {
  // Only the count itself is guarded, so no ordering with other memory is needed.
  std::int64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void TSpoolMemoryBudget::Release(std::int64_t bytes) noexcept {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

// The temporary file behind a stream that went past its threshold. Reads and writes name
// their offset, so the file keeps no position of its own. Closing it (the destructor) is the
// end of the file: it has no name left that could outlive the handle.
class TSpoolStream::File {
 public:
  // Makes the file in the system's temporary folder; EFOpenError when it cannot.
  static std::unique_ptr<File> Create();
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to count bytes at offset; fewer only at the end of the file.
  std::int64_t ReadAt(std::int64_t offset, void* buffer, std::int64_t count);
  // Writes all count bytes at offset or raises EWriteError.
  void WriteAt(std::int64_t offset, const void* buffer, std::int64_t count);
  void Resize(std::int64_t size);

  struct Space {
    std::int64_t free;   // bytes this user may still take
    std::int64_t total;  // the file system's size
  };
  // The file system the file is on, as it is now; EWriteError when the system cannot say.
  Space DiskSpace() const;
  // The folder the file was made in, for messages.
  std::string Folder() const;

 private:
#ifdef _WIN32
  File(HANDLE handle, std::wstring folder) : handle_(handle), folder_(std::move(folder)) {}
  HANDLE handle_;
  std::wstring folder_;
#else
  File(int fd, std::string folder) : fd_(fd), folder_(std::move(folder)) {}
  int fd_;
  std::string folder_;
#endif
};

namespace {

// One system call moves at most this much, well inside what every platform takes at once.
constexpr std::int64_t MaxTransfer = std::int64_t{1} << 30;

// The file grows at most this much on one answer about the free space, so that small writes
// do not each ask the system while a disk filled by others is still seen in time.
constexpr std::int64_t DiskCheckInterval = std::int64_t{1} << 20;

std::int64_t ClampedBytes(std::uint64_t bytes) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

#ifdef _WIN32

// The user's temporary folder, ending in a backslash.
std::wstring TemporaryFolder() {
  std::wstring folder(MAX_PATH + 1, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0) {
      throw EFOpenError("Cannot find the temporary folder. " + SystemErrorText(::GetLastError()));
    }
    if (length < folder.size()) {
      folder.resize(length);
      return folder;
    }
    folder.resize(length + 1);  // too small: length is the room needed
  }
  throw EFOpenError("Cannot find the temporary folder.");
}

OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return at;
}

#else

static_assert(sizeof(off_t) == 8, "the temporary file needs 64-bit offsets");

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  if (folder && folder[0] == '/') return folder;
  return "/tmp";
}

int OpenUnnamed(const std::string& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A file made with a name that is removed at once, for file systems without unnamed files.
int OpenAndUnlink(const std::string& folder) {
  std::string path = folder + "/quenstral-spool-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fd;
  if (::unlink(path.c_str()) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

#endif

}  // namespace

#ifdef _WIN32

std::unique_ptr<TSpoolStream::File> TSpoolStream::File::Create() {
  const std::wstring folder = TemporaryFolder();
  std::random_device random;
  // CREATE_NEW refuses a name that exists, so a clash (or a name planted in advance) costs
  // only another try.
  constexpr int Attempts = 16;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    const std::uint64_t tag = (std::uint64_t{random()} << 32) ^ random() ^ ::GetTickCount64();
    std::wstring path = folder + L"quenstral-";
    for (int shift = 60; shift >= 0; shift -= 4) path += L"0123456789abcdef"[(tag >> shift) & 0xF];
    path += L".tmp";
    // No sharing: nobody else can open the file while it exists; deleted when the handle
    // closes, which the system does also for a process that dies.
    const HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return std::unique_ptr<File>(new File(handle, folder));
    error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  throw EFOpenError("Cannot create a temporary file in \"" + ToUtf8(folder) + "\". " +
                    SystemErrorText(error));
}

TSpoolStream::File::~File() { ::CloseHandle(handle_); }

std::int64_t TSpoolStream::File::ReadAt(std::int64_t offset, void* buffer, std::int64_t count) {
  std::int64_t done = 0;
  while (done < count) {
    OVERLAPPED at = At(offset + done);
    DWORD got = 0;
    if (!::ReadFile(handle_, static_cast<char*>(buffer) + done,
                    static_cast<DWORD>(std::min(count - done, MaxTransfer)), &got, &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      throw EReadError("Cannot read the temporary file. " + SystemErrorText(error));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

void TSpoolStream::File::WriteAt(std::int64_t offset, const void* buffer, std::int64_t count) {
  std::int64_t done = 0;
  while (done < count) {
    OVERLAPPED at = At(offset + done);
    DWORD put = 0;
    if (!::WriteFile(handle_, static_cast<const char*>(buffer) + done,
                     static_cast<DWORD>(std::min(count - done, MaxTransfer)), &put, &at)) {
      throw EWriteError("Cannot write the temporary file. " + SystemErrorText(::GetLastError()));
    }
    if (put == 0) throw EWriteError("Cannot write the temporary file.");
    done += put;
  }
}

void TSpoolStream::File::Resize(std::int64_t size) {
  LARGE_INTEGER end;
  end.QuadPart = size;
  if (!::SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle_)) {
    throw EWriteError("Cannot resize the temporary file. " + SystemErrorText(::GetLastError()));
  }
}

TSpoolStream::File::Space TSpoolStream::File::DiskSpace() const {
  // Asked of the folder: a handle names no volume to this call. The folder is where the file
  // is, and stays so while the file lives (nobody can move an open file without sharing).
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  if (!::GetDiskFreeSpaceExW(folder_.c_str(), &available, &total, nullptr)) {
    throw EWriteError("Cannot find the free space for the temporary file in \"" + Folder() +
                      "\". " + SystemErrorText(::GetLastError()));
  }
  return {ClampedBytes(available.QuadPart), ClampedBytes(total.QuadPart)};
}

std::string TSpoolStream::File::Folder() const { return ToUtf8(folder_); }

#else

std::unique_ptr<TSpoolStream::File> TSpoolStream::File::Create() {
  const std::string folder = TemporaryFolder();
  int fd = OpenUnnamed(folder);
  // Kernels and file systems without unnamed files answer one of these; any other answer
  // (no access, no room) is the folder's and would be the same for a named file.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
    fd = OpenAndUnlink(folder);
  }
  if (fd < 0) {
    throw EFOpenError("Cannot create a temporary file in \"" + folder + "\". " +
                      std::strerror(errno));
  }
  return std::unique_ptr<File>(new File(fd, folder));
}

TSpoolStream::File::~File() { ::close(fd_); }

std::int64_t TSpoolStream::File::ReadAt(std::int64_t offset, void* buffer, std::int64_t count) {
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done,
                              static_cast<std::size_t>(std::min(count - done, MaxTransfer)),
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw EReadError(std::string("Cannot read the temporary file. ") + std::strerror(errno));
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

void TSpoolStream::File::WriteAt(std::int64_t offset, const void* buffer, std::int64_t count) {
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd_, static_cast<const char*>(buffer) + done,
                               static_cast<std::size_t>(std::min(count - done, MaxTransfer)),
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that moves nothing without an error is a full disk in all but name.
      throw EWriteError(std::string("Cannot write the temporary file. ") +
                        std::strerror(n < 0 ? errno : ENOSPC));
    }
    done += n;
  }
}

void TSpoolStream::File::Resize(std::int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    throw EWriteError(std::string("Cannot resize the temporary file. ") + std::strerror(errno));
  }
}

TSpoolStream::File::Space TSpoolStream::File::DiskSpace() const {
  struct statvfs status {};
  int rc;
  do {
    rc = ::fstatvfs(fd_, &status);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    throw EWriteError("Cannot find the free space for the temporary file in \"" + folder_ + "\". " +
                      std::strerror(errno));
  }
  // f_bavail leaves out the blocks kept for the superuser, which this process may not take.
  return {ClampedBytes(std::uint64_t{status.f_bavail} * status.f_frsize),
          ClampedBytes(std::uint64_t{status.f_blocks} * status.f_frsize)};
}

std::string TSpoolStream::File::Folder() const { return folder_; }

#endif

TSpoolStream::TSpoolStream(std::int64_t threshold, TSpoolMemoryBudget* budget)
    : threshold_(std::max<std::int64_t>(threshold, 0)), budget_(budget) {}

TSpoolStream::~TSpoolStream() { ShrinkBlocks(0); }

void TSpoolStream::SetDiskReserve(std::int64_t bytes) noexcept {
  disk_reserve_ = std::max<std::int64_t>(bytes, 0);
  disk_checked_to_ = 0;  // the next growth asks again
}

std::int64_t TSpoolStream::MemoryHeld() const noexcept {
  return static_cast<std::int64_t>(blocks_.size()) * SpoolBlockSize;
}

std::int64_t TSpoolStream::Read(void* buffer, std::int64_t count) {
  // A position before the start reads nothing, as a write there writes nothing.
  if (count <= 0 || position_ < 0 || position_ >= size_) return 0;
  const std::int64_t n = std::min(count, size_ - position_);
  if (file_) {
    if (file_->ReadAt(position_, buffer, n) != n) {
      throw EReadError("Cannot read the temporary file: it is shorter than what was written");
    }
  } else {
    CopyOut(position_, static_cast<std::uint8_t*>(buffer), n);
  }
  position_ += n;
  return n;
}

std::int64_t TSpoolStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0 || position_ < 0) return 0;
  if (count > std::numeric_limits<std::int64_t>::max() - position_) {
    throw EWriteError("Stream write error: the stream would be too large");
  }
  const std::int64_t end = position_ + count;
  if (!file_ && (end > threshold_ || !GrowBlocks(end))) MoveToFile(end);
  if (file_) {
    if (end > size_) CheckDiskRoom(*file_, size_, end);
    // A write cut short (a full disk after all) may have grown the file with part of its
    // bytes; they are cut off again, or a later gap or SetSize would show them in place of
    // zero bytes.
    TScopeGuard cut_back([this] { file_->Resize(size_); });
    if (end <= size_) cut_back.Dismiss();
    // The file fills a gap before position_ with zero bytes by itself.
    file_->WriteAt(position_, buffer, count);
    cut_back.Dismiss();
  } else {
    // The blocks past the old end may hold old content or nothing yet.
    if (position_ > size_) CopyIn(size_, nullptr, position_ - size_);
    CopyIn(position_, static_cast<const std::uint8_t*>(buffer), count);
  }
  size_ = std::max(size_, end);
  position_ = end;
  return count;
}

std::int64_t TSpoolStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      position_ = offset;
      break;
    case TSeekOrigin::soCurrent:
      position_ += offset;
      break;
    case TSeekOrigin::soEnd:
      position_ = size_ + offset;
      break;
  }
  return position_;
}

void TSpoolStream::SetSize(std::int64_t size) {
  size = std::max<std::int64_t>(size, 0);
  if (!file_ && (size > threshold_ || !GrowBlocks(size))) MoveToFile(size);
  if (file_) {
    if (size > size_) {
      CheckDiskRoom(*file_, size_, size);
    } else {
      // What is freed may be taken by others before it is grown into again.
      disk_checked_to_ = std::min(disk_checked_to_, size);
    }
    file_->Resize(size);
  } else if (size > size_) {
    CopyIn(size_, nullptr, size - size_);
  } else {
    ShrinkBlocks(size);
  }
  size_ = size;
  if (position_ > size_) position_ = size_;
}

void TSpoolStream::MoveToFile(std::int64_t size) {
  // The content stays in memory until the file holds all of it, so a file that cannot be
  // made or written, or has no room, loses nothing.
  std::unique_ptr<File> file = File::Create();
  disk_checked_to_ = 0;
  CheckDiskRoom(*file, 0, std::max(size, size_));
  for (std::int64_t offset = 0; offset < size_; offset += SpoolBlockSize) {
    file->WriteAt(offset, blocks_[static_cast<std::size_t>(offset / SpoolBlockSize)].get(),
                  std::min(SpoolBlockSize, size_ - offset));
  }
  file_ = std::move(file);
  ShrinkBlocks(0);
}

void TSpoolStream::CheckDiskRoom(File& file, std::int64_t from, std::int64_t to) {
  if (to <= disk_checked_to_) return;
  const File::Space space = file.DiskSpace();
  const std::int64_t keep = std::max(disk_reserve_, space.total / 10);
  const std::int64_t room = space.free - keep;  // negative once others went past it
  const std::int64_t growth = to - from;
  if (growth > room) {
    throw ESpoolDiskFull("Not enough disk space for the temporary file in \"" + file.Folder() +
                         "\": " + std::to_string(growth) +
                         " more bytes would leave less than the " + std::to_string(keep) +
                         " bytes kept free (" + std::to_string(space.free) + " are free)");
  }
  disk_checked_to_ = to + std::min(room - growth, DiskCheckInterval);
}

bool TSpoolStream::GrowBlocks(std::int64_t size) {
  const auto wanted = static_cast<std::size_t>((size + SpoolBlockSize - 1) / SpoolBlockSize);
  if (wanted <= blocks_.size()) return true;
  // One reservation for all the blocks this growth needs, taken before any is made.
  if (budget_ &&
      !budget_->TryReserve(static_cast<std::int64_t>(wanted - blocks_.size()) * SpoolBlockSize)) {
    return false;
  }
  try {
    while (blocks_.size() < wanted) {
      blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(SpoolBlockSize));
    }
  } catch (...) {
    // The blocks made so far stay (and stay reserved); the rest go back.
    if (budget_) {
      budget_->Release(static_cast<std::int64_t>(wanted - blocks_.size()) * SpoolBlockSize);
    }
    throw;
  }
  return true;
}

void TSpoolStream::ShrinkBlocks(std::int64_t size) noexcept {
  const auto wanted = static_cast<std::size_t>((size + SpoolBlockSize - 1) / SpoolBlockSize);
  if (wanted >= blocks_.size()) return;
  if (budget_) {
    budget_->Release(static_cast<std::int64_t>(blocks_.size() - wanted) * SpoolBlockSize);
  }
  blocks_.resize(wanted);
  if (wanted == 0) blocks_.shrink_to_fit();
}

// Copies count bytes from `from` into the blocks at offset; no `from` writes zero bytes.
void TSpoolStream::CopyIn(std::int64_t offset, const std::uint8_t* from, std::int64_t count) {
  while (count > 0) {
    std::uint8_t* block = blocks_[static_cast<std::size_t>(offset / SpoolBlockSize)].get();
    const std::int64_t inside = offset % SpoolBlockSize;
    const auto n = static_cast<std::size_t>(std::min(count, SpoolBlockSize - inside));
    if (from) {
      std::memcpy(block + inside, from, n);
      from += n;
    } else {
      std::memset(block + inside, 0, n);
    }
    offset += static_cast<std::int64_t>(n);
    count -= static_cast<std::int64_t>(n);
  }
}

void TSpoolStream::CopyOut(std::int64_t offset, std::uint8_t* to, std::int64_t count) const {
  while (count > 0) {
    const std::uint8_t* block = blocks_[static_cast<std::size_t>(offset / SpoolBlockSize)].get();
    const std::int64_t inside = offset % SpoolBlockSize;
    const auto n = static_cast<std::size_t>(std::min(count, SpoolBlockSize - inside));
    std::memcpy(to, block + inside, n);
    to += n;
    offset += static_cast<std::int64_t>(n);
    count -= static_cast<std::int64_t>(n);
  }
}

}  // namespace quenstral
