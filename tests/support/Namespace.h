#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quenstral::testing {

// What a command run by RunCommand did.
struct CommandResult {
  // Its exit code; -1 when it could not be started, was killed or ran out of time.
  int status = -1;
  // Its standard output and standard error, interleaved as written.
  std::string output;
  bool Ok() const { return status == 0; }
};

// Runs a program found on PATH with the arguments (no shell), with its output captured, and
// waits for it. A program still running after the limit is killed.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs work in a thread of its own that has entered the named network namespace (one made with
// "ip netns add", so /var/run/netns/<name> exists) and waits for it to end; an exception from
// work is thrown again here. Only that thread changes namespace. Sockets belong to the namespace
// they were made in, so work may make sockets (and threads, which start in its namespace) that
// the caller then uses from any thread. Throws when the namespace cannot be entered.
void RunInNamespace(const std::string& name, const std::function<void()>& work);

}  // namespace quenstral::testing
