#pragma once

// What the reliability suites share: run sizes, result lines for the report, and readings of
// the process's threads, memory and CPU time.

#include <cstdint>
#include <string>

namespace quenstral::testing {

// True when the long versions of the reliability suites are wanted (QUENSTRAL_LONG=1): the
// full sizes instead of the bounded ones the test command runs.
bool LongRun();
// Picks the figure for the run: bounded or long.
inline int Sized(int bounded, int full) { return LongRun() ? full : bounded; }

// Prints one machine-readable result line, "RELIABILITY <key> <value>", which
// tools/reliability.sh collects into its report.
void ReportResult(const std::string& key, const std::string& value);
void ReportResult(const std::string& key, std::int64_t value);

// Raises the soft limit of open files to the hard limit; answers the soft limit now in force.
std::int64_t RaiseOpenFileLimit();
// CPU time the whole process has consumed (every thread), in seconds.
double ProcessCpuSeconds();
// Threads of this process now.
int LiveThreadCount();
// The names of this process's threads, for failure messages.
std::string ThreadNames();
// Resident memory of this process now, in KiB.
std::int64_t ResidentKiB();
// Bytes the memory allocator has handed out and not yet taken back, in every thread: the
// program's own use of the heap, without what a sanitizer adds beside it (its shadow memory,
// its quarantine of freed blocks), which the resident size counts.
std::int64_t HeapInUseBytes();
// True when a sanitizer's allocator serves the heap: the resident size then holds its shadow
// memory and quarantine beside the program's own.
bool SanitizerAllocator();

// A reproducible byte stream: the same seed gives the same bytes.
class TByteStream {
 public:
  explicit TByteStream(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  void Fill(char* data, std::size_t count);

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// A running FNV-1a hash of 64 bits.
class TByteHash {
 public:
  void Add(const char* data, std::size_t count);
  std::uint64_t Value() const { return value_; }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

// The hash of count bytes of TByteStream(seed).
std::uint64_t StreamHash(std::uint64_t seed, std::int64_t count);

}  // namespace quenstral::testing
