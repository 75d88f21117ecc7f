// The one place where the agent reads the time and waits. Every pause of the
// agent (the 5, 10, 60 and 600 second waits) goes through clock(), so tests can
// install a clock that records the pauses and returns at once.
#pragma once

#include <chrono>

namespace zavro_agent::utils {

using Seconds = std::chrono::duration<double>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (local-time conversions start from here).
  virtual std::chrono::system_clock::time_point now();
  // Sleeps for the given time.
  virtual void sleep_for(Seconds duration);
  // Waits until the descriptor is readable or the time is up; true when readable.
  virtual bool wait_readable(int fd, Seconds timeout);
};

// The clock in force for the whole process.
Clock& clock();
// Installs another clock (nullptr restores the real one). The caller keeps ownership.
void set_clock(Clock* clock);

}  // namespace zavro_agent::utils
