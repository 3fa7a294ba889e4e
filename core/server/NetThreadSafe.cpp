/*
 * Counter operations that each hold the object's own lock for one read or write; a caller that
 * needs several as one step brackets them with EnterLock and LeaveLock.
 */
#include "core/server/NetThreadSafe.h"

namespace quenstral {

std::int32_t TNetThreadSafeInteger::IncrementValue() {
  std::lock_guard guard(*this);
  return stored_value_++;
}

std::int32_t TNetThreadSafeInteger::DecrementValue() {
  std::lock_guard guard(*this);
  return stored_value_--;
}

std::int32_t TNetThreadSafeInteger::Value() {
  std::lock_guard guard(*this);
  return stored_value_;
}

void TNetThreadSafeInteger::SetValue(std::int32_t value) {
  std::lock_guard guard(*this);
  stored_value_ = value;
}

}  // namespace quenstral
