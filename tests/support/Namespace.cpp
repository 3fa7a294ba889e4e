// Not on Windows: network namespaces and the unshare command are Linux's.
#include "tests/support/Namespace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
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
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandResult result;
  if (argv.empty()) return result;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    result.output = "pipe failed";
    return result;
  }
  Descriptor readEnd(ends[0]);
  Descriptor writeEnd(ends[1]);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child's output and errors both go into the pipe; dup2 clears close-on-exec on the copies.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDERR_FILENO);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.output = argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  writeEnd.Reset();

  // Reads until the child closes its end (it ended) or the time is up.
  const auto deadline = Clock::now() + limit;
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    pollfd entry{readEnd.Get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, testing::RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = true;
      break;
    }
    const ssize_t got = ::read(readEnd.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timedOut && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (timedOut) result.output += "\n(killed: still running after the limit)";
  return result;
}

void RunInNamespace(const std::string& name, const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread inside([&] {
    try {
      const std::string path = "/var/run/netns/" + name;
      Descriptor ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (ns.Get() < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
      if (::setns(ns.Get(), CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot enter network namespace " + name + ": " + std::strerror(errno));
      }
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  inside.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quenstral::testing
