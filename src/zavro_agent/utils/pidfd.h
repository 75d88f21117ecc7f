// Processes held by a pidfd: a signal sent through one never reaches another
// process that later got the same id, and the end of the process can be
// waited for like any readable descriptor, through the injectable clock.
#pragma once

#include <sys/types.h>

#include <optional>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::utils::pidfd {

// A pidfd (close-on-exec) for the process, or an empty one with errno set
// (ESRCH: no such process).
UniqueFd open(pid_t pid);

// Sends the signal to the process held by the pidfd. Returns 0, or the errno
// (ESRCH: the process has been reaped).
int send_signal(int pidfd, int signal);
// SIGKILL through the pidfd; returns as send_signal.
int kill(int pidfd);

// True once the process has ended (reaped or not); does not wait.
bool has_exited(int pidfd);
// Waits through utils::clock().wait_readable at most timeout for the
// process to end; true once it has.
bool wait_exited(int pidfd, Seconds timeout);

// How a process ended.
struct Exit {
  bool signalled = false;  // ended by a signal
  int value = 0;           // the exit status, or the signal number
  // The exit status, or minus the signal number.
  int code() const { return signalled ? -value : value; }
};
// Reaps the process held by the pidfd (it must be a child of this process).
// Blocking waits for its end; otherwise nothing while it still runs. Nothing
// as well when it cannot be reaped (for instance because it already was).
std::optional<Exit> reap(int pidfd, bool block);

}  // namespace zavro_agent::utils::pidfd
