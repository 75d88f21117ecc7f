// A value that several threads read and replace: every access takes the lock
// and works on a copy.
#pragma once

#include <mutex>
#include <utility>

namespace zavro_agent::zavro_service {

template <class T>
class LockedValue {
 public:
  LockedValue() = default;
  LockedValue(T value) : value_(std::move(value)) {}  // NOLINT: implicit like the value itself
  LockedValue(const LockedValue&) = delete;
  LockedValue& operator=(const LockedValue&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  LockedValue& operator=(T value) {
    set(std::move(value));
    return *this;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace zavro_agent::zavro_service
