#include "zavro_agent/actions/system/logoff_user.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <vector>

#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::system_actions {

namespace {

bool refuse(GenericStatusUpdate& status, const std::string& line) {
  spdlog::error(line);
  status.append_stdout(line + "\n");
  status.stop_periodic_send();
  return false;
}

}  // namespace

bool process_logoff_user(Api& api, json& action_config, const fs::path& agent_root,
                         const std::string& /*server_host*/) {
  return run_logoff_user(action_config, system_actions_for(api, agent_root));
}

bool run_logoff_user(json& action_config, const SystemActionsEnvironment& env) {
  const json mode_value = action_config.is_object() ? action_config.value("logoff", json("all")) : json("all");
  const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : mode_value.dump();
  const json ids_value = action_config.is_object() ? action_config.value("sessionIds", json::array()) : json::array();
  const std::vector<json> session_ids =
      ids_value.is_array() ? ids_value.get<std::vector<json>>() : std::vector<json>{};
  const int max_wait = positive_seconds_or(action_config, "max_logoff_wait_sec", DEFAULT_MAX_LOGOFF_WAIT_SECONDS);
  const int wait_between =
      positive_seconds_or(action_config, "wait_between_logoff_sec", DEFAULT_WAIT_BETWEEN_LOGOFF_SECONDS);

  GenericStatusUpdate& status = start_status_reporter(action_config, env);
  spdlog::info("Logoff mode: {}, session ids: {}", mode, ids_value.dump());
  status.append_stdout(fmt::format("Starting user logoff with mode: {}\n", mode));

  const std::string system = utils::platform::system_name();
  if (system != "Windows") {
    spdlog::error("User logoff is not supported on {}", system);
    status.append_stdout("User logoff is only supported on Windows\n");
    status.stop_periodic_send();
    return false;
  }
  if (mode == "sessionId" && session_ids.empty()) return refuse(status, "Error: sessionIds parameter is required");
  if (mode != "all" && mode != "remote" && mode != "sessionId")
    return refuse(status, "Error: Invalid logoff mode: " + mode);
  try {
    env.sessions->logoff_users(status, max_wait, wait_between, mode,
                               mode == "sessionId" ? session_ids : std::vector<json>{});
  } catch (const std::exception& e) {
    // No session service: nobody was logged off.
    return refuse(status, std::string("Error: user logoff failed: ") + e.what());
  }
  spdlog::info("User logoff completed");
  status.append_stdout("User logoff completed.\n");
  status.stop_periodic_send();
  return true;
}

}  // namespace zavro_agent::actions::system_actions
