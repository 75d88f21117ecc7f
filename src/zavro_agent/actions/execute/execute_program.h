// One program started by the execution engine: started with posix_spawn in
// the work directory with an explicit environment, its signal mask and
// dispositions reset, in a process group (or session) of its own, with no
// descriptor of the agent but the pipes it is given. The program is held by
// a pidfd, so waiting needs no polling and a kill can never reach another
// process that later got the same id.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::actions::execute_program {

namespace fs = std::filesystem;

struct SpawnRequest {
  std::vector<std::string> argv;         // argv[0]: the program's path, used as it stands (no PATH search)
  std::vector<std::string> environment;  // "NAME=value", the program's whole environment
  fs::path work_directory;               // the program's working directory
  bool capture_stdout = false;           // else inherited
  bool capture_stderr = false;           // else inherited
  bool stdin_pipe = false;               // else inherited
  bool new_session = false;              // else a new process group
};

class Program {
 public:
  // Starts the program. Throws std::system_error whose what() describes the
  // start error, e.g. "Permission denied: '/work/dir'".
  static std::shared_ptr<Program> spawn(const SpawnRequest& request);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // The read ends of the captured streams (empty when not captured); the caller takes them over.
  utils::UniqueFd take_stdout() { return std::move(stdout_); }
  utils::UniqueFd take_stderr() { return std::move(stderr_); }

  bool has_stdin() const { return has_stdin_; }
  // Writes the text to the program's input, waiting at most bound for room
  // in the pipe. A program that does not read, or that closed its input,
  // neither blocks the caller nor ends the agent. Returns the error text,
  // empty on success.
  std::string write_stdin(std::string_view text, utils::Seconds bound);

  bool has_exited() const;
  // Waits through the clock at most limit for the end; true when it ended.
  bool wait(utils::Seconds limit) const;
  // Collects the ended program: its exit status, minus the signal number when
  // a signal ended it; nothing when it did not end within bound. Only the
  // engine's thread calls this; a second call returns the first result.
  std::optional<int> reap(utils::Seconds bound);
  // SIGKILL through the pidfd. Returns 0, or the errno (ESRCH: already collected).
  int kill() const;

 private:
  Program() = default;

  pid_t pid_ = -1;
  utils::UniqueFd pidfd_;
  utils::UniqueFd stdout_;
  utils::UniqueFd stderr_;
  bool has_stdin_ = false;
  std::mutex stdin_mutex_;
  utils::UniqueFd stdin_;
  std::optional<int> exit_status_;
};

}  // namespace zavro_agent::actions::execute_program
