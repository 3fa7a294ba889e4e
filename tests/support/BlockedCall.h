#pragma once

// Tells when a thread has blocked inside a socket call, so that a test can close or stop under
// it at the right moment instead of after a sleep.

#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>

namespace quenstral::testing {

#ifdef _WIN32
// The system's id of the calling thread (BlockedCall.cpp keeps the system's header out of
// the suites).
unsigned long CurrentSystemThreadId();
// Waits until the thread sleeps: Windows shows no system call a thread waits in, so a thread
// whose processor time stays the same over several looks, while `returned` stays false,
// counts as asleep. False when `returned` turns true first or the deadline passes.
bool WaitUntilThreadSleeps(unsigned long tid, const std::function<bool()>& returned,
                           std::chrono::steady_clock::time_point deadline);

// Runs a blocking call on its own thread and tells when that thread sleeps inside it.
class TBlockedCall {
 public:
  explicit TBlockedCall(std::function<std::string()> call)
      : result_(std::async(std::launch::async, [this, call = std::move(call)] {
          tid_.store(CurrentSystemThreadId());
          return call();
        })) {}

  // True once the thread has entered the call and sleeps there; false when the call
  // returned first or the time is up.
  bool WaitUntilBlocked() {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tid_.load() == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return WaitUntilThreadSleeps(
        tid_.load(), [this] { return result_.wait_for(0s) == std::future_status::ready; },
        deadline);
  }

  // The call's outcome once it has returned within the deadline; "blocked" otherwise.
  std::string OutcomeWithin(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return "blocked";
    return result_.get();
  }

  ~TBlockedCall() {
    if (result_.valid()) result_.wait();
  }

 private:
  std::atomic<unsigned long> tid_{0};
  std::future<std::string> result_;
};
#else
// Whether a system call is one a socket call waits in.
inline bool IsSocketWait(long number) {
  static const long waits[] = {
#ifdef SYS_poll
      SYS_poll,
#endif
#ifdef SYS_accept
      SYS_accept,
#endif
      SYS_ppoll,  SYS_recvfrom, SYS_recvmsg, SYS_accept4, SYS_connect};
  return std::find(std::begin(waits), std::end(waits), number) != std::end(waits);
}

// Runs a blocking call on its own thread and tells when that thread sleeps in the kernel.
class TBlockedCall {
 public:
  explicit TBlockedCall(std::function<std::string()> call)
      : result_(std::async(std::launch::async, [this, call = std::move(call)] {
          tid_.store(static_cast<long>(::syscall(SYS_gettid)));
          return call();
        })) {}

  // True once the thread sleeps inside a system call of a socket call: merely asleep (on a
  // lock on its way to the call, say) is not enough. False when the call returned first or
  // the time is up.
  bool WaitUntilBlocked() {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (result_.wait_for(0s) == std::future_status::ready) return false;
      long tid = tid_.load();
      if (tid != 0) {
        // The number of the call the thread sleeps in; "running" while it is not asleep.
        std::ifstream current("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        if (current >> number && IsSocketWait(number)) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  // The call's outcome once it has returned within the deadline; "blocked" otherwise.
  std::string OutcomeWithin(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return "blocked";
    return result_.get();
  }

  // Sends the signal to the thread making the call.
  void Interrupt(int signal) { ::syscall(SYS_tgkill, ::getpid(), tid_.load(), signal); }

  ~TBlockedCall() {
    if (result_.valid()) result_.wait();
  }

 private:
  std::atomic<long> tid_{0};
  std::future<std::string> result_;
};

#endif

}  // namespace quenstral::testing
