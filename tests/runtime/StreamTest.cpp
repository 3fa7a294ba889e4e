#include "runtime/Stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/Exception.h"

namespace quenstral {
namespace {

// A position before the start is outside the stream for reads as for writes: nothing moves
// and the position stays where it was put.
TEST(MemoryStream, ReadsAndWritesBeforeTheStartMoveNothing) {
  TMemoryStream stream;
  stream.WriteBuffer("abcdefgh", 8);
  for (const std::int64_t position : {-1, -4, -8, -100}) {
    stream.SetPosition(position);
    char buffer[8] = {};
    EXPECT_EQ(stream.Read(buffer, 4), 0) << position;
    EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0')) << position;
    EXPECT_THROW(stream.ReadBuffer(buffer, 4), EReadError) << position;
    EXPECT_EQ(stream.Write("zz", 2), 0) << position;
    EXPECT_EQ(stream.Position(), position);
  }
  EXPECT_EQ(stream.ToString(), "abcdefgh");
  stream.Seek(-2, TSeekOrigin::soEnd);
  char tail[4] = {};
  EXPECT_EQ(stream.Read(tail, 4), 2);
  EXPECT_EQ(std::string(tail, 2), "gh");
}

// A file made for one test in the system's temporary folder, removed afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              (name + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {}
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A file holds exactly the bytes written: line ends, the byte 26 and NUL bytes come back
// unchanged, and the size counts them one for one.
TEST(FileStream, KeepsEveryByteAsWritten) {
  TempFile file("quenstral-stream");
  std::string bytes = "line\r\nbare\n\r\x1a after";
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  {
    TFileStream out(file.Path(), TFileMode::fmCreate);
    out.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(out.Size(), static_cast<std::int64_t>(bytes.size()));
  }
  TFileStream in(file.Path(), TFileMode::fmOpenRead);
  ASSERT_EQ(in.Size(), static_cast<std::int64_t>(bytes.size()));
  std::string back(bytes.size(), '\0');
  in.ReadBuffer(back.data(), static_cast<std::int64_t>(back.size()));
  EXPECT_EQ(back, bytes);
  char more = 0;
  EXPECT_EQ(in.Read(&more, 1), 0);
}

TEST(FileStream, SeeksResizesAndReportsAFileThatCannotBeOpened) {
  TempFile file("quenstral-resize");
  {
    TFileStream stream(file.Path(), TFileMode::fmCreate);
    stream.WriteBuffer("0123456789", 10);
    stream.SetSize(4);
    EXPECT_EQ(stream.Size(), 4);
    EXPECT_EQ(stream.Seek(-1, TSeekOrigin::soEnd), 3);
    char last = 0;
    stream.ReadBuffer(&last, 1);
    EXPECT_EQ(last, '3');
    stream.SetSize(6);  // grown with zero bytes
    stream.SetPosition(4);
    char grown[2] = {'x', 'x'};
    stream.ReadBuffer(grown, 2);
    EXPECT_EQ(std::string(grown, 2), std::string(2, '\0'));
  }
  try {
    TFileStream missing(file.Path() + "-missing", TFileMode::fmOpenRead);
    FAIL() << "opened a file that does not exist";
  } catch (const EFOpenError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Cannot open file \"" + file.Path() + "-missing\". ", 0), 0u)
        << error.what();
  }
}

}  // namespace
}  // namespace quenstral
