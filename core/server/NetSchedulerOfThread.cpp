#include "core/server/NetSchedulerOfThread.h"

#include "core/server/NetTask.h"
#include "core/server/NetThread.h"
#include "system/NetException.h"
#include "system/NetGlobal.h"

namespace quenstral {

TNetYarnOfThread::TNetYarnOfThread(TNetScheduler* scheduler, TNetThreadWithTask* thread)
    : owner_scheduler_(scheduler), worker_thread_(thread) {
  if (worker_thread_) worker_thread_->SetThreadYarn(std::unique_ptr<TNetYarn>(this));
}

TNetYarnOfThread::~TNetYarnOfThread() {
  if (owner_scheduler_) owner_scheduler_->UnregisterYarn(this);
}

TNetSchedulerOfThread::TNetSchedulerOfThread(TComponent* owner)
    : TNetScheduler(owner), worker_thread_class_([](const std::string& name) {
        return std::make_unique<TNetThreadWithTask>(nullptr, name);
      }) {}

TNetSchedulerOfThread::~TNetSchedulerOfThread() {
  try {
    StopAllYarns();
  } catch (...) {  // a destructor lets nothing out
  }
}

std::unique_ptr<TNetThreadWithTask> TNetSchedulerOfThread::MakeThread() {
  QUENSTRAL_ASSERT(worker_thread_class_);
  // The count is taken before the new yarn joins, so MaxThreads + 1 yarns may exist.
  const auto limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(max_threads_) + 1u);
  if (max_threads_ < 0 || (max_threads_ != 0 && !CountBelow(LiveYarns(), limit))) {
    throw ENetSchedulerMaxThreadsExceeded();
  }
  std::unique_ptr<TNetThreadWithTask> thread =
      worker_thread_class_(FormatText("%s User", Name().c_str()));
  QUENSTRAL_ASSERT(thread);
  // Always, tpNormal included: a worker is made by a listener, which runs raised, and must not
  // keep that priority.
  thread->SetPriority(thread_priority_);
  return thread;
}

TNetYarnOfThread* TNetSchedulerOfThread::MakeYarn(TNetThreadWithTask* thread) {
  if (!thread) RaiseNew<ENetException>("Thread must be specified for the scheduler.");
  return new TNetYarnOfThread(this, thread);
}

void TNetSchedulerOfThread::LaunchYarn(TNetYarn* yarn, std::unique_ptr<TNetTask> task) {
  auto* thread_yarn = dynamic_cast<TNetYarnOfThread*>(yarn);
  QUENSTRAL_ASSERT(thread_yarn && thread_yarn->WorkerThread());
  TNetThreadWithTask* thread = thread_yarn->WorkerThread();
  thread->SetAssignedTask(std::move(task));
  thread->StartRunning();
}

void TNetSchedulerOfThread::StopYarn(TNetYarn* yarn) {
  auto* thread_yarn = dynamic_cast<TNetYarnOfThread*>(yarn);
  QUENSTRAL_ASSERT(thread_yarn);
  TNetThreadWithTask* thread = thread_yarn->WorkerThread();
  if (!thread) return;
  if (thread->Suspended()) {
    // Never started: its owner is the pass that reserved it. Freeing the thread frees the
    // yarn, which leaves LiveYarns.
    thread_yarn->SetWorkerThread(nullptr);
    delete thread;
  } else {
    thread->StopRunning();
  }
}

}  // namespace quenstral
