#pragma once

// Where a connection's task runs: the scheduler that reserves, launches and stops the
// servers' workers.

#include <memory>

#include "core/connection/NetBaseComponent.h"
#include "core/server/NetThreadSafe.h"

namespace quenstral {

class TNetTask;
class TNetYarn;

// Supplies and runs the place where each connection's task runs (a yarn). A listener reserves
// a yarn before it accepts, launches it with the connection's context afterwards, or stops it
// when the pass fails; the stopping server stops them all.
//
// LiveYarns holds every yarn that exists (reserved or running); a yarn leaves it when it is
// freed. It does not own them.
// Thread safety: ReserveYarn, LaunchYarn and StopYarn come from listener threads (several at
// once), UnregisterYarn from workers, StopAllYarns from the stopping thread. Lock order:
// LiveYarns before a worker's state lock.
class TNetScheduler : public TNetBaseComponent {
 public:
  explicit TNetScheduler(TComponent* owner = nullptr);
  ~TNetScheduler() override;

  // A yarn whose worker exists but has not started, already in LiveYarns. Owned by the
  // caller's pass until it is launched or stopped.
  virtual TNetYarn* ReserveYarn() = 0;
  // Called once when a server starts with this scheduler.
  virtual void PrepareScheduler() {}
  virtual void UnregisterYarn(TNetYarn* yarn);
  // Hands the task to the yarn's worker and starts it; the worker owns the task from here on.
  virtual void LaunchYarn(TNetYarn* yarn, std::unique_ptr<TNetTask> task) = 0;
  // Frees a reserved yarn that was never launched; asks a running one to end.
  virtual void StopYarn(TNetYarn* yarn) = 0;
  // Stops every yarn, again every 500 ms, until none is left; no time limit.
  virtual void StopAllYarns();

  TNetThreadSafeList<TNetYarn>* LiveYarns() const noexcept { return live_yarns_.get(); }

 private:
  std::unique_ptr<TNetThreadSafeList<TNetYarn>> live_yarns_;
};

}  // namespace quenstral
