#pragma once

// Programs that the suites start as children: started, waited for with a limit, and killed
// with whatever they started.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quenstral::testing {

// A program run as a child of the suite, in a process group of its own so that it and the
// helpers it starts end together. Its input is /dev/null; its output and errors go to the
// descriptors given at the start (or are dropped). The destructor kills what is still running.
class TChildProcess {
 public:
  struct Options {
    // Descriptors the child writes its output and its errors to; -1 drops them.
    int output = -1;
    int errors = -1;
    // HOME for the child, when not empty (the rest of the environment is the suite's).
    std::string home;
  };
  // Starts the program (looked up on PATH when the name has no slash) with the arguments.
  TChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // Why it could not be started, when it could not.
  const std::string& StartError() const { return start_error_; }
  // The exit code (128 + the signal when a signal ended it), or -1 when it was still running
  // at the end of the time and was killed.
  int Wait(std::chrono::milliseconds limit);
  // Asks it to end (SIGTERM).
  void Terminate();

 private:
  void Kill();

  pid_t pid_ = -1;
  std::string start_error_;
};

// What a command run by RunCommand did.
struct TCommandResult {
  // Its exit code (128 + the signal when a signal ended it); -1 when it could not be started
  // or ran out of time.
  int status = -1;
  // Its standard output and standard error, interleaved as written.
  std::string output;
  bool Ok() const { return status == 0; }
};

// Runs a program found on PATH with the arguments (no shell), with its output captured, and
// waits for it. A program still running after the limit is killed.
TCommandResult RunCommand(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quenstral::testing
