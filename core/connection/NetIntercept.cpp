/*
 * Hands connection events and byte buffers along a chain of linked intercepts, running attach and
 * send from the outer link inwards but detach and receive from the inner link outwards, so that
 * changes made on sending can be undone in mirrored order on receiving.
 */
#include "core/connection/NetIntercept.h"

#include "system/NetException.h"

namespace quenstral {

TNetConnectionIntercept::TNetConnectionIntercept(TComponent* owner) : TNetComponent(owner) {}

TNetConnectionIntercept::~TNetConnectionIntercept() = default;

void TNetConnectionIntercept::AttachConnection(TComponent* connection) {
  connection_ = connection;
  if (OnConnect) OnConnect(this);
  if (intercept_) intercept_->AttachConnection(connection);
}

void TNetConnectionIntercept::DetachConnection() {
  if (intercept_) intercept_->DetachConnection();
  if (OnDisconnect) OnDisconnect(this);
  // Cleared last, so that an OnDisconnect handler still finds the connection through Connection().
  connection_ = nullptr;
}

void TNetConnectionIntercept::FilterIncoming(TBytes& bytes) {
  if (intercept_) intercept_->FilterIncoming(bytes);
  if (OnReceive) OnReceive(this, bytes);
}

void TNetConnectionIntercept::FilterOutgoing(TBytes& bytes) {
  if (OnSend) OnSend(this, bytes);
  if (intercept_) intercept_->FilterOutgoing(bytes);
}

void TNetConnectionIntercept::SetIntercept(TNetConnectionIntercept* intercept) {
  // Walks the new chain before anything changes, so a refused link leaves the old one in place; a
  // null value skips the loop and just unlinks.
  for (auto* link = intercept; link; link = link->intercept_) {
    if (link == this) {
      RaiseNew<ENetInterceptCircularLink>(
          "TNetConnectionIntercept: Circular links are not allowed");
    }
  }
  if (intercept_ == intercept) return;
  if (intercept_) intercept_->RemoveFreeNotification(this);
  intercept_ = intercept;
  if (intercept_) intercept_->FreeNotification(this);
}

void TNetConnectionIntercept::Notification(TComponent* component, TOperation operation) {
  TNetComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component == intercept_) intercept_ = nullptr;
}

}  // namespace quenstral
