#include "zavro_agent/utils/pidfd.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zavro_agent::utils::pidfd {

// Through syscall(): the C library declares the pidfd calls without C linkage for C++.
UniqueFd open(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

int send_signal(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 0 : errno;
}

int kill(int pidfd) { return send_signal(pidfd, SIGKILL); }

bool has_exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

bool wait_exited(int pidfd, Seconds timeout) { return clock().wait_readable(pidfd, timeout); }

std::optional<Exit> reap(int pidfd, bool block) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG)) !=
         0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  return Exit{info.si_code != CLD_EXITED, info.si_status};
}

}  // namespace zavro_agent::utils::pidfd
