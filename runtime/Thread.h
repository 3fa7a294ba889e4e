#pragma once

// The program's threads: an operating-system thread with a virtual body that starts only once
// its object is fully built, with priorities and names on both platforms.

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/Exception.h"

namespace quenstral {

// Thread priorities, lowest first. On Windows they are the system's thread priorities of the
// same names (tpHighest is THREAD_PRIORITY_HIGHEST). On Linux they are applied best effort, as
// a per-thread nice value relative to the process's own (tpNormal runs at the nice value the
// process was started with). A change the system refuses is ignored. Every thread applies its
// priority when it starts, tpNormal included, so that it never keeps a raised priority
// inherited from the thread that made it.
enum class TThreadPriority {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};
using enum TThreadPriority;

// A wrong use of a thread object (such as waiting for a thread that frees itself).
class EThreadError : public Exception {
 public:
  using Exception::Exception;
};

// An operating-system thread with a virtual body.
//
// The OS thread is created by the constructor and waits at a gate until it is started, so a
// thread that cannot be created is reported right there, as EOSError ("Thread creation
// error: ..."), never as a process abort. A thread made suspended starts when Start() is
// called; one made running starts when AfterConstruction() is called (NewStartedThread does
// both), because its body must not run before the most derived constructor has finished.
//
// Terminate() only sets the terminate request; the body reads Terminated() and ends itself.
// A body whose thread is terminated before it is started is skipped.
//
// Ending: an owner that frees a thread object waits for its body first (the destructor
// requests termination, starts a never-started thread so that it ends at once, and joins).
// A class deriving from TThread whose body uses the derived part must call WaitForBodyEnd()
// first in its own destructor, so that the body never runs on a half-destroyed object.
// With FreeOnTerminate set, the object deletes itself in its own thread right after the body
// (and DoTerminate) returned: nobody else may then use or free it once it has been started,
// and WaitFor() refuses it. An unstarted self-freeing thread may still be freed by its owner.
//
// An error that escapes the body is caught and kept (FatalException) instead of ending the
// process.
// Thread safety: Start, Terminate, Terminated, Suspended, Finished, SetPriority and WaitFor
// may be called from any thread.
class TThread {
 public:
  explicit TThread(bool createSuspended);
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Opens the gate of a thread made suspended; no effect on a started thread.
  void Start();
  // Opens the gate of a thread made running (createSuspended false).
  void AfterConstruction();

  void Terminate() noexcept { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
  // True while the thread has not been started.
  bool Suspended() const;
  // True once the body has returned.
  bool Finished() const;

  bool FreeOnTerminate() const;
  void SetFreeOnTerminate(bool value);

  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority value);

  // Blocks until the body has returned. Raises EThreadError for a self-freeing thread and when
  // called from the thread itself. A thread that is never started is waited for forever.
  void WaitFor();

  // The error that escaped the body, if any.
  std::exception_ptr FatalException() const;

 protected:
  virtual void Execute() = 0;
  // Runs in the thread after the body returned (not for a body skipped at destruction).
  virtual void DoTerminate() {}

  // Requests termination, lets a never-started body end at once, and waits for the body to
  // return. Does nothing when called from the thread itself or after the body has ended.
  void WaitForBodyEnd() noexcept;

 private:
  static void* Entry(void* thread);
  void Run();
  void ApplyPriority();
  bool IsCallingThread() const noexcept;
  void OpenGate();
  bool GateOpen() const noexcept { return gate_.load(std::memory_order_acquire) == 1; }

  mutable std::mutex mutex_;
  std::condition_variable finish_;  // finished_ became true
  // The start gate: 1 once open (the thread has been started, or let through to end by the
  // destructor). On Linux the thread waits on the word itself, without mutex_, after marking
  // it 2 (waiting), so that opening it is one wake-up, or none when the thread has not come to
  // wait yet, and the woken thread goes on at once; on Windows it waits on gate_opened_ under
  // mutex_. It is opened under mutex_, which the thread takes before it can end and free
  // itself.
  std::atomic<int> gate_{0};
  std::condition_variable gate_opened_;
  bool finished_ = false;    // body returned
  bool destroying_ = false;  // gate opened by the destructor: skip the body
  bool free_on_terminate_ = false;
  bool created_running_;
  std::atomic<TThreadPriority> priority_{tpNormal};
  // The system's priority value (the nice value on Linux) the thread runs at as far as known,
  // and the one of the thread that made it, which it starts with; UnknownPriority: not known.
  static constexpr int UnknownPriority = 1000;
  std::atomic<int> applied_priority_{UnknownPriority};
  int inherited_priority_ = UnknownPriority;
  std::exception_ptr fatal_;
  std::atomic<bool> terminated_{false};
  pthread_t handle_{};
  bool joinable_ = false;  // handle_ names a thread not yet joined or detached
};

// Makes a thread of class T running: constructs it, then opens its gate.
template <class T, class... Args>
T* NewStartedThread(Args&&... args) {
  T* thread = new T(std::forward<Args>(args)...);
  thread->AfterConstruction();
  return thread;
}

// Names the calling thread for debuggers and system tools. On Windows through
// SetThreadDescription where the system has it. On Linux the name is cut to 15 characters,
// the system's limit, and the process's main thread is only recorded, not renamed: there its
// name is the name of the whole process in process lists.
void SetCurrentThreadName(const std::string& name);
// The name last given to the calling thread with SetCurrentThreadName; empty if none.
std::string CurrentThreadName();

}  // namespace quenstral
