#include "runtime/Thread.h"

#include <pthread.h>
#ifdef _WIN32
#include "runtime/WindowsApi.h"
#else
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quenstral {

namespace {

thread_local std::string t_thread_name;
// The object of the calling thread while it runs, in threads this class started (which are
// never the process's main thread).
thread_local TThread* t_current_thread = nullptr;

// Stack room of every thread made here on Linux. The bodies are shallow (socket waits, relays,
// command handling), and a small stack keeps a thread per connection cheap: the C library keeps
// about 40 MiB of freed stacks for reuse, which at the usual 8 MiB default is only a handful, so a
// busy server would map and unmap (and flush the TLBs of every core for) a stack per connection.
// Sanitizer builds get more room, as their frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t ThreadStackSize = 2 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t ThreadStackSize = 2 * 1024 * 1024;
#else
constexpr std::size_t ThreadStackSize = 512 * 1024;
#endif
#else
constexpr std::size_t ThreadStackSize = 512 * 1024;
#endif

#ifdef _WIN32
// Windows threads get no stack size of their own: a size given at creation through the thread
// library is a commit of that much memory for every thread (charged against the system's
// commit limit whether used or not), while a thread made without one reserves the program's
// stack reserve and commits pages only as the stack grows into them.
int SetStackSize(pthread_attr_t&) { return 0; }

// The system's own thread priorities, which the enumeration is named after.
int WindowsPriorityOf(TThreadPriority priority) {
  switch (priority) {
    case tpIdle:
      return THREAD_PRIORITY_IDLE;
    case tpLowest:
      return THREAD_PRIORITY_LOWEST;
    case tpLower:
      return THREAD_PRIORITY_BELOW_NORMAL;
    case tpNormal:
      return THREAD_PRIORITY_NORMAL;
    case tpHigher:
      return THREAD_PRIORITY_ABOVE_NORMAL;
    case tpHighest:
      return THREAD_PRIORITY_HIGHEST;
    case tpTimeCritical:
      return THREAD_PRIORITY_TIME_CRITICAL;
  }
  return THREAD_PRIORITY_NORMAL;
}

// Sets the priority of a thread of this process; a refusal is ignored.
void SetSystemPriority(HANDLE thread, TThreadPriority priority) {
  SetThreadPriority(thread, WindowsPriorityOf(priority));
}

// The system's call for naming a thread, where it has one (it came late to the system, so it
// is looked up when first needed rather than linked). Some Windows 10 versions export it from
// KernelBase.dll only; both libraries are always loaded in every process.
using SetThreadDescriptionCall = HRESULT(WINAPI*)(HANDLE, PCWSTR);
SetThreadDescriptionCall SetThreadDescriptionFunction() {
  static const SetThreadDescriptionCall call = [] {
    FARPROC found = nullptr;
    for (const wchar_t* library : {L"kernel32.dll", L"KernelBase.dll"}) {
      const HMODULE module = GetModuleHandleW(library);
      found = module ? GetProcAddress(module, "SetThreadDescription") : nullptr;
      if (found) break;
    }
    return reinterpret_cast<SetThreadDescriptionCall>(reinterpret_cast<void (*)()>(found));
  }();
  return call;
}

void NameCallingThread(const std::string& name) {
  const SetThreadDescriptionCall call = SetThreadDescriptionFunction();
  if (!call) return;
  // Thread names are ASCII; every other byte is taken as it is in the system's code page.
  const int length =
      MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide.data(), length);
  call(GetCurrentThread(), wide.c_str());
}
#else
int SetStackSize(pthread_attr_t& attributes) {
  return pthread_attr_setstacksize(&attributes, ThreadStackSize);
}

// The nice value of the process as it was started, read from its main thread (whose thread id
// is the process id; threads of this class never change it). It is what tpNormal means.
int ProcessNiceValue() {
  static const int value = [] {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno == 0 ? nice : 0;
  }();
  return value;
}

// Nice value per priority, relative to the process's own; the scheduler gives normal threads
// no other handle on priority. The steps around normal are one nice value each, as the
// system's thread priorities of the same names are one level each: a nice value weighs about
// 1.25 times its neighbour, so tpHighest gets about 1.5 times a normal thread's share. Five
// values a step made it nine times, and a listener at tpHighest then took the processor from
// the workers at every connection (measured: a fifth fewer small requests relayed per second
// when the process may raise priorities).
int NiceValueOf(TThreadPriority priority) {
  int offset = 0;
  switch (priority) {
    case tpIdle:
      offset = 39;
      break;  // always the lowest
    case tpLowest:
      offset = 2;
      break;
    case tpLower:
      offset = 1;
      break;
    case tpNormal:
      offset = 0;
      break;
    case tpHigher:
      offset = -1;
      break;
    case tpHighest:
      offset = -2;
      break;
    case tpTimeCritical:
      offset = -39;
      break;  // always the highest
  }
  return std::clamp(ProcessNiceValue() + offset, -20, 19);
}

// A thread's start gate is a word that one thread waits on until another opens it: 0 closed,
// 2 closed with the thread waiting, 1 open. On Linux the wait and the wake are one system call
// each, straight away (the C++ library's wait first spins and yields the processor several
// times, system calls too); a gate opened before its thread came to wait costs neither.
void WaitForGate(std::atomic<int>& gate) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  for (int seen = gate.load(std::memory_order_acquire); seen != 1;
       seen = gate.load(std::memory_order_acquire)) {
    if (seen == 0 && !gate.compare_exchange_strong(seen, 2, std::memory_order_acquire)) continue;
    syscall(SYS_futex, reinterpret_cast<int*>(&gate), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
  }
}

void OpenAndWakeGate(std::atomic<int>& gate) {
  if (gate.exchange(1, std::memory_order_acq_rel) == 2) {
    syscall(SYS_futex, reinterpret_cast<int*>(&gate), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
  }
}

// Sets the nice value of a thread of this process (0: the calling thread); false when refused.
bool SetNiceValue(pid_t tid, int nice) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

// The kernel's id of a thread of this process, found without a system call: the thread's CPU
// time clock id carries it (the kernel's layout of such ids: the id inverted, above three bits
// that say which clock of the thread). 0 when the thread has no such clock.
pid_t ThreadIdOf(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  return static_cast<pid_t>(~(clock >> 3));
}

void NameCallingThread(const std::string& name) {
  // Naming the main thread would rename the process; threads started here need no check.
  if (t_current_thread == nullptr && gettid() == getpid()) return;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
#endif

}  // namespace

TThread::TThread(bool createSuspended) : created_running_(!createSuspended) {
#ifndef _WIN32
  // A Linux thread starts at the nice value of the thread that makes it.
  if (t_current_thread) inherited_priority_ = t_current_thread->applied_priority_.load();
  applied_priority_.store(inherited_priority_);
#endif
  pthread_attr_t attributes;
  int result = pthread_attr_init(&attributes);
  if (result == 0) {
    result = SetStackSize(attributes);
    if (result == 0) result = pthread_create(&handle_, &attributes, &TThread::Entry, this);
    pthread_attr_destroy(&attributes);
  }
  if (result != 0) {
    throw EOSError("Thread creation error: " + std::generic_category().message(result), result);
  }
  joinable_ = true;
}

TThread::~TThread() {
  WaitForBodyEnd();
  if (joinable_) {
    joinable_ = false;
    if (IsCallingThread()) {
      pthread_detach(handle_);  // a self-freeing thread deleting itself at the end of its body
    } else {
      pthread_join(handle_, nullptr);
    }
  }
}

bool TThread::IsCallingThread() const noexcept {
  return pthread_equal(handle_, pthread_self()) != 0;
}

void TThread::Start() {
  std::lock_guard lock(mutex_);
  if (GateOpen()) return;
  OpenGate();
}

void TThread::OpenGate() {
#ifdef _WIN32
  gate_.store(1, std::memory_order_release);
  gate_opened_.notify_all();
#else
  OpenAndWakeGate(gate_);
#endif
}

void TThread::AfterConstruction() {
  if (created_running_) Start();
}

bool TThread::Suspended() const { return !GateOpen(); }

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

TThreadPriority TThread::Priority() const { return priority_.load(); }

void TThread::SetPriority(TThreadPriority value) {
  std::lock_guard lock(mutex_);
  priority_.store(value);
  // A thread not yet let through its gate applies the priority itself when it starts: only a
  // running thread needs the system call here (a listener making a worker saves it).
  if (GateOpen() && !finished_) {
#ifdef _WIN32
    SetSystemPriority(static_cast<HANDLE>(pthread_gethandle(handle_)), value);
#else
    const pid_t tid = ThreadIdOf(handle_);
    if (tid > 0 && SetNiceValue(tid, NiceValueOf(value)))
      applied_priority_.store(NiceValueOf(value));
#endif
  }
}

void TThread::ApplyPriority() {
  const TThreadPriority priority = priority_.load();
#ifdef _WIN32
  SetSystemPriority(GetCurrentThread(), priority);
#else
  // Also for tpNormal: on Linux a new thread starts with the nice value of the thread that
  // made it, which may be raised (a listener making a worker). There the nice value is per
  // thread, and PRIO_PROCESS with id 0 names the calling thread only. A thread that starts
  // at the value it wants (its maker's is known, and the same) needs no call.
  const int nice = NiceValueOf(priority);
  if (inherited_priority_ == nice) return;
  if (SetNiceValue(0, nice)) {
    applied_priority_.store(nice);
  } else if (inherited_priority_ == UnknownPriority) {
    // Refused (a raise without the right to it): the thread keeps what it has.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    if (errno == 0) applied_priority_.store(current);
  }
#endif
}

void TThread::WaitFor() {
  if (joinable_ && IsCallingThread()) {
    throw EThreadError("Cannot call WaitFor from the thread itself");
  }
  std::unique_lock lock(mutex_);
  if (free_on_terminate_) throw EThreadError("Cannot call WaitFor on FreeOnTerminate threads");
  finish_.wait(lock, [this] { return finished_; });
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard lock(mutex_);
  return fatal_;
}

void TThread::WaitForBodyEnd() noexcept {
  if (!joinable_ || IsCallingThread()) return;
  Terminate();
  std::unique_lock lock(mutex_);
  if (!GateOpen()) {
    destroying_ = true;
    OpenGate();
  }
  finish_.wait(lock, [this] { return finished_; });
}

void TThread::Run() {
  t_current_thread = this;
#ifdef _WIN32
  {
    std::unique_lock lock(mutex_);
    gate_opened_.wait(lock, [this] { return GateOpen(); });
  }
#else
  WaitForGate(gate_);
#endif
  // destroying_ was set before the gate opened and never changes afterwards.
  if (destroying_) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    finish_.notify_all();
    return;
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
    finish_.notify_all();
  }
  t_current_thread = nullptr;
  if (freeSelf) delete this;
}

void* TThread::Entry(void* thread) {
  static_cast<TThread*>(thread)->Run();
  return nullptr;
}

void SetCurrentThreadName(const std::string& name) {
  t_thread_name = name;
  NameCallingThread(name);
}

std::string CurrentThreadName() { return t_thread_name; }

}  // namespace quenstral
