#include "zavro_agent/utils/clock.h"

#include <atomic>
#include <thread>

#include "zavro_agent/utils/poll_until.h"

namespace zavro_agent::utils {

std::chrono::system_clock::time_point Clock::now() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point Clock::steady_now() { return std::chrono::steady_clock::now(); }

void Clock::sleep_for(Seconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

bool Clock::wait_readable(int fd, Seconds timeout) {
  using namespace std::chrono;
  pollfd p{fd, POLLIN, 0};
  return poll_until({&p, 1}, steady_clock::now() + duration_cast<steady_clock::duration>(timeout), steady_clock::now) >
         0;
}

namespace {
Clock g_real_clock;
std::atomic<Clock*> g_clock{&g_real_clock};
}  // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

void set_clock(Clock* c) { g_clock.store(c ? c : &g_real_clock, std::memory_order_release); }

}  // namespace zavro_agent::utils
