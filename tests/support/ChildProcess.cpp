// Not on Windows: starts programs with posix_spawn and waits for them with waitpid.
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "tests/support/Signal.h"

extern char** environ;

namespace quenstral::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor once, when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  // Closes the held descriptor, if there is one, and takes over the new one. With the default -1
  // the object is left empty, so the destructor does not close the same number twice.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) {
    start_error_ = "no program";
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited HOME is left out when a replacement is given, so the child never sees two
    // entries for it.
    if (!options.home.empty() && std::string_view(*e).starts_with("HOME=")) continue;
    env.emplace_back(*e);
  }
  if (!options.home.empty()) env.push_back("HOME=" + options.home);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers are taken only now that env is complete: a push_back after this could move the
  // strings and leave envp pointing at freed memory.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // dup2 clears close-on-exec on the copies the child gets.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.output, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.errors >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.errors, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child the leader of a new group whose number is its own pid. That is why
  // Wait and Kill can reach its helpers through -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // posix_spawnp returns the error number itself instead of setting errno, so the message below is
  // built from the returned value.
  const int failed =
      ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    // The pid is not to be relied on after a failed spawn; -1 makes Started false and turns Wait,
    // Terminate and Kill into calls that signal nothing.
    pid_ = -1;
    start_error_ = argv[0] + ": " + std::strerror(failed);
  }
}

TChildProcess::~TChildProcess() { Kill(); }

int TChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pid_ > 0) {
    // Looked at without reaping: until it is reaped, the ended child keeps its number, so
    // the group's number cannot yet name another process's group.
    siginfo_t ended{};
    // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed si_pid then
    // differs from pid_, which tells the two cases apart.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == pid_) {
      ::kill(-pid_, SIGKILL);  // helpers left in its group
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      // An exit with code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Checked after the look at the child, so even a limit of 0 reports a child that has already
    // ended.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  return -1;
}

void TChildProcess::Terminate() {
  // Only the child itself gets the signal, not its group, and it still has to be reaped by Wait or
  // Kill.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

void TChildProcess::Kill() {
  // Once the child has been reaped pid_ is -1, so the destructor's call after a Wait does nothing
  // and cannot hit a reused number.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

TCommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  TCommandResult result;
  int ends[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
  // for its output and errors.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    result.output = "pipe failed";
    return result;
  }
  Descriptor readEnd(ends[0]);
  Descriptor writeEnd(ends[1]);
  TChildProcess child(argv, {.output = writeEnd.Get(), .errors = writeEnd.Get(), .home = {}});
  // Our own write end must be closed here, or read would never report the end of the output while
  // we still hold it.
  writeEnd.Reset();
  if (!child.Started()) {
    result.output = child.StartError();
    return result;
  }

  // Reads until the child and its helpers have closed the pipe, or the time is up.
  const auto deadline = Clock::now() + limit;
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    pollfd entry{readEnd.Get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // 0 means the time ran out; a poll error other than EINTR is handled the same way.
    if (ready <= 0) {
      timedOut = true;
      break;
    }
    const ssize_t got = ::read(readEnd.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  // The end of the output does not mean the child has exited, so it gets the rest of the time.
  // After a timeout the limit is 0, and Wait kills the child unless it has already ended; status
  // stays -1 either way.
  const int status = child.Wait(timedOut ? std::chrono::milliseconds(0)
                                         : std::chrono::milliseconds(RemainingMs(deadline)));
  if (timedOut || status < 0) {
    result.output += "\n(killed: still running after the limit)";
  } else {
    result.status = status;
  }
  return result;
}

}  // namespace quenstral::testing
