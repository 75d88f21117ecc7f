#include "zavro_agent/utils/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/poll_until.h"
#include "zavro_agent/utils/process_spawn.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::utils::process_runner {

namespace {

CapturedRun run_program(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout,
                        const std::vector<std::string>* environment) {
  CapturedRun run;
  if (argv.empty()) {
    run.err = "no program given";
    return run;
  }
  Pipe out = make_pipe();
  Pipe err = out.read_end ? make_pipe() : Pipe{};
  if (!out.read_end || !err.read_end) {
    run.err = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  process_spawn::SpawnSetup setup;
  setup.input_from_null().dup2(out.write_end.get(), 1).dup2(err.write_end.get(), 2).close_from(3);
  pid_t pid = -1;
  const int rc = setup.spawn_searching_path(pid, argv[0], argv, environment);
  out.write_end.reset();
  err.write_end.reset();
  if (rc != 0) {
    run.err = argv[0] + ": " + std::strerror(rc);
    return run;
  }
  run.started = true;

  const auto deadline = timeout ? clock().steady_now() + *timeout : std::chrono::steady_clock::time_point::max();
  pollfd fds[2] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    // Checked before each wait: output that never pauses must not outrun the time-out.
    int n = clock().steady_now() >= deadline ? 0 : poll_until(fds, deadline);
    if (n == 0) {  // the whole time left passed without the program ending
      run.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run;
}

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout) {
  return run_program(argv, timeout, nullptr);
}

CapturedRun run_captured_in_environment(const std::vector<std::string>& argv,
                                        std::optional<std::chrono::milliseconds> timeout,
                                        const std::vector<std::string>& environment) {
  return run_program(argv, timeout, &environment);
}

}  // namespace zavro_agent::utils::process_runner
