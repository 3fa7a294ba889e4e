#include "core/server/NetServerIOHandlerSocket.h"

#include "core/connection/NetIOHandlerStack.h"
#include "core/server/NetThread.h"
#include "runtime/Exception.h"
#include "system/NetSocketHandle.h"
#include "system/NetStack.h"

namespace quenstral {

namespace {

constexpr int AcceptWait = 250;

}  // namespace

// The socket handler's transport lives in TNetIOHandlerStack, so that is the class made here
// too; TNetServerIOHandlerStack states it again.
TNetServerIOHandlerSocket::TNetServerIOHandlerSocket(TComponent* owner)
    : TNetServerIOHandler(owner), handler_class_([]() -> std::unique_ptr<TNetIOHandlerSocket> {
        return std::make_unique<TNetIOHandlerStack>(nullptr);
      }) {}

TNetServerIOHandlerSocket::~TNetServerIOHandlerSocket() = default;

std::unique_ptr<TNetIOHandler> TNetServerIOHandlerSocket::AcceptConnection(
    TNetSocketHandle* binding, TNetThread* listener, TNetYarn* /*yarn*/) {
  QUENSTRAL_ASSERT(binding && listener && handler_class_);
  std::unique_ptr<TNetIOHandlerSocket> handler = handler_class_();
  QUENSTRAL_ASSERT(handler);
  handler->OpenHandler();
  while (!listener->IsStopped()) {
    if (!binding->PollReadable(AcceptWait)) continue;
    if (handler->SocketHandle()->AcceptFrom(*binding)) {
      handler->HandleAccepted();
      return handler;
    }
    // Nothing accepted. A listening socket closed meanwhile ends the loop through the
    // listener's stop; a client gone before the accept is no error; a machine out of
    // descriptors or memory is, and is reported.
    if (!binding->SocketAllocated()) continue;
    if (TNetStack* stack = GlobalStack()) {
      const int code = stack->PlatformLastError();
      if (IsResourceShortageCode(code)) stack->RaiseForCode(code);
    }
  }
  return nullptr;
}

}  // namespace quenstral
