#include "runtime/SpoolStream.h"

#ifdef _WIN32
#include "runtime/WindowsApi.h"
#else
#include <fcntl.h>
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

 private:
#ifdef _WIN32
  explicit File(HANDLE handle) : handle_(handle) {}
  HANDLE handle_;
#else
  explicit File(int fd) : fd_(fd) {}
  int fd_;
#endif
};

namespace {

// One system call moves at most this much, well inside what every platform takes at once.
constexpr std::int64_t MaxTransfer = std::int64_t{1} << 30;

#ifdef _WIN32

std::string SystemErrorText(DWORD code) {
  char* buffer = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer) text.assign(buffer, length);
  if (buffer) ::LocalFree(buffer);
  // The system's texts end in a line break.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "System error " + std::to_string(code);
  return text;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(std::max(length, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                        length, nullptr, nullptr);
  return narrow;
}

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
    if (handle != INVALID_HANDLE_VALUE) return std::unique_ptr<File>(new File(handle));
    error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  throw EFOpenError("Cannot create a temporary file in \"" + Utf8(folder) + "\". " +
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
  return std::unique_ptr<File>(new File(fd));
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

#endif

TSpoolStream::TSpoolStream(std::int64_t threshold, TSpoolMemoryBudget* budget)
    : threshold_(std::max<std::int64_t>(threshold, 0)), budget_(budget) {}

TSpoolStream::~TSpoolStream() { ShrinkBlocks(0); }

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
  if (!file_ && (end > threshold_ || !GrowBlocks(end))) MoveToFile();
  if (file_) {
    // The file fills a gap before position_ with zero bytes by itself.
    file_->WriteAt(position_, buffer, count);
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
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    case TSeekOrigin::soEnd: position_ = size_ + offset; break;
  }
  return position_;
}

void TSpoolStream::SetSize(std::int64_t size) {
  size = std::max<std::int64_t>(size, 0);
  if (!file_ && (size > threshold_ || !GrowBlocks(size))) MoveToFile();
  if (file_) {
    file_->Resize(size);
  } else if (size > size_) {
    CopyIn(size_, nullptr, size - size_);
  } else {
    ShrinkBlocks(size);
  }
  size_ = size;
  if (position_ > size_) position_ = size_;
}

void TSpoolStream::MoveToFile() {
  // The content stays in memory until the file holds all of it, so a file that cannot be
  // made or written loses nothing.
  std::unique_ptr<File> file = File::Create();
  for (std::int64_t offset = 0; offset < size_; offset += SpoolBlockSize) {
    file->WriteAt(offset, blocks_[static_cast<std::size_t>(offset / SpoolBlockSize)].get(),
                  std::min(SpoolBlockSize, size_ - offset));
  }
  file_ = std::move(file);
  ShrinkBlocks(0);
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
