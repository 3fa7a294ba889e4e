#include "core/server/NetCustomTCPServer.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <utility>

#include "core/connection/NetIOHandler.h"
#include "core/connection/NetIOHandlerSocket.h"
#include "core/connection/NetIntercept.h"
#include "core/connection/NetReply.h"
#include "core/connection/NetTCPConnection.h"
#include "core/server/NetScheduler.h"
#include "core/server/NetSchedulerOfThreadDefault.h"
#include "core/server/NetServerIOHandlerStack.h"
#include "runtime/ScopeGuard.h"
#include "runtime/StringList.h"
#include "system/NetException.h"
#include "system/NetGlobal.h"
#include "system/NetSocketHandle.h"
#include "system/NetSocketLibrary.h"
#include "system/NetStack.h"

namespace quenstral {

namespace {

// Slices of the pause after a pass that failed for lack of a resource: together one accept
// wait, checked against the listener's stop between them.
constexpr std::uint32_t ShortagePauseSlice = 10;
constexpr int ShortagePauseSlices = 25;
// How often a stop looks again for contexts that finished workers are still freeing.
constexpr std::uint32_t ContextPollInterval = 5;
// A port this process's own listener gave up within this time (the longest the system keeps
// a closed connection's end on Windows and Linux) may still be held by the connections that
// listener accepted: a bind there that finds the port in use is tried again, for at most
// RebindPatience, every RebindRetryInterval.
constexpr auto OwnPortMemory = std::chrono::minutes(4);
constexpr auto RebindPatience = std::chrono::seconds(3);
constexpr std::uint32_t RebindRetryInterval = 50;
constexpr int AddressInUseCode = 10048;

// Binds a listener's socket. On Windows a port held for exclusive use stays taken while a
// connection its listener accepted is still active, even after that listener is gone; the
// stop resets the connections it ends, but the system may still be ending others (those
// closed after their answer). Nothing tells when the system lets go of them, so the bind is
// tried again in short intervals. A hold the system tells apart as another's (10013: a port
// held for exclusive use, against a bind that asks for address reuse), or one on a port no
// listener of this process gave up, raises at once.
void BindListening(TNetSocketHandle& binding) {
  if (binding.Port() == 0) {
    binding.BindLocal();  // the system's choice of port, or the binding's port range
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + RebindPatience;
  while (!binding.TryBindLocal()) {
    if (binding.LastBindError() != AddressInUseCode ||
        !TNetSocketHandle::ListenerGaveUpPortWithin(binding.Port(), binding.IPVersion(),
                                                    OwnPortMemory) ||
        std::chrono::steady_clock::now() >= deadline) {
      throw ENetCouldNotBindSocket();
    }
    SleepFor(RebindRetryInterval);
  }
}

// Ends a connection for a stop. Where listeners hold their port for exclusive use (Windows),
// a connection still open there keeps the next listener off the port until the system has
// ended it in the orderly way, which a client keeping its end open delays for ever: such a
// connection is reset (no farewell, no closing state left behind). Elsewhere the orderly
// close goes on; its shutdown wakes the worker's calls as the reset's wake does.
void EndForStop(TNetTCPConnection& connection) {
  if (NetSystemBindsExclusively && connection.SocketView()) {
    if (TNetSocketHandle* handle = connection.SocketView()->SocketHandle()) {
      handle->ResetConnection();
    }
  }
  connection.CloseConnection(false);
}

// Whether a failed accept pass failed because the machine or the scheduler ran out of
// threads, descriptors or memory: trying again at once would only fail again.
bool IsResourceShortage(const Exception& error) {
  if (const auto* socket_error = dynamic_cast<const ENetSocketError*>(&error)) {
    return IsResourceShortageCode(socket_error->ErrorCode());
  }
  return dynamic_cast<const EOSError*>(&error) != nullptr ||
         dynamic_cast<const ENetSchedulerMaxThreadsExceeded*>(&error) != nullptr;
}

// The intercept the server made for a connection belongs to the connection's handling; this
// is the one place that frees it: taken off the handler first, then deleted.
void FreeIntercept(TNetIOHandler& handler) {
  std::unique_ptr<TNetConnectionIntercept> intercept(handler.Intercept());
  if (intercept) handler.SetIntercept(nullptr);
}

}  // namespace

// ---- TNetServerIntercept.

TNetServerIntercept::TNetServerIntercept(TComponent* owner) : TNetBaseComponent(owner) {}

TNetServerIntercept::~TNetServerIntercept() = default;

std::unique_ptr<TNetConnectionIntercept> TNetServerIntercept::AcceptConnection(TNetTCPConnection*) {
  return nullptr;
}

// ---- TNetListenerThread.

TNetListenerThread::TNetListenerThread(TNetCustomTCPServer* server, TNetSocketHandle* binding)
    : TNetThread(true, true, {}), listen_binding_(binding), owner_server_(server) {}

TNetListenerThread::~TNetListenerThread() { WaitForBodyEnd(); }

void TNetListenerThread::SetUpRun() {
  TNetThread::SetUpRun();
  if (StartHandler) StartHandler(*this);
}

void TNetListenerThread::TearDownRun() {
  TNetThread::TearDownRun();
  if (listen_binding_) listen_binding_->ReleaseSocket();
}

void TNetListenerThread::RunStep() {
  bool shortage = false;
  try {
    AcceptOne(owner_server_->Scheduler());
  } catch (const EAbort&) {
  } catch (const Exception& error) {
    shortage = IsResourceShortage(error);
    owner_server_->FireListenException(*this, error);
  } catch (const std::bad_alloc&) {
    shortage = true;
    owner_server_->FireListenException(*this, EOSError("Out of memory", ENOMEM));
  } catch (const std::exception& error) {
    owner_server_->FireListenException(*this, EOSError(error.what(), 0));
  }
  if (shortage) PauseAfterShortage();
}

// One pass: reserve a worker, accept, wrap, launch. On any failure everything made here is
// freed once: the context (which frees the connection and its I/O handler), else the
// connection, and the reserved worker unless it already runs the context.
void TNetListenerThread::AcceptOne(TNetScheduler* scheduler) {
  TNetCustomTCPServer* server = owner_server_;
  QUENSTRAL_ASSERT(scheduler && server->IOHandler());
  TNetYarn* yarn = scheduler->ReserveYarn();
  // Declared first so that it runs last, after the context and the connection are freed.
  TScopeGuard releaseYarn([scheduler, yarn] { scheduler->StopYarn(yarn); });
  std::unique_ptr<TNetTCPConnection> connection;
  std::unique_ptr<TNetContext> context;
  std::unique_ptr<TNetIOHandler> handler =
      server->IOHandler()->AcceptConnection(listen_binding_, this, yarn);
  if (!handler) {
    StopRunning();
    throw EAbort();
  }
  connection = std::make_unique<TNetTCPConnection>(nullptr);
  connection->SetIOHandler(handler.get());
  connection->SetIOHandlerOwned(true);
  handler.release();

  const std::int32_t limit = server->MaxConnections();
  if (limit > 0 && !CountBelow(server->LiveContexts(), limit)) {
    server->RejectOverLimit(*connection->IOHandler());
    connection->CloseConnection(true);
    throw EAbort();
  }

  QUENSTRAL_ASSERT(server->ContextType());
  context = server->ContextType()(connection.get(), yarn, server->LiveContexts());
  QUENSTRAL_ASSERT(context);
  if (context->ConnectionOwned()) connection.release();
  context->SetUpCallback = [server](TNetContext& c) { server->ConnectContext(c); };
  context->StepCallback = [server](TNetContext& c) { return server->HandleExecute(c); };
  context->TearDownCallback = [server](TNetContext& c) { server->DisconnectContext(c); };
  server->PrepareContext(*context);
  scheduler->LaunchYarn(yarn, std::move(context));
  releaseYarn.Dismiss();
}

void TNetListenerThread::PauseAfterShortage() {
  ++shortage_pauses_;
  for (int slice = 0; slice < ShortagePauseSlices && !IsStopped(); ++slice) {
    SleepFor(ShortagePauseSlice);
  }
}

// ---- TNetCustomTCPServer.

TNetCustomTCPServer::TNetCustomTCPServer(TComponent* owner)
    : TNetComponent(owner),
      bindings_(std::make_unique<TNetSocketHandles>(this)),
      live_contexts_(std::make_unique<TNetThreadSafeList<TNetContext>>()),
      context_type_(
          [](TNetTCPConnection* connection, TNetYarn* yarn, TThreadList<TNetContext>* list) {
            return std::make_unique<TNetContext>(connection, yarn, list);
          }) {}

TNetCustomTCPServer::~TNetCustomTCPServer() {
  StopForDestruction();
  if (owns_io_handler_ && io_handler_) {
    TNetServerIOHandler* handler = io_handler_;
    io_handler_ = nullptr;
    owns_io_handler_ = false;
    delete handler;
  }
  bindings_.reset();
  WaitForContextsFreed();
  live_contexts_.reset();
}

void TNetCustomTCPServer::StopForDestruction() noexcept {
  try {
    if (active_) StopServer();
  } catch (...) {  // the stop itself has run to its end; its error has nowhere to go
  }
}

void TNetCustomTCPServer::SetActive(bool value) {
  if (Designing() || Loading()) {
    active_ = value;
    return;
  }
  if (value == active_) return;
  if (value) {
    CheckReadyToActivate();
    StartServer();
  } else {
    StopServer();
  }
}

void TNetCustomTCPServer::Loaded() {
  TNetComponent::Loaded();
  if (active_) {
    active_ = false;
    SetActive(true);
  }
}

void TNetCustomTCPServer::SetBindings(const TNetSocketHandles& bindings) {
  if (active_) RaiseNew<ENetException>("Cannot change the bindings while the server is Active.");
  if (&bindings == bindings_.get()) return;
  bindings_->Clear();
  for (int i = 0; i < bindings.Count(); ++i)
    bindings_->AddBinding()->Assign(*bindings.BindingAt(i));
}

std::int32_t TNetCustomTCPServer::DefaultPort() const noexcept {
  return bindings_->DefaultPortNumber();
}

void TNetCustomTCPServer::SetDefaultPort(std::int32_t value) {
  bindings_->SetDefaultPortNumber(value);
}

void TNetCustomTCPServer::SetIntercept(TNetServerIntercept* intercept) {
  if (intercept == intercept_) return;
  if (active_) RaiseNew<ENetException>("Cannot change the intercept while the server is Active.");
  if (intercept_) RemoveFreeNotification(intercept_);
  intercept_ = intercept;
  if (intercept_) FreeNotification(intercept_);
}

void TNetCustomTCPServer::SetIOHandler(TNetServerIOHandler* handler) {
  if (handler == io_handler_) return;
  if (active_) RaiseNew<ENetException>("Cannot change the IOHandler while the server is Active.");
  if (io_handler_) {
    TNetServerIOHandler* old = io_handler_;
    io_handler_ = nullptr;
    if (owns_io_handler_) {
      owns_io_handler_ = false;
      delete old;
    } else {
      RemoveFreeNotification(old);
    }
  }
  io_handler_ = handler;
  if (io_handler_) {
    FreeNotification(io_handler_);
    io_handler_->HandOverScheduler(scheduler_);
  }
}

void TNetCustomTCPServer::SetScheduler(TNetScheduler* scheduler) {
  if (active_) RaiseNew<ENetException>("Cannot change the scheduler while the server is Active.");
  if (scheduler == scheduler_) return;
  if (scheduler_) {
    TNetScheduler* old = scheduler_;
    scheduler_ = nullptr;
    if (owns_scheduler_) {
      owns_scheduler_ = false;
      delete old;
    } else {
      RemoveFreeNotification(old);
    }
  }
  scheduler_ = scheduler;
  if (scheduler_) FreeNotification(scheduler_);
  if (io_handler_) io_handler_->HandOverScheduler(scheduler_);
}

void TNetCustomTCPServer::Notification(TComponent* component, TOperation operation) {
  TNetComponent::Notification(component, operation);
  if (operation != opRemove || component == nullptr) return;
  if (component == scheduler_) {
    // Nothing may be raised out of the scheduler's destruction; destroying the scheduler of
    // an active server is outside the contract, and the reference is dropped all the same.
    scheduler_ = nullptr;
    owns_scheduler_ = false;
    if (io_handler_) io_handler_->HandOverScheduler(nullptr);
  }
  if (component == io_handler_) {
    io_handler_ = nullptr;
    owns_io_handler_ = false;
  }
  if (component == intercept_) intercept_ = nullptr;
}

// ---- Start and stop.

void TNetCustomTCPServer::StartServer() {
  // A failed start unwinds everything it made: every socket opened, every listener started,
  // the implicit scheduler; then the caller gets the error with the server inactive.
  TScopeGuard unwind([this] {
    for (int i = bindings_->Count(); i-- > 0;) {
      try {
        bindings_->BindingAt(i)->ReleaseSocket();
      } catch (...) {  // one socket's failure does not keep the others open
      }
    }
    active_ = true;
    SetActive(false);
  });
  if (bindings_->Count() == 0) {
    bindings_->AddBinding();
    if (GlobalStack() && GlobalStack()->IPv6Supported()) {
      bindings_->AddBinding()->SetIPVersion(Net_IPv6);
    }
  }
  if (!io_handler_) {
    auto* handler = new TNetServerIOHandlerStack(this);
    SetIOHandler(handler);
    owns_io_handler_ = true;
  }
  io_handler_->PrepareHandler();
  if (!scheduler_) {
    auto* scheduler = new TNetSchedulerOfThreadDefault(this);
    SetScheduler(scheduler);
    scheduler->SetName(Name() + "Scheduler");
    owns_scheduler_ = true;
  }
  scheduler_->PrepareScheduler();
  BindAll();
  FireAfterBind();
  listener_list_ = std::make_unique<TNetThreadSafeList<TNetListenerThread>>();
  StartListeners();
  unwind.Dismiss();
  active_ = true;
}

void TNetCustomTCPServer::BindAll() {
  const bool reuse =
      reuse_socket_ == rsTrue || (reuse_socket_ == rsOSDependent && NetSystemReusesAddresses);
  for (int i = 0; i < bindings_->Count(); ++i) {
    TNetSocketHandle* binding = bindings_->BindingAt(i);
    binding->OpenSocket(NetSockStream, NetProtocolIP);
    if (reuse) {
      binding->AllowAddressReuse();
    } else if (NetSystemBindsExclusively) {
      binding->ClaimAddressExclusively();
    }
    BindListening(*binding);
  }
}

void TNetCustomTCPServer::StartListeners() {
  for (int i = 0; i < bindings_->Count(); ++i) {
    TNetSocketHandle* binding = bindings_->BindingAt(i);
    binding->ListenWithBacklog(listen_queue_);
    auto listener = std::make_unique<TNetListenerThread>(this, binding);
    listener->SetThreadName(FormatText("%s Listener #%d", Name().c_str(), i + 1));
    listener->StartHandler = OnBeforeListenerRun;
    listener->SetPriority(tpHighest);
    listener_list_->Add(listener.get());
    listener.release()->StartRunning();
  }
}

void TNetCustomTCPServer::StopServer() {
  active_ = false;
  StopListeners();
  std::exception_ptr failure;
  try {
    EndAllContexts();
  } catch (...) {  // the stop goes on to its end; the first error is raised after
    failure = std::current_exception();
  }
  // Finished workers free their contexts after their yarns; the stop ends when they are gone.
  WaitForContextsFreed();
  if (owns_scheduler_) {
    try {
      SetScheduler(nullptr);
    } catch (...) {  // raised after, unless an earlier step failed first
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Every listener is told to end and has its socket closed first, so that all of them end
// within the same accept wait; then each is waited for and freed.
void TNetCustomTCPServer::StopListeners() noexcept {
  if (!listener_list_) return;
  {
    std::lock_guard guard(*listener_list_);
    std::vector<TNetListenerThread*>& listeners = listener_list_->LockList();
    listener_list_->UnlockList();
    for (TNetListenerThread* listener : listeners) {
      listener->RequestTermination();
      try {
        listener->ListenBinding()->ReleaseSocket();
      } catch (...) {  // one socket's failure does not keep the other listeners running
      }
    }
    for (TNetListenerThread* listener : listeners) {
      try {
        listener->TerminateAndWaitFor();
      } catch (...) {  // the listener is freed all the same, and the others waited for
      }
      delete listener;
    }
    listeners.clear();
  }
  listener_list_.reset();
}

void TNetCustomTCPServer::EndAllContexts() {
  {
    std::lock_guard guard(*live_contexts_);
    std::vector<TNetContext*>& contexts = live_contexts_->LockList();
    live_contexts_->UnlockList();
    for (TNetContext* context : contexts) {
      try {
        if (context->PeerConnection()) EndForStop(*context->PeerConnection());
      } catch (...) {  // one connection's failure does not keep the others open
      }
    }
  }
  if (scheduler_) scheduler_->StopAllYarns();
}

void TNetCustomTCPServer::WaitForContextsFreed() {
  if (!live_contexts_) return;
  while (live_contexts_->Count() > 0) SleepFor(ContextPollInterval);
}

// ---- Per-connection steps, run in the connection's worker.

void TNetCustomTCPServer::ConnectContext(TNetContext& context) {
  TNetTCPConnection* connection = context.PeerConnection();
  // The tear-down does not run after a failed set-up: the intercept made below goes here,
  // also when attaching it is what failed.
  TScopeGuard dropIntercept([this, connection] {
    if (intercept_ && connection && connection->IOHandler())
      FreeIntercept(*connection->IOHandler());
  });
  if (intercept_ && connection) {
    std::unique_ptr<TNetConnectionIntercept> made = intercept_->AcceptConnection(connection);
    TNetIOHandler* handler = connection->IOHandler();
    if (made && handler) {
      handler->SetIntercept(made.release());
      if (handler->Intercept()) handler->Intercept()->AttachConnection(connection);
    }
  }
  HandleConnect(context);
  dropIntercept.Dismiss();
}

void TNetCustomTCPServer::DisconnectContext(TNetContext& context) {
  std::exception_ptr failure;
  try {
    HandleDisconnect(context);
  } catch (...) {  // the intercept is freed all the same; the error is raised after
    failure = std::current_exception();
  }
  TNetTCPConnection* connection = context.PeerConnection();
  if (connection && connection->IOHandler()) {
    TNetIOHandler& handler = *connection->IOHandler();
    if (TNetConnectionIntercept* intercept = handler.Intercept()) {
      try {
        intercept->DetachConnection();
      } catch (...) {  // the intercept is freed all the same; the first error is raised after
        if (!failure) failure = std::current_exception();
      }
      FreeIntercept(handler);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TNetCustomTCPServer::FireAfterBind() {
  if (OnAfterBind) OnAfterBind(this);
}

void TNetCustomTCPServer::FireBeforeConnect(TNetContext& context) {
  if (OnBeforeConnect) OnBeforeConnect(context);
}

void TNetCustomTCPServer::HandleConnect(TNetContext& context) {
  if (OnConnect) OnConnect(context);
}

void TNetCustomTCPServer::HandleDisconnect(TNetContext& context) {
  if (OnDisconnect) OnDisconnect(context);
}

bool TNetCustomTCPServer::HandleExecute(TNetContext& context) {
  if (OnExecute) OnExecute(context);
  TNetTCPConnection* connection = context.PeerConnection();
  return connection != nullptr && connection->IsConnected();
}

void TNetCustomTCPServer::WriteGreeting(TNetContext& context, TNetReply& reply) {
  TNetTCPConnection* connection = context.PeerConnection();
  QUENSTRAL_ASSERT(connection);
  connection->RequireIOHandler();
  TStringList lines;
  reply.RenderLines(lines);
  connection->IOHandler()->WriteLines(lines, false);
}

void TNetCustomTCPServer::FireListenException(TNetListenerThread& listener,
                                              const Exception& error) noexcept {
  try {
    if (OnListenException) OnListenException(listener, error);
  } catch (...) {  // a listener never lets an error out of its pass
  }
}

}  // namespace quenstral
