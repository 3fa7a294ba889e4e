// Not on Windows: network namespaces and the unshare command are Linux's.
#include "tests/support/Namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace quenstral::testing {

void RunInNamespace(const std::string& name, const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread inside([&] {
    try {
      const std::string path = "/var/run/netns/" + name;
      const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
      const bool entered = ::setns(ns, CLONE_NEWNET) == 0;
      // Saved before close, which may overwrite errno.
      const int error = errno;
      ::close(ns);
      if (!entered) {
        throw std::runtime_error("cannot enter network namespace " + name + ": " +
                                 std::strerror(error));
      }
      work();
    } catch (...) {
      // An exception that left the thread's function would end the whole program through
      // std::terminate, so it is stored and carried to the caller.
      failure = std::current_exception();
    }
  });
  // The join comes before failure is read, so the two threads never touch it at once, and the
  // references the lambda captured stay valid while it runs.
  inside.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quenstral::testing
