#include "zavro_agent/utils/poll_until.h"

#include <algorithm>
#include <cerrno>

#include "zavro_agent/utils/clock.h"

namespace zavro_agent::utils {

namespace {
// poll() takes an int of milliseconds; longer waits go round again.
constexpr long long MAX_POLL_MS = 1LL << 30;

SteadyTime installed_steady_now() { return clock().steady_now(); }
}  // namespace

int poll_until(std::span<pollfd> fds, SteadyTime deadline, SteadyNow now) {
  using namespace std::chrono;
  for (;;) {
    int wait_ms = -1;
    bool capped = false;
    if (deadline != SteadyTime::max()) {
      const long long left = std::max<long long>(ceil<milliseconds>(deadline - now()).count(), 0);
      capped = left > MAX_POLL_MS;
      wait_ms = static_cast<int>(std::min(left, MAX_POLL_MS));
    }
    const int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);
    if (rc > 0) return rc;
    if (rc < 0) {
      if (errno != EINTR) return -1;
      continue;
    }
    // Nothing ready: the whole time left has gone by, unless the wait was capped.
    if (!capped) return 0;
  }
}

int poll_until(std::span<pollfd> fds, SteadyTime deadline) { return poll_until(fds, deadline, installed_steady_now); }

}  // namespace zavro_agent::utils
