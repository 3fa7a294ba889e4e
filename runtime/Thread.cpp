#include "runtime/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>

namespace quenstral {

namespace {

thread_local std::string t_thread_name;

// Nice value per priority; the scheduler gives normal threads no other handle on priority.
int NiceValueOf(TThreadPriority priority) {
  switch (priority) {
    case tpIdle: return 19;
    case tpLowest: return 10;
    case tpLower: return 5;
    case tpNormal: return 0;
    case tpHigher: return -5;
    case tpHighest: return -10;
    case tpTimeCritical: return -20;
  }
  return 0;
}

}  // namespace

TThread::TThread(bool createSuspended) : created_running_(!createSuspended) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    throw EOSError(std::string("Thread creation error: ") + error.what(), error.code().value());
  }
}

TThread::~TThread() {
  WaitForBodyEnd();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // a self-freeing thread deleting itself at the end of its body
    } else {
      thread_.join();
    }
  }
}

void TThread::Start() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  gate_.notify_all();
}

void TThread::AfterConstruction() {
  if (created_running_) Start();
}

bool TThread::Suspended() const {
  std::lock_guard lock(mutex_);
  return !started_;
}

bool TThread::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool TThread::FreeOnTerminate() const {
  std::lock_guard lock(mutex_);
  return free_on_terminate_;
}

void TThread::SetFreeOnTerminate(bool value) {
  std::lock_guard lock(mutex_);
  free_on_terminate_ = value;
}

TThreadPriority TThread::Priority() const {
  std::lock_guard lock(mutex_);
  return priority_;
}

void TThread::SetPriority(TThreadPriority value) {
  std::lock_guard lock(mutex_);
  priority_ = value;
  // A thread that has not reached its gate yet applies the priority itself when it starts.
  if (tid_ != 0 && !finished_) setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), NiceValueOf(value));
}

void TThread::ApplyPriority() {
  TThreadPriority priority;
  {
    std::lock_guard lock(mutex_);
    priority = priority_;
  }
  if (priority != tpNormal) setpriority(PRIO_PROCESS, 0, NiceValueOf(priority));
}

void TThread::WaitFor() {
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw EThreadError("Cannot call WaitFor from the thread itself");
  }
  std::unique_lock lock(mutex_);
  if (free_on_terminate_) throw EThreadError("Cannot call WaitFor on FreeOnTerminate threads");
  gate_.wait(lock, [this] { return finished_; });
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard lock(mutex_);
  return fatal_;
}

void TThread::WaitForBodyEnd() noexcept {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  Terminate();
  std::unique_lock lock(mutex_);
  if (!started_) {
    started_ = true;
    destroying_ = true;
    gate_.notify_all();
  }
  gate_.wait(lock, [this] { return finished_; });
}

void TThread::Run() {
  {
    std::unique_lock lock(mutex_);
    tid_ = gettid();
    gate_.wait(lock, [this] { return started_; });
    if (destroying_) {
      finished_ = true;
      gate_.notify_all();
      return;
    }
  }
  ApplyPriority();
  std::exception_ptr fatal;
  if (!Terminated()) {
    try {
      Execute();
    } catch (...) {
      fatal = std::current_exception();
    }
  }
  try {
    DoTerminate();
  } catch (...) {
    if (!fatal) fatal = std::current_exception();
  }
  bool freeSelf;
  {
    std::lock_guard lock(mutex_);
    fatal_ = fatal;
    finished_ = true;
    freeSelf = free_on_terminate_;
    gate_.notify_all();
  }
  if (freeSelf) delete this;
}

void SetCurrentThreadName(const std::string& name) {
  t_thread_name = name;
  if (gettid() == getpid()) return;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string CurrentThreadName() { return t_thread_name; }

}  // namespace quenstral
