#pragma once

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
