// Not on Windows: reads the process's threads and limits from /proc and setrlimit.
#include "tests/support/Reliability.h"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUENSTRAL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang announces its sanitizers through __has_feature. The test is nested because a compiler
// without that macro could not parse it in the condition above.
#define QUENSTRAL_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef QUENSTRAL_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#endif

namespace quenstral::testing {

namespace {

// Reads one number from the kernel's "Name: value" lines, or -1 when the field is absent. For
// "VmRSS:   1234 kB" stoll skips the blanks and stops at the unit, giving 1234.
std::int64_t StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace

bool LongRun() {
  const char* value = std::getenv("QUENSTRAL_LONG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void ReportResult(const std::string& key, const std::string& value) {
  std::printf("RELIABILITY %s %s\n", key.c_str(), value.c_str());
  // Flushed at once, so that the line is not lost in the buffer if the process dies later.
  std::fflush(stdout);
}

void ReportResult(const std::string& key, std::int64_t value) {
  ReportResult(key, std::to_string(value));
}

std::int64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges. The limit is read
    // back afterwards, so the answer is what holds even if the change was refused.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::int64_t>(limit.rlim_cur);
}

double ProcessCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int LiveThreadCount() { return static_cast<int>(StatusField("Threads")); }

std::string ThreadNames() {
  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read; its name is then left empty.
    std::getline(comm, name);
    names += name + "; ";
  }
  return names;
}

std::int64_t ResidentKiB() { return StatusField("VmRSS"); }

std::int64_t HeapInUseBytes() {
#ifdef QUENSTRAL_SANITIZER_ALLOCATOR
  // A sanitizer's allocator serves every block; the C library's counts then stay empty.
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  // Every arena's blocks in use, and the large blocks mapped on their own.
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

bool SanitizerAllocator() {
#ifdef QUENSTRAL_SANITIZER_ALLOCATOR
  return true;
#else
  return false;
#endif
}

// ---- Bytes and hashes

void TByteStream::Fill(char* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // word_ and left_ outlive the call, so the way a stream is cut up does not change it: filling
    // 3 bytes and then 5 gives the same as filling 8.
    if (left_ == 0) {
      // xorshift64*
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      word_ = state_ * 0x2545F4914F6CDD1DULL;
      left_ = 8;
    }
    // Takes the lowest byte first by shifting, so the bytes do not depend on the machine's byte
    // order.
    data[i] = static_cast<char>(word_ & 0xff);
    word_ >>= 8;
    --left_;
  }
}

void TByteHash::Add(const char* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Without the cast a signed char of 0xFF would widen to 64 set bits and flip the whole hash,
    // not just its low byte.
    value_ ^= static_cast<unsigned char>(data[i]);
    value_ *= 0x100000001b3ULL;
  }
}

std::uint64_t StreamHash(std::uint64_t seed, std::int64_t count) {
  TByteStream stream(seed);
  TByteHash hash;
  std::vector<char> piece(1 << 16);
  // Works in pieces to keep memory small whatever the count: 100000 bytes go as 65536 and then
  // 34464. The result equals that of one pass, and a count of 0 gives the hash's starting value.
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(count, static_cast<std::int64_t>(piece.size())));
    stream.Fill(piece.data(), n);
    hash.Add(piece.data(), n);
    count -= static_cast<std::int64_t>(n);
  }
  return hash.Value();
}

}  // namespace quenstral::testing
