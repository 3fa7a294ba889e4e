#pragma once

// A hook on a connection's byte path, so that outgoing and incoming bytes can be seen or
// replaced on their way.

#include <functional>

#include "core/connection/NetComponent.h"
#include "runtime/Text.h"

namespace quenstral {

class TNetConnectionIntercept;

using TNetInterceptNotifyEvent = std::function<void(TNetConnectionIntercept* sender)>;
// The handler may replace the bytes.
using TNetInterceptStreamEvent =
    std::function<void(TNetConnectionIntercept* sender, TBytes& buffer)>;

// A hook point on a connection's byte path: outgoing bytes pass OnSend before they are sent,
// incoming bytes pass OnReceive after they are received, and the connection's start and end
// raise OnConnect and OnDisconnect. Intercepts chain through Intercept: outgoing bytes pass
// the outermost intercept first, incoming bytes the innermost first.
//
// Neither the connection nor the next intercept is owned; a chained intercept that is
// destroyed is forgotten.
//
// Thread safety: used by the thread that serves the connection.
class TNetConnectionIntercept : public TNetComponent {
 public:
  explicit TNetConnectionIntercept(TComponent* owner = nullptr);
  ~TNetConnectionIntercept() override;

  TNetInterceptNotifyEvent OnConnect;
  TNetInterceptNotifyEvent OnDisconnect;
  TNetInterceptStreamEvent OnReceive;
  TNetInterceptStreamEvent OnSend;

  virtual void AttachConnection(TComponent* connection);
  virtual void DetachConnection();
  virtual void FilterIncoming(TBytes& bytes);
  virtual void FilterOutgoing(TBytes& bytes);

  TComponent* Connection() const noexcept { return connection_; }
  TNetConnectionIntercept* Intercept() const noexcept { return intercept_; }
  // ENetInterceptCircularLink "<class name>: Circular links are not allowed" when this
  // intercept is on the chain that starts at the new value.
  void SetIntercept(TNetConnectionIntercept* intercept);

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TComponent* connection_ = nullptr;
  TNetConnectionIntercept* intercept_ = nullptr;
};

}  // namespace quenstral
