// The binding of one platform facility that this process uses: installed
// once by the program of that platform (or by a test with its stand-in),
// read by the code that needs the facility. Nothing installed means the
// facility is not available in this program.
#pragma once

#include <memory>
#include <utility>

#include "zavro_agent/utils/thread_annotations.h"

namespace zavro_agent::platform {

template <class Facility>
class PlatformBinding {
 public:
  std::shared_ptr<Facility> get() const {
    utils::MutexLock lock(mutex_);
    return facility_;
  }
  // Installs the binding (nullptr removes it) and returns the one before.
  std::shared_ptr<Facility> set(std::shared_ptr<Facility> facility) {
    utils::MutexLock lock(mutex_);
    std::swap(facility_, facility);
    return facility;
  }

 private:
  mutable utils::Mutex mutex_;
  std::shared_ptr<Facility> facility_ GUARDED_BY(mutex_);
};

// Installs a binding for one scope and puts the earlier one back at its end.
template <class Facility>
class ScopedBinding {
 public:
  ScopedBinding(PlatformBinding<Facility>& binding, std::shared_ptr<Facility> facility)
      : binding_(binding), previous_(binding.set(std::move(facility))) {}
  ~ScopedBinding() { binding_.set(std::move(previous_)); }
  ScopedBinding(const ScopedBinding&) = delete;
  ScopedBinding& operator=(const ScopedBinding&) = delete;

 private:
  PlatformBinding<Facility>& binding_;
  std::shared_ptr<Facility> previous_;
};

}  // namespace zavro_agent::platform
