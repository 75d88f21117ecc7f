// The dispatcher of action_processor: actor table, the service command table
// with its feature gates, and the recording of each handler result shape.
#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <type_traits>

#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/actions/action_handlers.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/constants/actor_constants.h"
#include "zavro_agent/constants/command_constants.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/constants/feature_constants.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::action_processor {

namespace {

namespace actors = constants::actor_constants;
namespace cmd = constants::command_constants;
namespace errors = constants::error_codes;
namespace features = constants::feature_constants;
namespace rc = constants::action_constants;
using utils::action_utils::update_action_config_return_code;

// A handler's effect on the dispatch: its success, or nothing when no
// handler took the action (nothing recorded, the dispatch returns true).
using Outcome = std::optional<bool>;

bool feature_enabled(const fs::path& agent_root, const char* feature) {
  return utils::agent_utils::has_feature_enabled(agent_root, feature);
}


// Everything a handler of one action can be given.
struct Call {
  Api& api;
  json& action;
  const fs::path& agent_root;
  const ActionHandlers& handlers;
  fs::path work_directory{};  // the service dispatcher's only

  std::string server_host() const { return api.get_server_host(); }
  bool execute_enabled() const { return feature_enabled(agent_root, features::FEATURE_EXECUTE); }
};

// Runs a handler slot; nothing when this build has no such handler.
template <class Result, class... Extra>
std::optional<Result> run(Call& c, const Handler<Result, Extra...>& handler, const char* name,
                          std::type_identity_t<Extra>... extra) {
  if (!handler) {
    spdlog::warn("{} is not available in this agent", name);
    return std::nullopt;
  }
  return handler(c.api, c.action, c.agent_root, extra...);
}

// ---- recording, one way per result shape ----

Outcome recorded(json& action, const std::optional<FiveValues>& r) {
  if (!r) return std::nullopt;
  update_action_config_return_code(action, r->ok, r->return_code, message_json(r->msg), r->data, r->error_code);
  return r->ok;
}

Outcome recorded(json& action, const std::optional<SuccessMessageData>& r) {
  if (!r) return std::nullopt;
  update_action_config_return_code(action, r->ok, nullptr, message_json(r->msg), r->data);
  return r->ok;
}

Outcome recorded(json& action, const std::optional<SuccessMessageError>& r) {
  if (!r) return std::nullopt;
  update_action_config_return_code(action, r->ok, nullptr, message_json(r->msg), nullptr, r->error_code);
  return r->ok;
}

Outcome recorded(json& action, const std::optional<SuccessMessage>& r) {
  if (!r) return std::nullopt;
  update_action_config_return_code(action, r->ok, nullptr, message_json(r->msg));
  return r->ok;
}

// "Success only" rows whose handler does not write the result keys itself.
Outcome success_recorded(json& action, const Outcome& ok) {
  if (ok) update_action_config_return_code(action, *ok);
  return ok;
}

// A refusal the dispatcher records itself (no handler runs); the dispatch goes on as true.
bool refused(json& action, int return_code, const std::string& msg, const char* error_word) {
  update_action_config_return_code(action, false, return_code, msg, nullptr, error_word);
  return true;
}

bool feature_not_enabled(json& action, const char* feature) {
  spdlog::error("Feature {} not enabled", feature);
  return refused(action, rc::RETURN_CODE_FEATURE_NOT_ENABLED, "Feature not enabled", errors::FEATURE_NOT_ENABLED);
}

// ---- the service command table ----

enum class Gate { kNone, kExecuteCommands, kReboot };

struct ServiceRow {
  const char* command;
  Gate gate;
  Outcome (*dispatch)(Call&);
};

Outcome update_agent(Call& c) {
  const std::string system = utils::platform::system_name();
  if (system == "Windows") return run(c, c.handlers.process_windows_service_update, "process_windows_service_update");
  if (system.starts_with("Darwin"))
    return run(c, c.handlers.process_mac_os_service_update, "process_mac_os_service_update");
  return refused(c.action, rc::RETURN_CODE_NOT_IMPLEMENTED,
                 "ZAVRO agent update not implemented or not allowed on " + system, errors::ACTION_NOT_IMPLEMENTED);
}

// In the order in which they are tested; the first row whose command matches
// and whose gate holds is taken.
const ServiceRow SERVICE_ROWS[] = {
    {cmd::EXECUTE, Gate::kNone,
     [](Call& c) {
       return c.execute_enabled()
                  ? recorded(c.action, run(c, c.handlers.process_execute, "process_execute"))
                  : recorded(c.action, run(c, c.handlers.process_execute_limited, "process_execute_limited"));
     }},
    {cmd::EXECUTE_SCRIPT, Gate::kExecuteCommands,
     [](Call& c) { return recorded(c.action, run(c, c.handlers.process_execute_script, "process_execute_script")); }},
    {cmd::DOWNLOAD, Gate::kExecuteCommands,
     [](Call& c) { return run(c, c.handlers.process_download_legacy, "process_download (legacy)", c.server_host()); }},
    {cmd::DOWNLOAD2, Gate::kExecuteCommands,
     [](Call& c) { return recorded(c.action, run(c, c.handlers.process_download, "process_download")); }},
    {cmd::DOWNLOAD_TEXTFILE_FROM_ZAVRO, Gate::kExecuteCommands,
     [](Call& c) {
       return recorded(c.action, run(c, c.handlers.download_text_file_from_zavro, "download_text_file_from_zavro",
                                     c.server_host()));
     }},
    {cmd::UNZIP, Gate::kExecuteCommands,
     [](Call& c) { return recorded(c.action, run(c, c.handlers.process_unzip, "process_unzip")); }},
    {cmd::ZIP, Gate::kNone,
     [](Call& c) { return recorded(c.action, run(c, c.handlers.process_zip, "process_zip", !c.execute_enabled())); }},
    {cmd::GZIP, Gate::kNone,
     [](Call& c) { return recorded(c.action, run(c, c.handlers.process_gzip, "process_gzip", !c.execute_enabled())); }},
    {cmd::GUNZIP, Gate::kNone,
     [](Call& c) {
       return recorded(c.action, run(c, c.handlers.process_gunzip, "process_gunzip", !c.execute_enabled()));
     }},
    {cmd::WAIT_FOR_PROCESS_TO_START, Gate::kExecuteCommands,
     [](Call& c) {
       return recorded(c.action, run(c, c.handlers.wait_for_process_to_start, "wait_for_process_to_start"));
     }},
    {cmd::WAIT_FOR_PROCESS_TO_FINISH, Gate::kExecuteCommands,
     [](Call& c) {
       return recorded(c.action, run(c, c.handlers.wait_for_process_to_finish, "wait_for_process_to_finish"));
     }},
    {cmd::WAIT_FOR_FILE_TO_EXIST, Gate::kExecuteCommands,
     [](Call& c) { return recorded(c.action, run(c, c.handlers.wait_for_file_to_exists, "wait_for_file_to_exists")); }},
    {cmd::WAIT_AS_LONG_AS_FILE_EXISTS, Gate::kExecuteCommands,
     [](Call& c) {
       return recorded(c.action, run(c, c.handlers.wait_as_long_as_file_exists, "wait_as_long_as_file_exists"));
     }},
    {cmd::WAIT_FOR_WEBHOOK_CALL, Gate::kExecuteCommands,
     [](Call& c) { return recorded(c.action, run(c, c.handlers.wait_for_webhook_call, "wait_for_webhook_call")); }},
    {cmd::STOP_PROCESS, Gate::kExecuteCommands,
     [](Call& c) { return recorded(c.action, run(c, c.handlers.stop_process, "stop_process")); }},
    {cmd::GET_FILE_INFO, Gate::kExecuteCommands,
     [](Call& c) { return recorded(c.action, run(c, c.handlers.get_file_info, "get_file_info")); }},
    {cmd::UPLOAD, Gate::kNone, [](Call& c) { return run(c, c.handlers.process_upload, "process_upload"); }},
    {cmd::FULL_INVENTORY, Gate::kNone,
     [](Call& c) { return run(c, c.handlers.process_fullInventory, "process_fullInventory"); }},
    {cmd::FAST_INVENTORY, Gate::kNone,
     [](Call& c) { return run(c, c.handlers.process_fastInventory, "process_fastInventory"); }},
    {cmd::READ_BITLOCKER, Gate::kExecuteCommands,
     [](Call& c) { return run(c, c.handlers.process_read_bitlocker, "process_read_bitlocker"); }},
    {cmd::REBOOT, Gate::kReboot,
     [](Call& c) {
       return success_recorded(c.action, run(c, c.handlers.process_reboot, "process_reboot", c.server_host()));
     }},
    {cmd::CLEANUP, Gate::kExecuteCommands,
     [](Call& c) {
       return recorded(c.action,
                       run(c, c.handlers.process_cleanup, "process_cleanup", c.server_host(), c.work_directory));
     }},
    {cmd::UPDATE, Gate::kExecuteCommands, update_agent},
    {cmd::UPLOAD_AGENT_LOG, Gate::kExecuteCommands,
     [](Call& c) {
       return success_recorded(c.action, run(c, c.handlers.process_service_uploadBriskornServiceLog,
                                             "process_service_uploadBriskornServiceLog", c.server_host()));
     }},
    {cmd::CHANGE_CERT_STORE, Gate::kNone,
     [](Call& c) {
       return recorded(c.action, run(c, c.handlers.process_change_cert_store, "process_change_cert_store"));
     }},
    {cmd::SAVE_STATE, Gate::kNone,
     [](Call& c) { return recorded(c.action, run(c, c.handlers.process_save_state, "process_save_state")); }},
    {cmd::CHECK_STATE, Gate::kNone,
     [](Call& c) { return recorded(c.action, run(c, c.handlers.process_check_state, "process_check_state")); }},
    {cmd::LOGOFF_USER, Gate::kReboot,
     [](Call& c) {
       return success_recorded(c.action,
                               run(c, c.handlers.process_logoff_user, "process_logoff_user", c.server_host()));
     }},
};

bool gate_holds(Gate gate, const fs::path& agent_root) {
  switch (gate) {
    case Gate::kNone:
      return true;
    case Gate::kExecuteCommands:
      return feature_enabled(agent_root, features::FEATURE_EXECUTE);
    case Gate::kReboot:
      return feature_enabled(agent_root, features::FEATURE_REBOOT);
  }
  return false;
}

}  // namespace

