// The wake-up process: a background child of the service (background_child.h)
// that runs the wake-up channel client. It inherits the service's wake event;
// the legacy device token travels in its sealed start arguments.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zavro_agent/background_processes/background_child.h"
#include "zavro_agent/utils/wake_event.h"

namespace zavro_agent::background_processes {

namespace fs = std::filesystem;

class WakeupProcess {
 public:
  // Starts the wake-up process in the agent root. Throws std::system_error.
  static std::unique_ptr<BackgroundChild> spawn(const fs::path& agent_root, const std::string& token,
                                                const utils::WakeEvent& wake_event);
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
