/*
 * One accepting thread starts a worker for each connection, and the worker reads the head, runs
 * the handler and leaves its thread id in done_. The accepting thread picks those ids up on its
 * next pass and joins the workers, since a thread cannot join itself. The mutex guards live_ and
 * done_, which both sides change.
 */
#include "tests/support/ConcurrentOrigin.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <stdexcept>

#include "tests/support/Signal.h"

namespace quenstral::testing {

TConcurrentOrigin::TConcurrentOrigin(Handler handler)
    : handler_(std::move(handler)), listener_(false, 0, SOMAXCONN) {
  if (!listener_.Listening()) throw std::runtime_error("origin listener failed");
  thread_ = std::thread([this] { Run(); });
}

TConcurrentOrigin::~TConcurrentOrigin() {
  stop_ = true;
  // The accepting thread has to end first: after that no connection can be added to live_ or
  // workers_ while they are walked below.
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (TRawClient* peer : live_) peer->Shutdown();
  }
  for (std::thread& worker : workers_) worker.join();
}

bool TConcurrentOrigin::WaitFinished(int count, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return finished_.load() >= count; }, limit);
}

void TConcurrentOrigin::Run() {
  while (!stop_) {
    JoinFinished();
    std::unique_ptr<TRawClient> accepted = listener_.Accept(std::chrono::milliseconds(50));
    if (!accepted) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    // Listed before its worker starts, so Serve is sure to find the entry it erases.
    live_.push_back(accepted.get());
    workers_.emplace_back(
        [this, peer = std::shared_ptr<TRawClient>(std::move(accepted))] { Serve(*peer); });
  }
}

void TConcurrentOrigin::JoinFinished() {
  std::vector<std::thread::id> done;
  {
    std::lock_guard lock(mutex_);
    // The ids are swapped out so that the joins run without the lock, which other workers need to
    // finish.
    done.swap(done_);
  }
  for (const std::thread::id id : done) {
    const auto worker = std::find_if(workers_.begin(), workers_.end(),
                                     [&](const std::thread& t) { return t.get_id() == id; });
    if (worker == workers_.end()) continue;
    worker->join();
    workers_.erase(worker);
  }
}

void TConcurrentOrigin::Serve(TRawClient& peer) {
  const std::string head = peer.ReadHead(std::chrono::seconds(30));
  try {
    handler_(peer, head);
  } catch (...) {  // a handler's failure is the test's to see in what the client gets
  }
  {
    std::lock_guard lock(mutex_);
    // Removed under the lock before the peer is closed and destroyed, so the destructor never
    // calls Shutdown through a dangling pointer.
    live_.erase(std::find(live_.begin(), live_.end(), &peer));
    peer.Close();
    done_.push_back(std::this_thread::get_id());
  }
  ++finished_;
}

void SmallAnswer(TRawClient& peer, const std::string&) { peer.Send(SmallAnswerText); }

}  // namespace quenstral::testing
