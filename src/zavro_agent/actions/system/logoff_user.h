// The logoff_user command of the actor service: logs users off their
// sessions on Windows (every user, the remote sessions, or listed sessions).
// Elsewhere it is refused.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/system/reboot.h"

namespace zavro_agent::actions::system_actions {

// The handler of the dispatch table: true when the logoff facility was
// called, false on refusal. The server host is not used.
bool process_logoff_user(Api& api, json& action_config, const fs::path& agent_root, const std::string& server_host);
// The same with the system given.
bool run_logoff_user(json& action_config, const SystemActionsEnvironment& env);

}  // namespace zavro_agent::actions::system_actions
