/*
 * Forwards a worker task's set-up, steps and tear-down to optional callbacks, and keeps the
 * context in its home list from construction until destruction.
 */
#include "core/server/NetContext.h"

#include <mutex>

#include "core/connection/NetTCPConnection.h"

namespace quenstral {

TNetContext::TNetContext(TNetTCPConnection* connection, TNetYarn* yarn,
                         TThreadList<TNetContext>* list)
    : TNetTask(yarn), peer_connection_(connection), home_list_(list) {
  // Joining comes last because a stopping thread walking the list can reach the context, and its
  // connection pointer, from here on.
  if (home_list_) home_list_->Add(this);
}

TNetContext::~TNetContext() {
  if (home_list_) {
    std::lock_guard guard(*home_list_);
    home_list_->Remove(this);
    if (connection_owned_) delete peer_connection_;
  } else if (connection_owned_) {
    delete peer_connection_;
  }
  peer_connection_ = nullptr;
}

void TNetContext::TaskTearDown() {
  if (TearDownCallback) TearDownCallback(*this);
}

void TNetContext::TaskSetUp() {
  if (SetUpCallback) SetUpCallback(*this);
}

bool TNetContext::TaskStep() { return StepCallback ? StepCallback(*this) : true; }

}  // namespace quenstral
