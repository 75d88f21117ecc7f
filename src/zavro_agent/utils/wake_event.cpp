#include "zavro_agent/utils/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zavro_agent::utils {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeEvent::WakeEvent(int fd) : fd_(fd) {}

void WakeEvent::set() {
  const uint64_t one = 1;
  // A full counter (never reached in practice) still reads as set.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeEvent::clear() {
  uint64_t value = 0;
  while (::read(fd_.get(), &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool WakeEvent::is_set() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool WakeEvent::wait(Seconds timeout) const { return clock().wait_readable(fd_.get(), timeout); }

}  // namespace zavro_agent::utils
