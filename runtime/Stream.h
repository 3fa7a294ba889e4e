#pragma once

// The byte streams that bodies and files are read and written through: the abstract stream,
// one in memory, one over a file, and their errors.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/Exception.h"

namespace quenstral {

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A byte stream with a size and a position. Read and Write move as many bytes as they can
// and answer how many; ReadBuffer and WriteBuffer move all or raise.
class TStream {
 public:
  virtual ~TStream() = default;

  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual std::int64_t Size();
  virtual void SetSize(std::int64_t size) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

  void ReadBuffer(void* buffer, std::int64_t count);         // EReadError "Stream read error"
  void WriteBuffer(const void* buffer, std::int64_t count);  // EWriteError "Stream write error"
  // Copies count bytes from the source's position (0: the whole source from its start).
  std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

// A stream in memory; grows as it is written.
class TMemoryStream : public TStream {
 public:
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
  void SetSize(std::int64_t size) override;

  // Reserves room without changing the size.
  void Reserve(std::int64_t capacity);
  void Clear();
  const std::uint8_t* Memory() const noexcept { return data_.data(); }
  std::uint8_t* Memory() noexcept { return data_.data(); }
  std::string ToString() const { return std::string(data_.begin(), data_.end()); }

 private:
  std::vector<std::uint8_t> data_;
  std::int64_t position_ = 0;
};

enum class TFileMode { fmOpenRead, fmOpenWrite, fmOpenReadWrite, fmCreate };

// A stream over a file. Opening fails with EFOpenError "Cannot open file "%s". %s".
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& path, TFileMode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  const std::string& FileName() const noexcept { return path_; }
  int Handle() const noexcept { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace quenstral
