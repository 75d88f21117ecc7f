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
  // Wall-clock time: for what goes on the wire and into files (local-time
  // conversions start from here). Never for measuring a wait or a time limit.
  virtual std::chrono::system_clock::time_point now();
  // Monotonic time: every time limit, deadline and elapsed time is measured
  // on it, so a stepped system clock can neither stretch nor cut a wait.
  virtual std::chrono::steady_clock::time_point steady_now();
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
