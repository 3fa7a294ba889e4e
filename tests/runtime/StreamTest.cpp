#include "runtime/Stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#ifdef _WIN32
#include "runtime/WindowsApi.h"
#else
#include <unistd.h>
#endif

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
    EXPECT_EQ(
        std::string(error.what()).rfind("Cannot open file \"" + file.Path() + "-missing\". ", 0),
        0u)
        << error.what();
  }
}

// A path as the program's texts hold it: UTF-8.
std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The names of a folder's entries in UTF-8, as the system lists them (on Windows through the
// wide call, so a name stored wrongly shows as the other name it is).
std::set<std::string> NamesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
#ifdef _WIN32
  WIN32_FIND_DATAW entry{};
  const HANDLE search = ::FindFirstFileW((folder.wstring() + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    names.insert(Utf8Of(std::filesystem::path(name)));
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
#else
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(Utf8Of(entry.path().filename()));
  }
#endif
  return names;
}

// What the system says for a failed open of a missing file: on Windows its own message for
// the code, read through the wide call; elsewhere the C library's.
std::string MissingFileText() {
#ifdef _WIN32
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring wide(buffer, length);
  ::LocalFree(buffer);
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) {
    wide.pop_back();
  }
  return Utf8Of(std::filesystem::path(wide));
#else
  return std::strerror(ENOENT);
#endif
}

// A name outside ASCII is the file's own name: made, written and read back under it, and
// listed under exactly that name (on Windows the name must reach the system as UTF-16, not
// in the ANSI code page). A failed open names the path as given, in UTF-8, beside the
// system's reason.
TEST(FileStream, ANameOutsideAsciiIsTheFilesExactNameAndShowsIntactInAnError) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  const std::string run = std::to_string(::GetCurrentProcessId());
#else
  const std::string run = std::to_string(::getpid());
#endif
  const fs::path folder =
      fs::temp_directory_path() / (u8"quenstral-テスト-" + std::u8string(run.begin(), run.end()));
  fs::create_directories(folder);
  struct Removal {
    fs::path folder;
    ~Removal() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removal{folder};

  const std::string path = Utf8Of(folder / u8"データ😀.bin");
  const std::string bytes("バイト\r\n\x1a\0end", sizeof "バイト\r\n\x1a\0end" - 1);
  {
    TFileStream out(path, TFileMode::fmCreate);
    EXPECT_EQ(out.FileName(), path);
    out.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  }
  {
    TFileStream in(path, TFileMode::fmOpenRead);
    std::string back(bytes.size(), '\0');
    in.ReadBuffer(back.data(), static_cast<std::int64_t>(back.size()));
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(in.Size(), static_cast<std::int64_t>(bytes.size()));
  }
  EXPECT_EQ(NamesIn(folder), std::set<std::string>{"データ😀.bin"});

  const std::string missing = Utf8Of(folder / u8"無い.bin");
  try {
    TFileStream stream(missing, TFileMode::fmOpenRead);
    FAIL() << "opened a file that does not exist";
  } catch (const EFOpenError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot open file \"" + missing + "\". " + MissingFileText());
  }
  EXPECT_EQ(NamesIn(folder), std::set<std::string>{"データ😀.bin"});
}

}  // namespace
}  // namespace quenstral
