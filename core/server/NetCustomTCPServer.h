#pragma once

// The multi-threaded TCP server: listeners per binding, one worker per connection, and a
// start and stop that leave nothing behind.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/connection/NetComponent.h"
#include "core/server/NetContext.h"
#include "core/server/NetThread.h"
#include "core/server/NetThreadSafe.h"

namespace quenstral {

class TNetConnectionIntercept;
class TNetCustomTCPServer;
class TNetIOHandler;
class TNetListenerThread;
class TNetReply;
class TNetScheduler;
class TNetServerIOHandler;
class TNetSocketHandle;
class TNetSocketHandles;
class TNetTCPConnection;

enum class TNetReuseSocket { rsOSDependent, rsTrue, rsFalse };
using enum TNetReuseSocket;

using TNetNotifyThreadEvent = std::function<void(TNetThread& thread)>;
using TNetServerThreadEvent = std::function<void(TNetContext& context)>;
using TNetServerThreadExceptionEvent =
    std::function<void(TNetContext& context, const Exception& error)>;
using TNetListenExceptionEvent =
    std::function<void(TNetListenerThread& listener, const Exception& error)>;

// Makes a per-connection intercept for a server's accepted connections. The base makes none.
// The intercept made belongs to the server's connection handling, which frees it when the
// connection ends.
class TNetServerIntercept : public TNetBaseComponent {
 public:
  explicit TNetServerIntercept(TComponent* owner = nullptr);
  ~TNetServerIntercept() override;

  virtual std::unique_ptr<TNetConnectionIntercept> AcceptConnection(TNetTCPConnection* connection);
};

// The thread that accepts the connections of one binding: each pass reserves a worker,
// accepts a client, wraps it in a connection and a context and launches the worker. No error
// leaves a pass: each is reported through the server's OnListenException (the silent abort
// excepted) after everything the pass made is freed. A pass that failed because the machine
// or the scheduler is out of threads, descriptors or memory is followed by a pause of at most
// one accept wait, so that a listener never spins; other failures retry at once.
// Made suspended by StartServer, which names and starts it; stopped and freed by StopServer.
class TNetListenerThread : public TNetThread {
 public:
  TNetListenerThread(TNetCustomTCPServer* server, TNetSocketHandle* binding);
  ~TNetListenerThread() override;

  TNetSocketHandle* ListenBinding() const noexcept { return listen_binding_; }
  TNetCustomTCPServer* OwnerServer() const noexcept { return owner_server_; }
  // How many pauses after a shortage the listener has begun; a pass that failed for another
  // reason adds none.
  std::int32_t ShortagePauses() const noexcept { return shortage_pauses_; }

  // Copied from the server's OnBeforeListenerRun when the listener is made.
  TNetNotifyThreadEvent StartHandler;

 protected:
  void SetUpRun() override;
  void RunStep() override;
  void TearDownRun() override;

 private:
  void AcceptOne(TNetScheduler* scheduler);
  void PauseAfterShortage();

  TNetSocketHandle* listen_binding_;
  TNetCustomTCPServer* owner_server_;
  std::atomic<std::int32_t> shortage_pauses_{0};
};

// The multi-threaded TCP server: one listening socket and listener thread per binding, one
// worker thread per accepted connection, each connection wrapped in a TNetContext that the
// worker runs through ConnectContext, HandleExecute (repeated while it answers true) and
// DisconnectContext.
//
// Start (Active true): CheckReadyToActivate, then StartServer: default bindings when there are
// none (IPv4, and IPv6 when the stack has it, on DefaultPort), a server I/O handler and a
// scheduler when none are set (made, owned and later freed by the server), bind every
// binding (a port that this process's own listener gave up moments ago and that is still in
// use is tried again for up to 3 s), OnAfterBind, then listen and start one listener per
// binding. Any failure of the start unwinds everything it made (sockets closed, listeners
// stopped and freed, an implicit scheduler freed) and reaches the caller, with the server
// inactive.
// Stop (Active false, or destruction): stops and frees every listener, closes every live
// connection without farewell (on Windows with a reset, so that no connection left closing
// keeps the port from the next start), and returns only when every worker has ended its run
// and every context (with its connection) has been freed. There is no time limit: a worker
// stuck in a call that the closed connection does not end keeps the stop waiting.
//
// Destruction stops an active server first (StopForDestruction, which every subclass that
// overrides a per-connection step calls first in its own destructor).
// Owns: Bindings, LiveContexts, and the scheduler and server I/O handler it made itself
// (OwnsScheduler, OwnsIOHandler). Scheduler, IOHandler and Intercept set from outside are
// only linked; the server forgets them when they are destroyed.
// Thread safety: Active, the setters and the properties belong to the thread that starts and
// stops the server; Scheduler, IOHandler and Bindings cannot be changed while active. Events
// are set before the start and raised in the threads named at each. LiveContexts is shared
// with listeners and workers under its lock.
class TNetCustomTCPServer : public TNetComponent {
 public:
  explicit TNetCustomTCPServer(TComponent* owner = nullptr);
  ~TNetCustomTCPServer() override;

