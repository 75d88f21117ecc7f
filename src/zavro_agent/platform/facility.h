// The slot through which the agent reaches one facility of the operating
// system. The system's own binding is the fallback; tests install a stand-in
// for a scope. A facility this build has no binding for throws
// PlatformUnavailable at its first use.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace zavro_agent::platform {

class PlatformUnavailable : public std::runtime_error {
 public:
  explicit PlatformUnavailable(const std::string& facility)
      : std::runtime_error(facility + " is not available on this system") {}
};

template <class T>
class FacilitySlot {
 public:
  explicit FacilitySlot(T& system) : system_(system) {}
  T& get() const {
    T* installed = installed_.load();
    return installed ? *installed : system_;
  }
  void install(T* stand_in) { installed_.store(stand_in); }

 private:
  T& system_;
  std::atomic<T*> installed_{nullptr};
};

// Installs a stand-in for one scope: ScopedFacility scope(install_registry, fake);
template <class T>
class ScopedFacility {
 public:
  ScopedFacility(void (*install)(T*), std::type_identity_t<T>& stand_in) : install_(install) { install_(&stand_in); }
  ~ScopedFacility() { install_(nullptr); }
  ScopedFacility(const ScopedFacility&) = delete;
  ScopedFacility& operator=(const ScopedFacility&) = delete;

 private:
  void (*install_)(T*);
};

}  // namespace zavro_agent::platform
