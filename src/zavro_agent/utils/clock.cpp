#include "zavro_agent/utils/clock.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace zavro_agent::utils {

std::chrono::system_clock::time_point Clock::now() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point Clock::steady_now() { return std::chrono::steady_clock::now(); }

void Clock::sleep_for(Seconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

bool Clock::wait_readable(int fd, Seconds timeout) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(timeout);
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1LL << 30)));
    if (rc > 0) return true;
    if (rc == 0) {
      if (steady_clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return false;
  }
}

namespace {
Clock g_real_clock;
std::atomic<Clock*> g_clock{&g_real_clock};
}  // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

void set_clock(Clock* c) { g_clock.store(c ? c : &g_real_clock, std::memory_order_release); }

}  // namespace zavro_agent::utils