ActionHandlers& action_handlers() {
  static ActionHandlers handlers = built_in_action_handlers();
  return handlers;
}

bool process_action(json& action_config, const fs::path& agent_root, Api& api, const fs::path& work_directory) {
  const std::string actor = action_config.at("actor").get<std::string>();
  const std::string command = action_config.at("command").get<std::string>();
  spdlog::info("Action: {}/{}", actor, command);
  if (actor == actors::ACTION_ACTOR_SERVICE)
    return handle_service_actions(command, agent_root, api, action_config, work_directory);
  if (actor == actors::ACTION_ACTOR_KESTRUP) return handle_kestrup_actions(agent_root, api, action_config);
  if (actor == actors::ACTION_ACTOR_USER_CONTEXT_UI)
    return handle_user_context_ui_actions(command, agent_root, api, action_config);
  if (actor == actors::ACTION_ACTOR_USERMANAGEMENT)
    return handle_user_management_actions(command, agent_root, api, action_config);
  if (actor == actors::ACTION_ACTOR_SYSTEMSERVICE)
    return handle_systemservice_actions(command, agent_root, api, action_config);
  spdlog::error("{}/{} not implemented", actor, command);
  return refused(action_config, rc::RETURN_CODE_NOT_IMPLEMENTED,
                 actor + "/" + command + " not implemented or not allowed", errors::ACTION_NOT_IMPLEMENTED);
}

