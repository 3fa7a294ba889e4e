#pragma once

// Accepting on a listening socket into new socket I/O handlers, in slices short enough for a
// stopping listener to answer at once.

#include <functional>
#include <memory>

#include "core/server/NetServerIOHandler.h"

namespace quenstral {

class TNetIOHandlerSocket;

// Makes a socket I/O handler without owner.
using TNetIOHandlerSocketClass = std::function<std::unique_ptr<TNetIOHandlerSocket>()>;

// Accepts connections on a listening socket into new socket I/O handlers of HandlerClass.
//
// AcceptConnection waits for the listening socket in slices of 250 ms, checking the
// listener's stop before each, so a stopped listener gets its answer (none) within one slice.
// An accept that yields no socket goes on waiting, except when the machine is out of
// descriptors or buffer memory: that is raised as the socket error, so that the listener
// reports it and pauses instead of retrying at full speed. A handler that is not returned is
// freed, also when a wait or an accept raises.
// Thread safety: as TNetServerIOHandler; HandlerClass is set while no listener runs.
class TNetServerIOHandlerSocket : public TNetServerIOHandler {
 public:
  explicit TNetServerIOHandlerSocket(TComponent* owner = nullptr);
  ~TNetServerIOHandlerSocket() override;

  std::unique_ptr<TNetIOHandler> AcceptConnection(TNetSocketHandle* binding, TNetThread* listener,
                                                  TNetYarn* yarn) override;
  void PrepareHandler() override {}

  const TNetIOHandlerSocketClass& HandlerClass() const noexcept { return handler_class_; }
  void SetHandlerClass(TNetIOHandlerSocketClass value) { handler_class_ = std::move(value); }

 private:
  TNetIOHandlerSocketClass handler_class_;
};

}  // namespace quenstral
