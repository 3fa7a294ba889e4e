#pragma once

// A temporary folder of a test's own for the files the program makes in the system's one.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include "runtime/WindowsApi.h"
#else
#include <unistd.h>
#endif

namespace quenstral::testing {

// Points the system's temporary folder ($TMPDIR, on Windows %TMP%) of this process at a
// folder of the test's own while it lives, then puts the old one back and removes the folder.
// Its name is not ASCII, as a user's folder may well be on a Japanese Windows.
class TTemporaryFolderScope {
 public:
  // With create false the folder is left missing.
  explicit TTemporaryFolderScope(bool create = true)
      : path_(std::filesystem::temp_directory_path() /
              (u8"quenstral-spool-テスト-" +
               Ascii(std::to_string(Sequence()++) + "-" + std::to_string(ProcessId())))) {
    if (create) std::filesystem::create_directory(path_);
#ifdef _WIN32
    wchar_t old[MAX_PATH + 1];
    const DWORD length = ::GetEnvironmentVariableW(L"TMP", old, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) old_ = std::wstring(old, length);
    ::SetEnvironmentVariableW(L"TMP", path_.wstring().c_str());
#else
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
#endif
  }
  ~TTemporaryFolderScope() {
#ifdef _WIN32
    ::SetEnvironmentVariableW(L"TMP", old_ ? old_->c_str() : nullptr);
#else
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
#endif
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TTemporaryFolderScope(const TTemporaryFolderScope&) = delete;
  TTemporaryFolderScope& operator=(const TTemporaryFolderScope&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::vector<std::filesystem::path> Entries() const {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      entries.push_back(entry.path());
    }
    return entries;
  }

 private:
  static std::atomic<int>& Sequence() {
    static std::atomic<int> sequence{0};
    return sequence;
  }
  static std::u8string Ascii(const std::string& text) {
    return std::u8string(text.begin(), text.end());
  }
  static unsigned long ProcessId() {
#ifdef _WIN32
    return ::GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
  }

  std::filesystem::path path_;
#ifdef _WIN32
  std::optional<std::wstring> old_;
#else
  std::optional<std::string> old_;
#endif
};

}  // namespace quenstral::testing
