#pragma once

// One unit of scheduled work, a set-up, repeated steps and a tear-down, that a worker thread
// drives without knowing what it does.

#include <memory>

#include "core/server/NetYarn.h"
#include "runtime/Object.h"

namespace quenstral {

// One unit of scheduled work: a set-up, a step repeated while it answers true, and a
// tear-down. A worker thread drives it through BeginTask, StepTask and FinishTask without
// knowing what it does; FinishTask also runs after a step raised, but not after a failed
// BeginTask.
// Ownership: the task owns AttachedData; it does not own its yarn.
// Thread safety: a task is worked by one thread at a time.
class TNetTask {
 public:
  explicit TNetTask(TNetYarn* yarn) : assigned_yarn_(yarn) {}
  virtual ~TNetTask() = default;
  TNetTask(const TNetTask&) = delete;
  TNetTask& operator=(const TNetTask&) = delete;

  void BeginTask() { TaskSetUp(); }
  bool StepTask() { return TaskStep(); }
  void FinishTask() { TaskTearDown(); }

  TNetYarn* AssignedYarn() const noexcept { return assigned_yarn_; }
  TObject* AttachedData() const noexcept { return attached_data_.get(); }
  // Takes the object over; a previously attached one is freed.
  void SetAttachedData(std::unique_ptr<TObject> data) noexcept { attached_data_ = std::move(data); }

 protected:
  virtual void TaskTearDown() {}
  virtual void TaskSetUp() {}
  // True asks for another call.
  virtual bool TaskStep() = 0;

 private:
  TNetYarn* assigned_yarn_;
  std::unique_ptr<TObject> attached_data_;
};

}  // namespace quenstral
