// A value that several threads read and replace: every access takes the lock
// and works on a copy.
#pragma once

#include <utility>

#include "zavro_agent/utils/thread_annotations.h"

namespace zavro_agent::zavro_service {

template <class T>
class LockedValue {
 public:
  LockedValue() = default;
  LockedValue(T value) : value_(std::move(value)) {}  // NOLINT: implicit like the value itself
  LockedValue(const LockedValue&) = delete;
  LockedValue& operator=(const LockedValue&) = delete;

  T get() const EXCLUDES(mutex_) {
    utils::MutexLock lock(mutex_);
    return value_;
  }
  void set(T value) EXCLUDES(mutex_) {
    utils::MutexLock lock(mutex_);
    value_ = std::move(value);
  }
  LockedValue& operator=(T value) EXCLUDES(mutex_) {
    set(std::move(value));
    return *this;
  }

 private:
  mutable utils::Mutex mutex_;
  T value_ GUARDED_BY(mutex_){};
};

}  // namespace zavro_agent::zavro_service
