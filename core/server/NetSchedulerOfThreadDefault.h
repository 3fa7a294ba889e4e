#pragma once

// The scheduler servers make for themselves when given none: a new self-freeing worker thread
// for every connection.

#include "core/server/NetSchedulerOfThread.h"

namespace quenstral {

// The scheduler of the system: one new self-freeing worker thread per connection, never
// pooled. A reserved worker that is launched frees itself (with its yarn and its context)
// when its connection ends; one that is never launched is freed by StopYarn.
class TNetSchedulerOfThreadDefault : public TNetSchedulerOfThread {
 public:
  explicit TNetSchedulerOfThreadDefault(TComponent* owner = nullptr);
  ~TNetSchedulerOfThreadDefault() override;

  // MakeThread, MakeYarn on it, then the yarn joins LiveYarns.
  TNetYarn* ReserveYarn() override;
  std::unique_ptr<TNetThreadWithTask> MakeThread() override;
};

}  // namespace quenstral
