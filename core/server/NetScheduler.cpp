/*
 * Tracks the live yarns and ends them by repeated passes: StopAllYarns calls StopYarn from the
 * back of the list, and yarns leave through UnregisterYarn until it is empty.
 */
#include "core/server/NetScheduler.h"

#include <mutex>

#include "core/server/NetYarn.h"
#include "runtime/Exception.h"
#include "system/NetGlobal.h"

namespace quenstral {

namespace {

constexpr std::uint32_t StopPollInterval = 500;

}  // namespace

TNetScheduler::TNetScheduler(TComponent* owner)
    : TNetBaseComponent(owner), live_yarns_(std::make_unique<TNetThreadSafeList<TNetYarn>>()) {}

TNetScheduler::~TNetScheduler() = default;

void TNetScheduler::UnregisterYarn(TNetYarn* yarn) { live_yarns_->Remove(yarn); }

void TNetScheduler::StopAllYarns() {
  QUENSTRAL_ASSERT(live_yarns_);
  for (;;) {
    {
      std::lock_guard guard(*live_yarns_);
      auto& yarns = live_yarns_->LockList();
      live_yarns_->UnlockList();
      if (yarns.empty()) return;
      // From the last to the first: a yarn freed here removes itself during the walk.
      for (auto i = yarns.size(); i-- > 0;) {
        if (i < yarns.size()) StopYarn(yarns[i]);
      }
    }
    // Sleeps with the list unlocked, because a running worker needs that lock to unregister its
    // yarn.
    SleepFor(StopPollInterval);
  }
}

}  // namespace quenstral
