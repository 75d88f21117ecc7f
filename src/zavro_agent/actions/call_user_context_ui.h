// Dialogs with the person at the computer (actor user_context_ui). The agent
// runs as a system service without a desktop, so it starts its dialog
// program in the session of the interactive user and exchanges JSON files
// with it in the job's work directory: action_config.json and
// user_context_data.json go to the dialog, answer.json comes back.
// reboot_dialog restarts the computer when the user agreed (or when the
// action forces it); question returns the answer as it stands.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/utils/generic_status_update.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::call_user_context_ui {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Api = utils::zavro_api_service::ZavroApiService;

inline constexpr const char* ACTION_CONFIG_FILE = "action_config.json";
inline constexpr const char* USER_CONTEXT_DATA_FILE = "user_context_data.json";
inline constexpr const char* ANSWER_FILE = "answer.json";
inline constexpr const char* DIALOG_OPTIONS = "USER_FULL_CONTROL";
// Added to the dialog's own "timeout" before the agent restarts the computer itself.
inline constexpr double REBOOT_GRACE_SECONDS = 10;

// Where a dialog runs and how a restart is made.
struct UiCall {
  utils::generic_status_update::StatusPost post;  // the run's status posts; empty: no API client
  fs::path agent_root_directory;
  fs::path work_directory;  // the hand-off files go here; the dialog runs here
  fs::path dialog_program;
  // Restarts the computer for the action (its arg1 the delay, logoff_users
  // applies); comes back only when the restart failed, with false.
  std::function<bool(json& action_config)> reboot;
};

// The agent's dialog program: the executable's name with every ".exe"
// replaced by "_ui.exe", in the executable's folder.
fs::path dialog_program_for(const fs::path& executable);

// The action as the dialog may see it: every "password" key, at any depth, left out.
json hand_off_action_config(const json& action_config);

// Writes the hand-off files (owner-only, each replaced at once) and runs the
// dialog program as the action's user (the console user when it names none)
// with the action's command word as its only argument, for at most
// max_wait_seconds (none: the start-as-user default).
SuccessMessageError call_ui(const UiCall& call, const json& action_config, std::optional<double> max_wait_seconds);

SuccessMessageData run_reboot_dialog(json& action_config, const UiCall& call);
SuccessMessageData run_question(json& action_config, const UiCall& call);

// The handlers of the dispatcher, in the action child (whose current
// directory is the job's work directory). The restart is the handler of the
// reboot command.
SuccessMessageData process_user_context_ui_reboot_dialog(Api& api, json& action_config, const fs::path& agent_root,
                                                         const std::string& server_host);
SuccessMessageData process_user_context_ui_question(Api& api, json& action_config, const fs::path& agent_root);

}  // namespace zavro_agent::actions::call_user_context_ui
