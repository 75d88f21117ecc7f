// The one loop that waits with poll() for descriptors up to a deadline.
#pragma once

#include <poll.h>

#include <chrono>
#include <span>

namespace zavro_agent::utils {

using SteadyTime = std::chrono::steady_clock::time_point;
// Where a deadline's time is read (the installed clock, or the real one).
using SteadyNow = SteadyTime (*)();

// Waits with poll() until one of the descriptors is ready or the deadline
// passes (SteadyTime::max(): no deadline). The time left is read from now and
// rounded up to whole milliseconds; an interrupted poll resumes with the time
// left read again. A poll that waited the whole time left and saw nothing
// ends the wait, so a test clock that stands still cannot make it endless.
// One poll is always made, without waiting once the deadline has passed, so
// a ready descriptor is still seen. A caller that must stop at the deadline
// even while descriptors stay ready checks the deadline itself first.
// Returns poll()'s count of ready descriptors (revents set), 0 when none was
// ready by the deadline, -1 with errno when poll() failed.
int poll_until(std::span<pollfd> fds, SteadyTime deadline, SteadyNow now);
// The same on the steady time of utils::clock().
int poll_until(std::span<pollfd> fds, SteadyTime deadline);

}  // namespace zavro_agent::utils
