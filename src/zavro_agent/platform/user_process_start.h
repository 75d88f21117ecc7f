// Starting a program in the session of another user (Windows). The agent
// runs as a system service; a program that must reach the person at the
// computer (a dialog) or run under a named account is handed to this
// facility with everything the execution engine decided. How it reaches
// the user's session, what it posts meanwhile and how it applies the
// options and the time limit is the binding's business.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zavro_agent/platform/facility.h"
#include "zavro_agent/utils/generic_status_update.h"

namespace zavro_agent::platform {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The user of the interactive console session.
inline constexpr const char* CONSOLE_USER = "***CONSOLE***";
// The time limit when the job data names none.
inline constexpr double USER_START_DEFAULT_MAX_RUNTIME_SECONDS = 28800;

struct UserProcessStart {
  std::string username;                // CONSOLE_USER: whoever uses the console
  std::optional<std::string> options;  // the option words as the server sent them (USER_FULL_CONTROL among them)
  std::vector<std::string> args;       // args[0] the program as the executable search found it
  fs::path agent_root_directory;
  fs::path work_directory;             // the program's working directory
  utils::generic_status_update::StatusPost post;  // the run's status posts; empty: no API client
  json job_data = json::object();
  double max_runtime_sec = USER_START_DEFAULT_MAX_RUNTIME_SECONDS;
};

// (ok, returnCode, msg, error_code) of the run, handed back unchanged by the engine.
struct UserProcessResult {
  bool ok = false;
  std::optional<int> return_code;
  std::optional<std::string> msg;
  std::optional<std::string> error_code;
};

class UserProcessStarter {
 public:
  virtual ~UserProcessStarter() = default;
  // Runs the program in the user's session and waits for it within max_runtime_sec.
  virtual UserProcessResult start_as_user(const UserProcessStart& start) = 0;
};

// Nothing bound: nothing can be started as another user.
Facility<UserProcessStarter>& user_process_starter();

}  // namespace zavro_agent::platform