  bool Active() const noexcept { return active_; }
  virtual void SetActive(bool value);
  TNetSocketHandles* Bindings() const noexcept { return bindings_.get(); }
  // Copies the given bindings. ENetException while active.
  virtual void SetBindings(const TNetSocketHandles& bindings);
  std::int32_t DefaultPort() const noexcept;
  virtual void SetDefaultPort(std::int32_t value);
  TNetServerIntercept* Intercept() const noexcept { return intercept_; }
  virtual void SetIntercept(TNetServerIntercept* intercept);
  TNetServerIOHandler* IOHandler() const noexcept { return io_handler_; }
  // ENetException while active: the listeners use it without a lock.
  virtual void SetIOHandler(TNetServerIOHandler* handler);
  TNetScheduler* Scheduler() const noexcept { return scheduler_; }
  // ENetException "Cannot change the scheduler while the server is Active." while active.
  virtual void SetScheduler(TNetScheduler* scheduler);

  std::int32_t ListenQueue() const noexcept { return listen_queue_; }
  void SetListenQueue(std::int32_t value) noexcept { listen_queue_ = value; }
  std::int32_t MaxConnections() const noexcept { return max_connections_; }
  void SetMaxConnections(std::int32_t value) noexcept { max_connections_ = value; }
  TNetReuseSocket ReuseSocket() const noexcept { return reuse_socket_; }
  void SetReuseSocket(TNetReuseSocket value) noexcept { reuse_socket_ = value; }
  // Stored only: stopping waits without limit.
  std::int32_t TerminateWaitTime() const noexcept { return terminate_wait_time_; }
  void SetTerminateWaitTime(std::int32_t value) noexcept { terminate_wait_time_ = value; }

  bool OwnsScheduler() const noexcept { return owns_scheduler_; }
  bool OwnsIOHandler() const noexcept { return owns_io_handler_; }
  TNetThreadSafeList<TNetContext>* LiveContexts() const noexcept { return live_contexts_.get(); }
  const TNetContextClass& ContextType() const noexcept { return context_type_; }
  void SetContextType(TNetContextClass value) { context_type_ = std::move(value); }

  // Raised in the starting thread once every binding is bound.
  TNotifyEvent OnAfterBind;
  // Raised in each listener thread before it accepts anything.
  TNetNotifyThreadEvent OnBeforeListenerRun;
  // Stored; not raised.
  TNetServerThreadEvent OnBeforeConnect;
  // Raised in a connection's worker when it starts, and when it ends (also after an error).
  TNetServerThreadEvent OnConnect;
  TNetServerThreadEvent OnDisconnect;
  // One pass of a connection's work, in its worker (the concrete server requires it).
  TNetServerThreadEvent OnExecute;
  // Stored; not raised.
  TNetServerThreadExceptionEvent OnException;
  // Raised in a listener thread when an accept pass fails.
  TNetListenExceptionEvent OnListenException;

  // Raises OnListenException; an error of the handler itself is dropped.
  void FireListenException(TNetListenerThread& listener, const Exception& error) noexcept;

  // Loading finished: a stored Active true starts the server now (never in a designer).
  void Loaded() override;

 protected:
  friend class TNetListenerThread;

  virtual void CheckReadyToActivate() {}
  virtual void PrepareContext(TNetContext& /*context*/) {}
  virtual void ConnectContext(TNetContext& context);
  virtual void DisconnectContext(TNetContext& context);
  virtual void FireAfterBind();
  virtual void FireBeforeConnect(TNetContext& context);
  virtual void HandleConnect(TNetContext& context);
  virtual void HandleDisconnect(TNetContext& context);
  // Raises OnExecute; answers whether the connection is still connected.
  virtual bool HandleExecute(TNetContext& context);
  // Answers a connection refused by MaxConnections. Base: nothing.
  virtual void RejectOverLimit(TNetIOHandler& /*handler*/) {}
  virtual void WriteGreeting(TNetContext& context, TNetReply& reply);
  virtual void StartServer();
  virtual void StopServer();

  void Notification(TComponent* component, TOperation operation) override;

  // Stops an active server and lets nothing out. Workers call the per-connection steps
  // (ConnectContext, HandleExecute, DisconnectContext and what they call) through this
  // object, so every class that overrides one of them calls this first in its destructor:
  // the stop must end before that class's part of the object is destroyed.
  void StopForDestruction() noexcept;

 private:
  void BindAll();
  void StartListeners();
  void StopListeners() noexcept;
  void EndAllContexts();
  void WaitForContextsFreed();

  bool active_ = false;
  std::unique_ptr<TNetSocketHandles> bindings_;
  TNetServerIntercept* intercept_ = nullptr;
  TNetServerIOHandler* io_handler_ = nullptr;
  TNetScheduler* scheduler_ = nullptr;
  bool owns_scheduler_ = false;
  bool owns_io_handler_ = false;
  std::int32_t listen_queue_ = 15;
  std::int32_t max_connections_ = 0;
  TNetReuseSocket reuse_socket_ = rsOSDependent;
  std::int32_t terminate_wait_time_ = 5000;
  std::unique_ptr<TNetThreadSafeList<TNetContext>> live_contexts_;
  std::unique_ptr<TNetThreadSafeList<TNetListenerThread>> listener_list_;
  TNetContextClass context_type_;
};

}  // namespace quenstral