bool handle_service_actions(const std::string& command, const fs::path& agent_root, Api& api, json& action_config,
                            const fs::path& work_directory) {
  Call call{api, action_config, agent_root, action_handlers(), work_directory};
  for (const ServiceRow& row : SERVICE_ROWS) {
    if (command != row.command || !gate_holds(row.gate, agent_root)) continue;
    return row.dispatch(call).value_or(true);
  }
  return true;  // no branch: nothing recorded
}

bool handle_kestrup_actions(const fs::path& agent_root, Api& api, json& action_config) {
  Call call{api, action_config, agent_root, action_handlers()};
  const std::string system = utils::platform::system_name();
  Outcome outcome;
  if (system == "Windows")
    outcome = run(call, call.handlers.process_kestrup, "process_kestrup");
  else if (system.starts_with("Linux"))
    outcome = run(call, call.handlers.process_linux_kestrup, "process_linux_kestrup");
  else if (system.starts_with("Darwin"))
    outcome = run(call, call.handlers.process_macOS_kestrup, "process_macOS_kestrup");
  else
    return refused(
        action_config, rc::RETURN_CODE_NOT_IMPLEMENTED,
        "OS update " + action_config.value("command", std::string()) + " not implemented or not allowed on " + system,
        errors::ACTION_NOT_IMPLEMENTED);
  return outcome.value_or(true);
}

bool handle_user_context_ui_actions(const std::string& command, const fs::path& agent_root, Api& api,
                                    json& action_config) {
  Call call{api, action_config, agent_root, action_handlers()};
  Outcome outcome;
  if (command == cmd::REBOOT_DIALOG) {
    if (!feature_enabled(agent_root, features::FEATURE_REBOOT))
      return feature_not_enabled(action_config, features::FEATURE_REBOOT);
    outcome = recorded(action_config, run(call, call.handlers.process_user_context_ui_reboot_dialog,
                                          "process_user_context_ui_reboot_dialog", call.server_host()));
  } else if (command == cmd::QUESTION) {
    spdlog::info("user_context_ui question");
    outcome = recorded(action_config,
                       run(call, call.handlers.process_user_context_ui_question, "process_user_context_ui_question"));
  }
  return outcome.value_or(true);
}

bool handle_systemservice_actions(const std::string& /*command*/, const fs::path& agent_root, Api& api,
                                  json& action_config) {
  if (!feature_enabled(agent_root, features::FEATURE_EXECUTE)) {
    feature_not_enabled(action_config, features::FEATURE_EXECUTE);
    return false;
  }
  Call call{api, action_config, agent_root, action_handlers()};
  return recorded(action_config, run(call, call.handlers.process_systemservice, "process_systemservice"))
      .value_or(true);
}

bool handle_user_management_actions(const std::string& command, const fs::path& agent_root, Api& api,
                                    json& action_config) {
  if (!feature_enabled(agent_root, features::FEATURE_EXECUTE)) {
    feature_not_enabled(action_config, features::FEATURE_EXECUTE);
    return false;
  }
  if (!utils::platform::is_windows()) {
    spdlog::critical("User management actions not implemented for {}", "posix");
    return false;
  }
  Call call{api, action_config, agent_root, action_handlers()};
  return recorded(action_config, run(call, call.handlers.handle_user_management_windows_impl,
                                     "handle_user_management_windows_impl", command))
      .value_or(true);
}

}  // namespace zavro_agent::actions::action_processor
