#pragma once

// The threads of the server core: a run loop of set-up, steps and tear-down that no error
// escapes, with a stop that any thread may ask for.

#include <functional>
#include <memory>
#include <string>

#include "core/server/NetTask.h"
#include "core/server/NetThreadSafe.h"
#include "core/server/NetYarn.h"
#include "runtime/Exception.h"
#include "runtime/Object.h"
#include "runtime/Thread.h"

namespace quenstral {

// The thread of the server core: a run loop of SetUpRun, RunStep (repeated while the thread
// is not stopped) and TearDownRun, with the per-run data released after each loop and every
// error of the common hierarchy caught at the top of the body (given to OnException), so that
// none escapes the thread.
//
// Life: made suspended (IsStopped true; nothing runs) -> StartRunning (the body starts) ->
// StopRunning or RequestTermination from any thread, or the thread itself (the loop ends
// after the current RunStep, TearDownRun and ReleaseRunData) -> the body returns.
// A self-freeing thread (SetFreeOnTerminate(true)) is then deleted in its own thread, with
// its yarn released first and then its task; once started, nobody else may free it, and
// TerminateAndWaitFor refuses it. Any other thread object is freed by its owner, which
// should stop it and wait (TerminateAndWaitFor) first; the destructor also requests the end
// and waits for a running body, and lets a never-started one end at once without running a
// loop. A subclass whose steps use its own members calls WaitForBodyEnd() first in its
// destructor.
//
// Owns: ThreadYarn, RunData (when OwnsRunData). Thread safety: StartRunning, StopRunning,
// RequestTermination, IsStopped from any thread; StateLock is taken only for the stop flags
// and is never held while calling out, so a caller may hold a list lock while stopping a
// thread (list lock before state lock).
class TNetThread : public TThread {
 public:
  using TStoppedEvent = std::function<void(TNetThread&)>;
  using TExceptionEvent = std::function<void(TNetThread&, const Exception&)>;

  explicit TNetThread(bool createSuspended = true, bool runsRepeatedly = true,
                      const std::string& name = {});
  ~TNetThread() override;

  // Starts a stopped thread (one whose termination was requested starts only to end at once).
  virtual void StartRunning();
  // Requests the end of a running thread; a stopped thread is left alone.
  virtual void StopRunning();
  virtual void RequestTermination();
  // Requests the end, lets a suspended thread run to it and waits for the body to return.
  // Raises ENetThreadTerminateAndWaitFor on a self-freeing thread.
  virtual void TerminateAndWaitFor();
  // Terminate request, stop request, or not started yet.
  bool IsStopped();

  // Set before the thread starts.
  const std::string& ThreadName() const noexcept { return thread_name_; }
  void SetThreadName(const std::string& name) { thread_name_ = name; }
  bool RunsRepeatedly() const noexcept { return runs_repeatedly_; }

  TNetYarn* ThreadYarn() const noexcept { return thread_yarn_.get(); }
  // Takes the yarn over (a yarn of one thread hands itself over when it is made).
  void SetThreadYarn(std::unique_ptr<TNetYarn> yarn) noexcept { thread_yarn_ = std::move(yarn); }
  TObject* RunData() const noexcept { return run_data_.get(); }
  void SetRunData(std::unique_ptr<TObject> data) noexcept { run_data_ = std::move(data); }
  bool OwnsRunData() const noexcept { return owns_run_data_; }
  void SetOwnsRunData(bool value) noexcept { owns_run_data_ = value; }

  // Set before the thread starts; raised in the thread.
  TStoppedEvent OnStopped;
  TExceptionEvent OnException;

 protected:
  void Execute() final { ThreadBody(); }
  virtual void ThreadBody();
  virtual void TearDownRun() {}
  virtual void LeaveThread() {}
  virtual void EnterThread() {}
  virtual void SetUpRun() {}
  // Ends a run: frees ThreadYarn (a scheduler's yarn unregisters itself there) and, when
  // OwnsRunData, RunData.
  virtual void ReleaseRunData();
  virtual void FireThreadException(const Exception& error);
  virtual void FireStopped();
  // Whether an error of RunStep may be ignored so that the run goes on. Base: false.
  virtual bool AbsorbRunException(const Exception& error);
  virtual void RunStep() = 0;

 private:
  void RunOnce();

  TNetCriticalSection state_lock_;
  bool stop_requested_;  // guarded by state_lock_
  bool runs_repeatedly_;
  bool run_data_pending_ = false;  // the body's own, and the destructor's after the body
  bool owns_run_data_ = true;
  std::string thread_name_;
  std::unique_ptr<TObject> run_data_;
  std::unique_ptr<TNetYarn> thread_yarn_;
};

// The worker thread that runs one task: BeginTask once, StepTask until it answers false (the
// thread then stops itself) or the thread is stopped, then FinishTask (also after a step
// raised; not after a failed BeginTask).
// Owns: AssignedTask, freed by the destructor after the yarn has been released.
class TNetThreadWithTask : public TNetThread {
 public:
  // Made suspended and running repeatedly.
  explicit TNetThreadWithTask(std::unique_ptr<TNetTask> task = nullptr,
                              const std::string& name = {});
  ~TNetThreadWithTask() override;

  TNetTask* AssignedTask() const noexcept { return assigned_task_.get(); }
  // Set before the thread starts; frees a task set before.
  void SetAssignedTask(std::unique_ptr<TNetTask> task) noexcept {
    assigned_task_ = std::move(task);
  }

 protected:
  void SetUpRun() override;
  void RunStep() override;
  void TearDownRun() override;

 private:
  std::unique_ptr<TNetTask> assigned_task_;
};

// Tells debuggers and system tools the name of the calling thread. The main thread is
// announced as "Main" when the program starts.
void AnnounceThreadName(const std::string& name);

// The number of TNetThread objects that exist (made, not yet destroyed). Never freed, so
// threads that end during program exit can still count themselves out.
TNetThreadSafeInteger& LiveThreadCount();

}  // namespace quenstral
