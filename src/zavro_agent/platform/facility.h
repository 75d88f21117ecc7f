// The binding of one facility of the operating system that this process
// uses: the system's own (bound in platform/system_facilities.cpp, or
// installed once by the program of that platform) or, for a scope, a test's
// stand-in. Readers take a shared reference, so a binding replaced while a
// call is under way stays alive until that call ends. A facility with
// nothing bound throws PlatformUnavailable when it is asked for.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "zavro_agent/utils/thread_annotations.h"

namespace zavro_agent::platform {

class PlatformUnavailable : public std::runtime_error {
 public:
  explicit PlatformUnavailable(const std::string& facility)
      : std::runtime_error(facility + " is not available on this system") {}
};

template <class T>
class Facility {
 public:
  // name: how the error names the facility ("the registry").
  explicit Facility(std::string name, std::shared_ptr<T> system = nullptr)
      : name_(std::move(name)), bound_(std::move(system)) {}
  Facility(const Facility&) = delete;
  Facility& operator=(const Facility&) = delete;

  // The bound facility; throws PlatformUnavailable when nothing is bound.
  std::shared_ptr<T> require() const {
    std::shared_ptr<T> bound = find();
    if (!bound) throw PlatformUnavailable(name_);
    return bound;
  }
  // The bound facility, or nothing (for a caller that does without it).
  std::shared_ptr<T> find() const {
    utils::MutexLock lock(mutex_);
    return bound_;
  }
  // Binds this one (nullptr: none) and returns the one bound before.
  std::shared_ptr<T> install(std::shared_ptr<T> binding) {
    utils::MutexLock lock(mutex_);
    std::swap(bound_, binding);
    return binding;
  }
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  mutable utils::Mutex mutex_;
  std::shared_ptr<T> bound_ GUARDED_BY(mutex_);
};

// Binds a stand-in (nullptr: none) for one scope and puts the earlier
// binding back at its end: ScopedFacility scope(platform::registry(), fake);
template <class T>
class ScopedFacility {
 public:
  ScopedFacility(Facility<T>& facility, std::shared_ptr<T> stand_in)
      : facility_(facility), previous_(facility.install(std::move(stand_in))) {}
  // Deduces T from the facility for a stand-in of a derived type.
  template <class Derived>
  ScopedFacility(Facility<T>& facility, std::shared_ptr<Derived> stand_in)
      : ScopedFacility(facility, std::shared_ptr<T>(std::move(stand_in))) {}
  ~ScopedFacility() { facility_.install(std::move(previous_)); }
  ScopedFacility(const ScopedFacility&) = delete;
  ScopedFacility& operator=(const ScopedFacility&) = delete;

 private:
  Facility<T>& facility_;
  std::shared_ptr<T> previous_;
};

template <class T>
ScopedFacility(Facility<T>&, std::nullptr_t) -> ScopedFacility<T>;

}  // namespace zavro_agent::platform
