#pragma once

// A clean-up step bound to a scope, for undo work that only an error's way out has to run.

#include <utility>

namespace quenstral {

// A step that runs when a scope is left. The normal way out either runs it with Now (its error
// then reaches the caller) or drops it with Dismiss (an undo that only an error's way out
// needs). Left without either, on an error's way out, the destructor runs it and drops the
// step's own error: the error already leaving is the one to report.
template <typename Step>
class TScopeGuard {
 public:
  explicit TScopeGuard(Step step) : step_(std::move(step)) {}
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;
  ~TScopeGuard() {
    if (pending_) {
      try {
        step_();
      } catch (...) {  // the error already leaving is the one to report
      }
    }
  }

  void Now() {
    pending_ = false;
    step_();
  }
  void Dismiss() noexcept { pending_ = false; }

 private:
  Step step_;
  bool pending_ = true;
};

}  // namespace quenstral
