#include "core/server/NetThread.h"

#include <exception>
#include <mutex>

#include "system/NetException.h"

namespace quenstral {

namespace {

// Start-up work of this unit, done while the program's static objects are made (before main,
// in the thread that starts the program): that thread is announced to a debugger as "Main",
// and the live-thread counter exists before any thread can count itself.
[[maybe_unused]] const bool g_thread_support_ready = [] {
  AnnounceThreadName("Main");
  LiveThreadCount();
  return true;
}();

}  // namespace

void AnnounceThreadName(const std::string& name) { SetCurrentThreadName(name); }

TNetThreadSafeInteger& LiveThreadCount() {
  static auto* count = new TNetThreadSafeInteger;
  return *count;
}

TNetThread::TNetThread(bool createSuspended, bool runsRepeatedly, const std::string& name)
    : TThread(createSuspended),
      stop_requested_(createSuspended),
      runs_repeatedly_(runsRepeatedly),
      thread_name_(name) {
  LiveThreadCount().IncrementValue();
}

TNetThread::~TNetThread() {
  SetFreeOnTerminate(false);
  RequestTermination();
  WaitForBodyEnd();
  try {
    if (run_data_pending_) TNetThread::ReleaseRunData();
  } catch (...) {  // a destructor lets nothing out
  }
  thread_yarn_.reset();
  { std::lock_guard wait_for_others(state_lock_); }
  LiveThreadCount().DecrementValue();
}

bool TNetThread::IsStopped() {
  std::lock_guard guard(state_lock_);
  return Terminated() || stop_requested_ || Suspended();
}

void TNetThread::StartRunning() {
  {
    std::lock_guard guard(state_lock_);
    if (!IsStopped()) return;
    stop_requested_ = Terminated();
  }
  // The gate opens once the state lock is free: the thread started takes that lock at once,
  // and would otherwise wait for it (two more futex calls per start).
  Start();
}

void TNetThread::StopRunning() {
  std::lock_guard guard(state_lock_);
  if (IsStopped()) return;
  RequestTermination();
  stop_requested_ = true;
}

void TNetThread::RequestTermination() {
  std::lock_guard guard(state_lock_);
  stop_requested_ = true;
  Terminate();
}

void TNetThread::TerminateAndWaitFor() {
  if (FreeOnTerminate()) throw ENetThreadTerminateAndWaitFor();
  RequestTermination();
  StartRunning();
  WaitFor();
}

void TNetThread::ReleaseRunData() {
  run_data_pending_ = false;
  thread_yarn_.reset();
  if (owns_run_data_) run_data_.reset();
}

void TNetThread::FireThreadException(const Exception& error) {
  if (OnException) OnException(*this, error);
}

void TNetThread::FireStopped() {
  if (OnStopped) OnStopped(*this);
}

bool TNetThread::AbsorbRunException(const Exception&) { return false; }

void TNetThread::ThreadBody() {
  if (thread_name_.empty()) thread_name_ = "NetThread (unknown)";
  AnnounceThreadName(thread_name_);
  try {
    EnterThread();
    try {
      while (!Terminated()) {
        if (IsStopped()) {
          FireStopped();
          if (IsStopped()) break;
        }
        run_data_pending_ = true;
        try {
          RunOnce();
        } catch (...) {
          ReleaseRunData();
          throw;
        }
        ReleaseRunData();
      }
    } catch (...) {
      LeaveThread();
      throw;
    }
    LeaveThread();
  } catch (const Exception& error) {
    FireThreadException(error);
    RequestTermination();
  }
}

// One pass of the run loop: set-up, the work, tear-down. Raises what the pass could not
// absorb, after requesting termination.
void TNetThread::RunOnce() {
  try {
    SetUpRun();
  } catch (...) {
    RequestTermination();
    throw;
  }
  std::exception_ptr failure;
  try {
    do {
      if (runs_repeatedly_ && IsStopped()) break;
      try {
        RunStep();
      } catch (const Exception& error) {
        if (!AbsorbRunException(error)) throw;
      }
    } while (runs_repeatedly_);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    TearDownRun();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) {
    RequestTermination();
    std::rethrow_exception(failure);
  }
}

TNetThreadWithTask::TNetThreadWithTask(std::unique_ptr<TNetTask> task, const std::string& name)
    : TNetThread(true, true, name), assigned_task_(std::move(task)) {}

TNetThreadWithTask::~TNetThreadWithTask() {
  // The body must be over before the task goes; the yarn goes first (in the base).
  WaitForBodyEnd();
  SetThreadYarn(nullptr);
  assigned_task_.reset();
}

void TNetThreadWithTask::SetUpRun() {
  TNetThread::SetUpRun();
  QUENSTRAL_ASSERT(assigned_task_);
  assigned_task_->BeginTask();
}

void TNetThreadWithTask::RunStep() {
  if (!assigned_task_->StepTask()) StopRunning();
}

void TNetThreadWithTask::TearDownRun() {
  assigned_task_->FinishTask();
  TNetThread::TearDownRun();
}

}  // namespace quenstral
