// The execute commands of the actor service: `execute` runs a command line
// (process_execute, with the feature execute_commands) or, without the
// feature, only a program that the administrator placed in an allowed
// directory (process_execute_limited); `execute_script` writes a script into
// the work directory, runs it and can upload a file it left there.
//
// The handlers run in the action child, whose current directory is the job's
// work directory: they take it from there and hand it on explicitly. The
// run_* forms take the work directory and the status channel as arguments,
// for callers in other processes and for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "zavro_agent/actions/execute/execute_status_update.h"
#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::execute_actions {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Api = utils::zavro_api_service::ZavroApiService;
using execute_status_update::StatusPost;

// The execute handlers of the dispatch table.
FiveValues process_execute(Api& api, json& action_config, const fs::path& agent_root_directory);
FiveValues process_execute_limited(Api& api, json& action_config, const fs::path& agent_root_directory);
FiveValues process_execute_script(Api& api, json& action_config, const fs::path& agent_root_directory);

// Where and through what an execute command runs.
struct ExecuteCall {
  StatusPost post;  // status posts of the run; empty: no API client
  fs::path agent_root_directory;
  fs::path work_directory;
  int initial_sequence_number = 0;  // so a caller with its own status reporter keeps one rising sequence
};

// (success, the uploaded file's path, error text) of the upload after a script.
struct UploadOutcome {
  bool ok = false;
  fs::path path;
  std::string error;
};
// Uploads the file (in the work directory) that a script left, under its base name.
using ScriptOutputUpload =
    std::function<UploadOutcome(json& action_config, const fs::path& file, const std::string& file_name)>;

// `execute`: sets briskorn_work and briskorn for every program started
// afterwards, replaces "%briskorn_work%\" in arg1 by "./" (on Windows the
// variable is expanded to the work directory like any other) and runs the
// line with the action's options and username; the job data is the JobIdentity.
FiveValues run_execute(json& action_config, const ExecuteCall& call);
// Limited `execute`: the base name of `executeable` in the first allowed
// directory that holds it, run directly without arguments; only START_ASYNC
// and NO_KILL of the options count; the job data is the whole action.
FiveValues run_execute_limited(json& action_config, const ExecuteCall& call);
// `execute_script`: script_content written (owner-readable only) to the
// file of script_type, run with the type's command line or execute_cmdline,
// then upload_file uploaded after every run that ended.
FiveValues run_execute_script(json& action_config, const ExecuteCall& call, const ScriptOutputUpload& upload);

}  // namespace zavro_agent::actions::execute_actions
