#include "zavro_agent/utils/bench_probe.h"

#ifdef ZAVRO_BENCH_PROBES
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#endif

namespace zavro_agent::utils::bench_probe {

#ifdef ZAVRO_BENCH_PROBES
void mark(const char* name) noexcept {
  const char* file = std::getenv("ZAVRO_BENCH_PROBE_FILE");
  if (!file || !*file) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char line[128];
  const int length = std::snprintf(line, sizeof line, "%s %d %lld\n", name, static_cast<int>(::getpid()),
                                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof line) return;
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write of a short line: lines of several processes never mix.
  [[maybe_unused]] const ssize_t written = ::write(fd, line, static_cast<size_t>(length));
  ::close(fd);
}
#else
void mark(const char*) noexcept {}
#endif

}  // namespace zavro_agent::utils::bench_probe
