// The logon-event process (Windows): a background child of the service
// (background_child.h) that runs the logon-event listener (logon_events.h).
// The service's server configuration (as JSON text) and its current bearer
// token travel in the sealed start arguments, never in argv, the environment
// or a log line.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zavro_agent/background_processes/background_child.h"

namespace zavro_agent::background_processes {

namespace fs = std::filesystem;

class LogonEventProcess {
 public:
  // Starts the logon-event process in the agent root. server_config_json is
  // the JSON text of the ServerConfig ("null" when the service has none).
  // Throws std::system_error.
  static std::unique_ptr<BackgroundChild> spawn(const fs::path& agent_root, const std::string& server_config_json,
                                                const std::optional<std::string>& bearer_token);
};

// The marker that starts the program as the logon-event process:
//   <program> --zavro-logon-event-child <args fd> <parent pid>
// It is not a documented option.
inline constexpr const char* LOGON_EVENT_CHILD_MARKER = "--zavro-logon-event-child";

// Recognises the internal command line (an inherited sealed memory file
// behind the number).
std::optional<BackgroundChildCommandLine> parse_logon_event_child_command_line(int argc, char** argv);

// The logon-event process: runs logon_event_listener_subprocess (which logs
// as "subprocess_event_listener") and ends with status 0 when it returns;
// 99 when the connection file is rejected, 1 on an unexpected error.
[[noreturn]] void run_logon_event_child(const BackgroundChildCommandLine& command_line);

}  // namespace zavro_agent::background_processes
