#pragma once

// Running a test's work inside a network namespace of its own.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace quenstral::testing {

// Runs work in a thread of its own that has entered the named network namespace (one made with
// "ip netns add", so /var/run/netns/<name> exists) and waits for it to end; an exception from
// work is thrown again here. Only that thread changes namespace. Sockets belong to the namespace
// they were made in, so work may make sockets (and threads, which start in its namespace) that
// the caller then uses from any thread. Throws when the namespace cannot be entered.
void RunInNamespace(const std::string& name, const std::function<void()>& work);

}  // namespace quenstral::testing
