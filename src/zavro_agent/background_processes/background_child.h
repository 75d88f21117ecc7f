// A background child of the service: a fresh image of the agent's own
// program (started as the action child is, with an internal mode argument)
// that lives beside the main loop. Its start arguments travel in a sealed
// memory file, never in argv or the environment. It ends with the service: it
// asks the kernel for SIGKILL when its parent goes, and the service's handle
// kills it when the handle goes.
//
// Command line of such a child (not a documented option):
//   <program> <marker> <args fd> [<inherited fd> ...] <parent pid>
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::background_processes {

namespace fs = std::filesystem;

// A background child process as the main loop sees it.
class BackgroundProcess {
 public:
  virtual ~BackgroundProcess() = default;
  // True until the process has ended (reaps it when it has).
  virtual bool is_alive() = 0;
  virtual pid_t pid() const = 0;
};

// What a background child is started with.
struct BackgroundChildStart {
  const char* marker = nullptr;       // the internal argument that selects the child's mode
  const char* description = nullptr;  // how log lines and errors name it ("the wake-up process")
  const char* args_name = nullptr;    // the name of the sealed memory file
  std::string args;                   // the start arguments (JSON text)
  std::vector<int> inherited;         // further descriptors the child keeps, in argv order
};

class BackgroundChild : public BackgroundProcess {
 public:
  // Starts the program (ActionChild::program(): the running program unless a
  // test names the agent's) in the agent root. Throws std::system_error.
  static std::unique_ptr<BackgroundChild> spawn(const fs::path& agent_root, const BackgroundChildStart& start);
  ~BackgroundChild() override;  // kills and reaps a process still running
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  bool is_alive() override;
  pid_t pid() const override { return pid_; }
  // Kills the process (does not wait).
  void kill();
  // The exit status, or minus the signal number, once is_alive has seen the end.
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  BackgroundChild(std::string description, pid_t pid, utils::UniqueFd pidfd)
      : description_(std::move(description)), pid_(pid), pidfd_(std::move(pidfd)) {}
  std::string description_;
  pid_t pid_;
  utils::UniqueFd pidfd_;
  std::optional<int> exit_code_;
};

// ---- in the child ----

struct BackgroundChildCommandLine {
  int args_fd = -1;
  std::vector<int> inherited;  // open descriptors, as many as asked for
  pid_t parent = -1;
};

// Recognises the command line of the child with this marker and this number
// of inherited descriptors (a sealed memory file behind the first number,
// open descriptors behind the others).
std::optional<BackgroundChildCommandLine> parse_background_child_command_line(int argc, char** argv,
                                                                              const char* marker,
                                                                              size_t inherited_count);

// The child's first steps: closes every descriptor it was not given, ignores
// SIGPIPE, keeps one heap arena, and asks to be killed when the service goes
// (ending at once when the service is already gone). Returns the start
// arguments and closes their memory file. Throws std::system_error when they
// cannot be read.
std::string enter_background_child(const BackgroundChildCommandLine& command_line);

// Flushes standard output and the log files, then ends the process.
[[noreturn]] void end_background_child(int status);

}  // namespace zavro_agent::background_processes
