// The reboot command of the actor service: restarts the computer after an
// optional delay (on Windows, after logging every user off when asked). The
// shutdown command runs as an execute action that the server's kill flag
// cannot stop, and is repeated up to ten times while the computer stays up.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/execute/execute_engine.h"
#include "zavro_agent/actions/system/terminal_sessions.h"
#include "zavro_agent/utils/generic_status_update.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::system_actions {

namespace fs = std::filesystem;
using Api = utils::zavro_api_service::ZavroApiService;
using utils::generic_status_update::StatusPost;

inline constexpr int REBOOT_ATTEMPTS = 10;
inline constexpr double REBOOT_RETRY_PAUSE_SECONDS = 60;
inline constexpr int DEFAULT_MAX_LOGOFF_WAIT_SECONDS = 900;
inline constexpr int DEFAULT_WAIT_BETWEEN_LOGOFF_SECONDS = 5;
// The longest the execution engine waits for one shutdown command.
inline constexpr int SHUTDOWN_COMMAND_TIME_LIMIT_SECONDS = 300;

// Runs one command (argument list, no shell) as the execute action given
// (identity keys, arg1 the command line, options); status numbers start at
// initial_sequence_number.
using CommandRunner = std::function<execute_engine::ExecutionResult(
    const std::vector<std::string>& argv, const json& execute_action, int initial_sequence_number)>;

// How the reboot and logoff commands reach the system. The defaults
// (system_actions_for) are the agent's own.
struct SystemActionsEnvironment {
  CommandRunner run_command;
  std::shared_ptr<TerminalSessions> sessions;
  StatusPost status_post;  // the status reporter's posts
};

// The agent's own: the execution engine in the current directory with the
// API client's status posts, and this program's terminal-session facility.
SystemActionsEnvironment system_actions_for(Api& api, const fs::path& agent_root);

// The process's status reporter, reset, with the whole action as job data and
// the server's kill flag honoured, sending periodically.
GenericStatusUpdate& start_status_reporter(const json& action_config, const SystemActionsEnvironment& env);

// The shutdown command of a system ("Windows", "Linux", "Darwin"); empty for
// a system that has none. On Windows the program is System32\shutdown.exe
// under SystemRoot (of the environment of started programs); empty when
// SystemRoot is not set.
std::vector<std::string> shutdown_command(const std::string& system_name);

// The delay of arg1 in whole seconds: absent, null or an empty text give 0, a
// negative number is taken as 0; anything that is not a whole number (a
// fraction, a word, a truth value, a number too large) gives nothing.
std::optional<long long> reboot_delay_seconds(const json& arg1);

// The value of key when it is a positive whole number (text or number), else fallback.
int positive_seconds_or(const json& action_config, const char* key, int fallback);

// The handler of the dispatch table: false when the computer did not go
// down; does not return once it does. The server host is not used.
bool process_reboot(Api& api, json& action_config, const fs::path& agent_root, const std::string& server_host);
// The same with the system given.
bool run_reboot(json& action_config, const SystemActionsEnvironment& env);

}  // namespace zavro_agent::actions::system_actions
