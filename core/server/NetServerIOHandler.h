#pragma once

// How a server accepts connections: the factory a listener asks for the I/O handler of its
// next client.

#include <memory>

#include "core/connection/NetComponent.h"

namespace quenstral {

class TNetIOHandler;
class TNetScheduler;
class TNetSocketHandle;
class TNetThread;
class TNetYarn;

// The server's factory of accepted connections: a listener asks it to wait on its listening
// binding and to hand back the connection I/O handler of the next client. The base accepts
// nothing.
// Thread safety: AcceptConnection is called by every listener at once; the handler keeps no
// state between calls. The rest is used by the thread that starts and stops the server.
class TNetServerIOHandler : public TNetComponent {
 public:
  explicit TNetServerIOHandler(TComponent* owner = nullptr);
  ~TNetServerIOHandler() override;

  // Blocks until a client is accepted (its handler, owned by the caller) or the listener is
  // stopped (none). Base: none.
  virtual std::unique_ptr<TNetIOHandler> AcceptConnection(TNetSocketHandle* binding,
                                                          TNetThread* listener, TNetYarn* yarn);
  // An unconnected connection I/O handler, owned by the caller. Base: none.
  virtual std::unique_ptr<TNetIOHandler> MakeClientHandler();
  // Called once by each server start, before any binding is bound.
  virtual void PrepareHandler() {}
  virtual void HandOverScheduler(TNetScheduler* scheduler) { scheduler_ref_ = scheduler; }

  TNetScheduler* SchedulerRef() const noexcept { return scheduler_ref_; }

 private:
  TNetScheduler* scheduler_ref_ = nullptr;
};

// Whether a socket error code says the machine is out of a resource (descriptors, buffer
// memory) rather than that one connection failed.
bool IsResourceShortageCode(int code) noexcept;

}  // namespace quenstral
