// The wake-up process: a fresh image of the agent's own program (started as
// the action child is, with an internal mode argument) that runs the wake-up
// channel client. It inherits the service's wake event; the legacy device
// token travels in a sealed memory file, never in argv or the environment.
// The process ends with the service: it asks the kernel for SIGKILL when its
// parent goes, and the service's handle kills it when the service ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zavro_agent/utils/unique_fd.h"
#include "zavro_agent/utils/wake_event.h"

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

class WakeupProcess : public BackgroundProcess {
 public:
  // Starts the program (ActionChild::program(): the running program unless a
  // test names the agent's) in the agent root. Throws std::system_error.
  static std::unique_ptr<WakeupProcess> spawn(const fs::path& agent_root, const std::string& token,
                                              const utils::WakeEvent& wake_event);
  ~WakeupProcess() override;  // kills and reaps a process still running
  bool is_alive() override;
  pid_t pid() const override { return pid_; }
  // Kills the process (does not wait).
  void kill();

 private:
  WakeupProcess(pid_t pid, utils::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_;
  utils::UniqueFd pidfd_;
  bool reaped_ = false;
};

// The marker that starts the program as the wake-up process:
//   <program> --zavro-wakeup-child <args fd> <wake event fd> <parent pid>
// It is not a documented option.
inline constexpr const char* WAKEUP_CHILD_MARKER = "--zavro-wakeup-child";

struct WakeupChildCommandLine {
  int args_fd = -1;
  int wake_fd = -1;
  pid_t parent = -1;
};

// Recognises the internal command line (with an inherited sealed memory
// file behind the first number and an open descriptor behind the second).
std::optional<WakeupChildCommandLine> parse_wakeup_child_command_line(int argc, char** argv);

// The wake-up process: logs as "subprocess_ws", detaches from a console
// (Windows), and runs the client for ever. Ends with status 99 when the
// connection file is rejected.
[[noreturn]] void run_wakeup_child(const WakeupChildCommandLine& command_line);

}  // namespace zavro_agent::background_processes
