/*
 * Judges whether a Windows thread is blocked by sampling its processor time. WaitUntilThreadSleeps
 * adds up kernel and user time every 10 ms until the sum stops growing, the call returns or the
 * deadline passes.
 */
#include "tests/support/BlockedCall.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace quenstral::testing {

unsigned long CurrentSystemThreadId() { return GetCurrentThreadId(); }

namespace {
std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
}  // namespace

bool WaitUntilThreadSleeps(unsigned long tid, const std::function<bool()>& returned,
                           std::chrono::steady_clock::time_point deadline) {
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, tid);
  if (!thread) return false;
  constexpr int LooksWithoutProgress = 3;
  std::uint64_t last = ~std::uint64_t{0};
  int still = 0;
  bool asleep = false;
  while (!returned() && std::chrono::steady_clock::now() < deadline) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) break;
    const std::uint64_t used = Ticks(kernel) + Ticks(user);
    // The all-ones start value of last cannot match a real reading, so an idle thread counts 0, 1,
    // 2, 3 and passes on the fourth look, after about 30 ms.
    still = used == last ? still + 1 : 0;
    last = used;
    if (still >= LooksWithoutProgress) {
      // Asked again because a call that has just returned also stops using processor time.
      asleep = !returned();
      break;
    }
    // The next look comes after the thread has had a time slice to run in.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CloseHandle(thread);
  return asleep;
}

}  // namespace quenstral::testing
#endif
