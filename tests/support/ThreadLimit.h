#pragma once

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>

namespace quenstral::testing {

// Exit code of a child that could not set up the thread limit (the test is then skipped).
constexpr int NoThreadLimit = 77;

#ifdef _WIN32
// Windows has no per-user limit on threads that a test could lower, and no fork: the tests
// that need refused threads are skipped there.
inline int RunWithThreadsRefused(const std::function<int()>&) { return NoThreadLimit; }
#else

// Runs the body in a forked child in which the system refuses every new thread (the process
// limit of the child's user is 0; a root child first becomes "nobody", since root is not held
// to that limit). Answers the child's exit code: the body's answer, or NoThreadLimit.
inline int RunWithThreadsRefused(const std::function<int()>& body) {
  pid_t child = fork();
  if (child < 0) return NoThreadLimit;
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(NoThreadLimit);
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(NoThreadLimit);
    _exit(body());
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

}  // namespace quenstral::testing
