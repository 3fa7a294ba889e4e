#pragma once

// The scheduler whose yarns are worker threads, one per task, with a limit on how many may
// exist.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/server/NetScheduler.h"
#include "core/server/NetYarn.h"
#include "runtime/Thread.h"

namespace quenstral {

class TNetSchedulerOfThread;
class TNetThreadWithTask;

// The yarn of one worker thread. The thread owns it (it is handed over when the yarn is
// made) and frees it when its run ends; freeing it takes it out of its scheduler's LiveYarns.
class TNetYarnOfThread : public TNetYarn {
 public:
  TNetYarnOfThread(TNetScheduler* scheduler, TNetThreadWithTask* thread);
  ~TNetYarnOfThread() override;

  TNetScheduler* OwnerScheduler() const noexcept { return owner_scheduler_; }
  TNetThreadWithTask* WorkerThread() const noexcept { return worker_thread_; }
  void SetWorkerThread(TNetThreadWithTask* thread) noexcept { worker_thread_ = thread; }

 private:
  TNetScheduler* owner_scheduler_;
  TNetThreadWithTask* worker_thread_;
};

// Makes a worker thread, suspended and without task, with the given name.
using TNetWorkerThreadClass =
    std::function<std::unique_ptr<TNetThreadWithTask>(const std::string& name)>;

// A scheduler whose yarns are worker threads, one per task.
//
// MaxThreads (0: no limit) is checked against LiveYarns before a new yarn is added, so with
// one listener MaxThreads + 1 yarns may exist; a negative value refuses every thread.
// Destroying the scheduler first stops every yarn and waits for them (StopAllYarns).
// Thread safety: as TNetScheduler; MaxThreads and ThreadPriority are set while no listener
// uses the scheduler.
class TNetSchedulerOfThread : public TNetScheduler {
 public:
  explicit TNetSchedulerOfThread(TComponent* owner = nullptr);
  ~TNetSchedulerOfThread() override;

  std::int32_t MaxThreads() const noexcept { return max_threads_; }
  void SetMaxThreads(std::int32_t value) noexcept { max_threads_ = value; }
  TThreadPriority ThreadPriority() const noexcept { return thread_priority_; }
  void SetThreadPriority(TThreadPriority value) noexcept { thread_priority_ = value; }
  const TNetWorkerThreadClass& WorkerThreadClass() const noexcept { return worker_thread_class_; }
  void SetWorkerThreadClass(TNetWorkerThreadClass value) {
    worker_thread_class_ = std::move(value);
  }

  // A new suspended worker named "<Name> User", at ThreadPriority (also when that is tpNormal
  // and the calling listener runs raised). ENetSchedulerMaxThreadsExceeded over the
  // limit; EOSError when the system refuses the thread.
  virtual std::unique_ptr<TNetThreadWithTask> MakeThread();
  // ENetException "Thread must be specified for the scheduler." without a thread.
  TNetYarnOfThread* MakeYarn(TNetThreadWithTask* thread);

  void LaunchYarn(TNetYarn* yarn, std::unique_ptr<TNetTask> task) override;
  void StopYarn(TNetYarn* yarn) override;

 private:
  std::int32_t max_threads_ = 0;
  TThreadPriority thread_priority_ = tpNormal;
  TNetWorkerThreadClass worker_thread_class_;
};

}  // namespace quenstral
