#pragma once

// The task that a worker thread runs for one accepted connection, and through which server
// code reaches that connection.

#include <functional>
#include <memory>

#include "core/server/NetTask.h"
#include "runtime/Sync.h"

namespace quenstral {

class TNetTCPConnection;
class TNetYarn;

// The handle of one accepted client connection: the task a worker thread runs for it. Its
// set-up, steps and tear-down call back into the server (SetUpCallback, StepCallback,
// TearDownCallback), and every server and command handler reaches the client through
// PeerConnection.
//
// Life: made by a listener, which joins it to the server's list of live contexts (HomeList);
// owned by its worker thread from the launch on, and freed by that thread when the connection
// ends. Freeing it leaves HomeList and then frees (and so closes) the connection while the
// list's lock is held, so that a stopping server that walks the list under that lock never
// meets a connection being freed, and an empty list means every connection is closed.
// Owns: PeerConnection when ConnectionOwned (set by the constructor).
// Thread safety: worked by its worker thread; the stopping thread may close PeerConnection
// under the HomeList lock.
class TNetContext : public TNetTask {
 public:
  using TContextCallback = std::function<void(TNetContext&)>;
  using TContextStepCallback = std::function<bool(TNetContext&)>;

  TNetContext(TNetTCPConnection* connection, TNetYarn* yarn,
              TThreadList<TNetContext>* list = nullptr);
  ~TNetContext() override;

  TNetTCPConnection* PeerConnection() const noexcept { return peer_connection_; }
  bool ConnectionOwned() const noexcept { return connection_owned_; }
  void SetConnectionOwned(bool value) noexcept { connection_owned_ = value; }
  TThreadList<TNetContext>* HomeList() const noexcept { return home_list_; }

  // Each may be empty; set before the worker starts.
  TContextCallback SetUpCallback;
  TContextStepCallback StepCallback;
  TContextCallback TearDownCallback;

 protected:
  void TaskTearDown() override;
  void TaskSetUp() override;
  // StepCallback's answer; true when none is set.
  bool TaskStep() override;

 private:
  TNetTCPConnection* peer_connection_;
  bool connection_owned_ = true;
  TThreadList<TNetContext>* home_list_;
};

// Makes the context of an accepted connection (the server's ContextType).
using TNetContextClass = std::function<std::unique_ptr<TNetContext>(
    TNetTCPConnection* connection, TNetYarn* yarn, TThreadList<TNetContext>* list)>;

}  // namespace quenstral
