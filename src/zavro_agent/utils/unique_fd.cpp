#include "zavro_agent/utils/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zavro_agent::utils {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress: never loop on it
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace zavro_agent::utils
