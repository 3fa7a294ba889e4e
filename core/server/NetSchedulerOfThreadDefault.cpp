/*
 * Gives every reserved yarn a fresh worker thread that deletes itself once its run ends.
 */
#include "core/server/NetSchedulerOfThreadDefault.h"

#include "core/server/NetThread.h"

namespace quenstral {

TNetSchedulerOfThreadDefault::TNetSchedulerOfThreadDefault(TComponent* owner)
    : TNetSchedulerOfThread(owner) {}

TNetSchedulerOfThreadDefault::~TNetSchedulerOfThreadDefault() = default;

TNetYarn* TNetSchedulerOfThreadDefault::ReserveYarn() {
  std::unique_ptr<TNetThreadWithTask> thread = MakeThread();
  // From here the thread owns the yarn.
  TNetYarnOfThread* yarn = MakeYarn(thread.get());
  LiveYarns()->Add(yarn);
  // Given up only after Add: should Add raise, the pointer still frees the thread, and the thread
  // its yarn.
  thread.release();
  return yarn;
}

std::unique_ptr<TNetThreadWithTask> TNetSchedulerOfThreadDefault::MakeThread() {
  std::unique_ptr<TNetThreadWithTask> thread = TNetSchedulerOfThread::MakeThread();
  // Rules out TerminateAndWaitFor, which raises for a self-freeing thread.
  thread->SetFreeOnTerminate(true);
  return thread;
}

}  // namespace quenstral
