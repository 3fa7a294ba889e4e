/*
 * Turns status codes into texts for OnStatus and keeps a nesting level, a maximum and a running
 * count for each work direction. StartWork opens a bracket, AddWork adds to its count and
 * FinishWork closes it. A relay, when set, gets these calls and the local records stay untouched,
 * so changing it inside an open bracket would leave a level unbalanced.
 */
#include "core/connection/NetComponent.h"

#include <algorithm>
#include <limits>

#include "system/NetStack.h"

namespace quenstral {

namespace {

// 3000000000 becomes 2147483647, where a plain cast would give a negative number.
std::int32_t Clamp32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string_view StatusText(TNetStatus status) {
  switch (status) {
    case hsResolving:
      return "Resolving hostname %s.";
    case hsConnecting:
      return "Connecting to %s.";
    case hsConnected:
      return "Connected.";
    case hsDisconnecting:
      return "Disconnecting.";
    case hsDisconnected:
      return "Disconnected.";
    case hsStatusText:
    case ftpTransfer:
    case ftpReady:
    case ftpAborted:
      return "%s";
  }
  return "%s";
}

TNetComponent::TNetComponent(TComponent* owner) : TNetBaseComponent(owner) { AcquireStack(); }

TNetComponent::~TNetComponent() { ReleaseStack(); }

void TNetComponent::ReportStatus(TNetStatus status) { ReportStatus(status, {}); }

void TNetComponent::ReportStatus(TNetStatus status, std::string_view argument) {
  if (!OnStatus) return;
  std::string text(StatusText(status));
  // Formats that take no argument simply drop it.
  if (const auto place = text.find("%s"); place != std::string::npos) {
    text.replace(place, 2, argument);
  }
  OnStatus(this, status, text);
}

void TNetComponent::StartWork(TWorkMode mode, std::int64_t maximum) {
  if (work_relay_) {
    work_relay_->StartWork(mode, maximum);
    return;
  }
  WorkRecord& record = Record(mode);
  // A nested StartWork only raises the level: its maximum is ignored and the count goes on.
  if (++record.level == 1) {
    record.maximum = maximum;
    record.count = 0;
    if (OnWorkBegin) OnWorkBegin(this, mode, Clamp32(maximum));
  }
}

void TNetComponent::AddWork(TWorkMode mode, std::int64_t count) {
  if (work_relay_) {
    work_relay_->AddWork(mode, count);
    return;
  }
  WorkRecord& record = Record(mode);
  if (record.level > 0) {
    record.count += count;
    // The handler gets the bracket's running total, not the increment; only the reported value is
    // clamped, the record stays 64-bit.
    if (OnWork) OnWork(this, mode, Clamp32(record.count));
  }
}

void TNetComponent::FinishWork(TWorkMode mode) {
  if (work_relay_) {
    work_relay_->FinishWork(mode);
    return;
  }
  WorkRecord& record = Record(mode);
  // Tested before the level drops, so the handler still sees level 1 and the final count.
  if (record.level == 1 && OnWorkEnd) OnWorkEnd(this, mode);
  if (record.level > 0) --record.level;  // a stray FinishWork must not disable later brackets
}

}  // namespace quenstral
