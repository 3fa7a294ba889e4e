#pragma once

// Running a test's body in a child process in which the system refuses new threads, to test
// what the program does when it cannot make one.

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#endif

#include <functional>

namespace quenstral::testing {

// Exit code of a child that could not set up the thread limit (the test is then skipped).
constexpr int NoThreadLimit = 77;
// Exit code of a child whose body raised an error.
constexpr int ChildRaised = 76;

#ifdef _WIN32
// Windows has no per-user limit on threads that a test could lower, and no fork: the tests
// that need refused threads are skipped there.
inline int RunWithThreadsRefused(const std::function<int()>&) { return NoThreadLimit; }
#else

// Runs the body in a forked child and answers the child's exit code: the body's answer,
// errorCode when the body raised, 128 + the signal when a signal ended it, or NoThreadLimit
// when no child could be made. Limits the body sets (descriptors, threads, user) die with the
// child. Fork from a process that has started no thread of its own.
inline int RunInChild(const std::function<int()>& body, int errorCode = ChildRaised) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return NoThreadLimit;
  if (child == 0) {
    int code = errorCode;
    try {
      code = body();
    } catch (...) {
    }
    std::fflush(stdout);
    _exit(code);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes a root process the user "nobody", which the process limit holds (root is not held to
// it); other users stay who they are. False when the change failed.
inline bool LeaveRoot() { return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0); }

// Sets the soft limit of processes (threads) of this process's user to 0, so that the system
// refuses every new thread; answers the limits before, to be set again with setrlimit.
// False when the limit could not be set.
inline bool RefuseNewThreads(rlimit* before = nullptr) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  if (before != nullptr) *before = limit;
  limit.rlim_cur = 0;
  return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// The nice value of one thread of this process (the main thread's id is the process id), or
// INT_MIN when it cannot be read.
inline int NiceOfThread(pid_t tid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 ? nice : INT_MIN;
}

// Runs the body in a forked child in which the system refuses every new thread (see LeaveRoot
// and RefuseNewThreads). Answers the child's exit code: the body's answer, or NoThreadLimit.
inline int RunWithThreadsRefused(const std::function<int()>& body) {
  return RunInChild([&]() -> int {
    if (!LeaveRoot() || !RefuseNewThreads()) return NoThreadLimit;
    return body();
  });
}
#endif

}  // namespace quenstral::testing
