// The wake event: one event shared by the service and its child processes
// (they inherit the descriptor). Setting it cuts the main loop's sleep short.
#pragma once

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::utils {

class WakeEvent {
 public:
  WakeEvent();                     // a new, clear event
  explicit WakeEvent(int fd);      // an inherited one (takes ownership)
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void set();
  void clear();
  bool is_set() const;
  // Waits at most the given time; true when the event is (or becomes) set.
  // The event stays set.
  bool wait(Seconds timeout) const;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace zavro_agent::utils
