#pragma once

// The place a scheduler gives each task to run in (in this system a worker thread), kept in the
// scheduler's list so that a stopping server can find and stop every one.

namespace quenstral {

// A scheduler's handle for the place where one task runs. It holds no state of its own;
// subclasses (the yarn of one worker thread) use the virtual destructor to unregister
// themselves from the scheduler that made them.
class TNetYarn {
 public:
  TNetYarn() = default;
  virtual ~TNetYarn() = default;
  TNetYarn(const TNetYarn&) = delete;
  TNetYarn& operator=(const TNetYarn&) = delete;
};

}  // namespace quenstral
