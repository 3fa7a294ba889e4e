/*
 * Fixes TNetIOHandlerStack as the class of accepted connections and makes unconnected handlers
 * from the same factory.
 */
#include "core/server/NetServerIOHandlerStack.h"

#include "core/connection/NetIOHandlerStack.h"

namespace quenstral {

TNetServerIOHandlerStack::TNetServerIOHandlerStack(TComponent* owner)
    : TNetServerIOHandlerSocket(owner) {
  SetHandlerClass([]() -> std::unique_ptr<TNetIOHandlerSocket> {
    return std::make_unique<TNetIOHandlerStack>(nullptr);
  });
}

TNetServerIOHandlerStack::~TNetServerIOHandlerStack() = default;

std::unique_ptr<TNetIOHandler> TNetServerIOHandlerStack::MakeClientHandler() {
  // An empty HandlerClass yields null here, whereas AcceptConnection asserts on it.
  return HandlerClass() ? HandlerClass()() : nullptr;
}

}  // namespace quenstral
