// The body of an action child and the dispatcher that hands one action to
// the handler its actor and command name, behind the feature gates of the
// features file, and records the handler's outcome in the action's result keys.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::action_processor {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Api = utils::zavro_api_service::ZavroApiService;

inline constexpr const char* SUBPROCESS_LOG_NAME = "subprocess_actions";
inline constexpr const char* FORCE_LOGGING_FILE = "force_logging_enabled.txt";
inline constexpr const char* WORK_DIRECTORY = "work";
inline constexpr const char* MONITORING_WORK_DIRECTORY = "monitoring";
inline constexpr const char* TTL_FILE = "ttl.txt";
inline constexpr double SHORT_UPTIME_SECONDS = 3600;  // less: only very old directories are removed
inline constexpr double RECENT_FILE_SECONDS = 3600;   // a file this recent protects its directory
inline constexpr double VERY_OLD_DIRECTORY_SECONDS = 86400;

// A command handler: (API client, action, agent root, further arguments).
// Handlers that return bool either write the result keys themselves or have
// their success recorded alone, as the dispatch table says.
template <class Result, class... Extra>
using Handler = std::function<Result(Api& api, json& action_config, const fs::path& agent_root, Extra...)>;

// The handlers the dispatcher can reach. An empty slot is a handler this
// build does not have: the command then takes no branch (nothing recorded,
// dispatch true, so the result sender reports 999 "no return code").
struct ActionHandlers {
  // actor service
  Handler<FiveValues> process_execute;
  Handler<FiveValues> process_execute_limited;
  Handler<FiveValues> process_execute_script;
  Handler<bool, const std::string& /*server host*/> process_download_legacy;  // single-file download
  Handler<SuccessMessageData> process_download;                               // multi-source download
  Handler<SuccessMessageError, const std::string& /*server host*/> download_text_file_from_zavro;
  Handler<SuccessMessage> process_unzip;
  Handler<SuccessMessage, bool /*restricted*/> process_zip;
  Handler<SuccessMessage, bool /*restricted*/> process_gzip;
  Handler<SuccessMessage, bool /*restricted*/> process_gunzip;
  Handler<SuccessMessageError> wait_for_process_to_start;
  Handler<SuccessMessageError> wait_for_process_to_finish;
  Handler<SuccessMessageError> wait_for_file_to_exists;
  Handler<SuccessMessageError> wait_as_long_as_file_exists;
  Handler<SuccessMessageError> wait_for_webhook_call;
  Handler<SuccessMessageError> stop_process;
  Handler<SuccessMessageData> get_file_info;
  Handler<bool> process_upload;
  Handler<bool> process_fullInventory;
  Handler<bool> process_fastInventory;
  Handler<bool> process_read_bitlocker;
  Handler<bool, const std::string& /*server host*/> process_reboot;
  Handler<SuccessMessage, const std::string& /*server host*/, const fs::path& /*work directory*/> process_cleanup;
  Handler<bool> process_windows_service_update;
  Handler<bool> process_mac_os_service_update;
  Handler<bool, const std::string& /*server host*/> process_service_uploadBriskornServiceLog;
  Handler<FiveValues> process_change_cert_store;
  Handler<FiveValues> process_save_state;
  Handler<FiveValues> process_check_state;
  Handler<bool, const std::string& /*server host*/> process_logoff_user;
  // actor kestrup (each writes its own result keys)
  Handler<bool> process_kestrup;
  Handler<bool> process_linux_kestrup;
  Handler<bool> process_macOS_kestrup;
  // actor user_context_ui: (success, message, answer)
  Handler<SuccessMessageData, const std::string& /*server host*/> process_user_context_ui_reboot_dialog;
  Handler<SuccessMessageData> process_user_context_ui_question;
  // actor systemservice
  Handler<FiveValues> process_systemservice;
  // actor usermanagement, Windows only: (success, message, return data)
  Handler<SuccessMessageData, const std::string& /*command*/> handle_user_management_windows_impl;
};

// The process's handler set (tests install stand-ins).
ActionHandlers& action_handlers();

// ---- the action child ----

// The child's whole life: logs, error reporting, work directory, dispatch,
// result, and the two shared integers. Changes the process's working
// directory to the job's work directory (the child is a process of its own).
// Every error but a rejected connection file (passed on) is caught and logged.
void action_subprocess(const fs::path& agent_root, ActionChildArgs args, ActionChildSharedInts& shared);

// The JobKey list of the running jobs that this action child was started
// with (its own job included); empty outside an action child.
json running_job_keys();
void set_running_job_keys(const json& jobs);

// work/<jobTaskHardwareId> for a positive integer id, else work/monitoring.
fs::path work_directory(const fs::path& agent_root, const json& action_config);
// True (only very old directories may go) for an action without a positive
// jobTaskHardwareId or when the computer has run for less than an hour.
bool skip_cleanup_working_directory(const json& action_config, double uptime_seconds);
// Removes the directories of work_root that no protection holds: this
// action's own, another running job's (JobKey list), a ttl.txt in the future,
// a file changed within the last hour, and in the only-very-old mode a
// directory changed within the last day. Never throws.
void cleanup_old_work_directories(const fs::path& work_root, const fs::path& current_work_directory,
                                  const json& other_jobs_running, bool only_very_old);

// ---- dispatch ----
// Each records the outcome in action_config and returns the dispatch result.
// work_directory is the job's work directory (the cleanup handler's argument).

// The child's dispatch step: a multiple_actions action runs every entry of
// its "actions" list in order (each records its own result; a false dispatch
// makes the whole false) and records (overall, 0 or 1, "Multiple actions
// finished"); any other action goes to process_action.
bool dispatch_action(json& action_config, const fs::path& agent_root, Api& api, const fs::path& work_directory);
bool process_action(json& action_config, const fs::path& agent_root, Api& api, const fs::path& work_directory);
bool handle_service_actions(const std::string& command, const fs::path& agent_root, Api& api, json& action_config,
                            const fs::path& work_directory);
bool handle_kestrup_actions(const fs::path& agent_root, Api& api, json& action_config);
bool handle_user_context_ui_actions(const std::string& command, const fs::path& agent_root, Api& api,
                                    json& action_config);
bool handle_systemservice_actions(const std::string& command, const fs::path& agent_root, Api& api,
                                  json& action_config);
bool handle_user_management_actions(const std::string& command, const fs::path& agent_root, Api& api,
                                    json& action_config);

}  // namespace zavro_agent::actions::action_processor
