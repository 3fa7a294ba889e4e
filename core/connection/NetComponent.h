#pragma once

// The base of every networking component: status and progress reports, and the usage
// reference that keeps the socket stack alive while any component exists.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/connection/NetBaseComponent.h"

namespace quenstral {

enum class TNetStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted,
};
using enum TNetStatus;

enum class TWorkMode { wmRead, wmWrite };
using enum TWorkMode;

class TNetComponent;

// A plain notification carrying its sender.
using TNotifyEvent = std::function<void(TComponent* sender)>;

using TNetStatusEvent =
    std::function<void(TNetComponent* sender, TNetStatus status, const std::string& statusText)>;
// Work counts beyond 2^31 - 1 are passed as 2^31 - 1.
using TWorkEvent = std::function<void(TNetComponent* sender, TWorkMode mode, std::int32_t count)>;
using TWorkBeginEvent =
    std::function<void(TNetComponent* sender, TWorkMode mode, std::int32_t countMax)>;
using TWorkEndEvent = std::function<void(TNetComponent* sender, TWorkMode mode)>;

// The status formats by status, each with one "%s" place at most.
std::string_view StatusText(TNetStatus status);

// A component of the networking framework: status reports with fixed texts and progress
// ("work") reports in the read and write directions. Every such component holds a usage
// reference on the socket stack from construction to destruction, so the stack exists while
// any component does.
//
// Work brackets (StartWork ... FinishWork) nest per direction; only the outermost raises
// OnWorkBegin and OnWorkEnd, and AddWork counts only inside a bracket. With a WorkRelay set,
// all three calls go to the relay instead (a connection relays its I/O handler's reports).
//
// Thread safety: events are raised on whichever thread does the work; the component itself
// takes no lock.
class TNetComponent : public TNetBaseComponent {
 public:
  explicit TNetComponent(TComponent* owner = nullptr);
  ~TNetComponent() override;

  TNetStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

  // Raises OnStatus with the status's text, its "%s" replaced by the argument (empty text
  // without one). Nothing is formatted when OnStatus is not set.
  void ReportStatus(TNetStatus status);
  void ReportStatus(TNetStatus status, std::string_view argument);

  virtual void StartWork(TWorkMode mode, std::int64_t maximum);
  virtual void AddWork(TWorkMode mode, std::int64_t count);
  virtual void FinishWork(TWorkMode mode);

  TNetComponent* WorkRelay() const noexcept { return work_relay_; }
  void SetWorkRelay(TNetComponent* relay) noexcept { work_relay_ = relay; }

  std::int64_t WorkCount(TWorkMode mode) const noexcept { return Record(mode).count; }
  std::int64_t WorkMaximum(TWorkMode mode) const noexcept { return Record(mode).maximum; }
  std::int32_t WorkLevel(TWorkMode mode) const noexcept { return Record(mode).level; }

 private:
  struct WorkRecord {
    std::int64_t count = 0;
    std::int64_t maximum = 0;
    std::int32_t level = 0;
  };
  WorkRecord& Record(TWorkMode mode) noexcept { return work_[static_cast<std::size_t>(mode)]; }
  const WorkRecord& Record(TWorkMode mode) const noexcept {
    return work_[static_cast<std::size_t>(mode)];
  }

  std::array<WorkRecord, 2> work_{};
  TNetComponent* work_relay_ = nullptr;
};

}  // namespace quenstral
