#include "zavro_agent/actions/execute/execute_actions.h"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <vector>

#include "zavro_agent/actions/execute/execute_command_line.h"
#include "zavro_agent/actions/execute/execute_engine.h"
#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/actions/upload/upload.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/code_page_text.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/generic_status_update.h"
#include "zavro_agent/utils/json_access.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/url_utils.h"

namespace zavro_agent::actions::execute_actions {

namespace {

namespace errors = constants::error_codes;
namespace codes = constants::action_constants;
using execute_engine::ExecutionResult;
using execute_engine::RunContext;
using utils::json_access::find_text;
using utils::json_access::value_or_null;

struct ScriptKind {
  const char* file;
  const char* command_line;
};

ScriptKind script_kind(const std::string& script_type) {
  if (script_type == "cmd") return {"script.bat", "cmd /c script.bat"};
  if (script_type == "powershell") return {"script.ps1", "powershell -ExecutionPolicy ByPass -File script.ps1"};
  if (script_type == "bash") return {"script.sh", "/bin/bash script.sh"};
  return {"script", "script"};
}

FiveValues five_values(const ExecutionResult& r) {
  return {r.ok, r.msg, json::object(), value_or_null(r.return_code), value_or_null(r.error_code)};
}

// A required text key that is missing or not a text: the action is refused with the reason.
FiveValues missing_key(const std::string& message) {
  spdlog::error(message);
  return {false, message, json::object(), nullptr, errors::ACTION_UNKNOWN_EXCEPTION};
}

// A key as an optional text: absent or null gives none; another kind of value its JSON text.
using utils::json_access::optional_text;

void set_script_environment(const ExecuteCall& call) {
  execute_environment::set("briskorn_work", call.work_directory.string());
  execute_environment::set("briskorn", call.agent_root_directory.string());
}

RunContext run_context(const ExecuteCall& call, json job_data) {
  return {call.post, std::move(job_data), call.work_directory, call.agent_root_directory, call.initial_sequence_number};
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

// The upload of a script's output file, with the status reporter posting
// beside it (its numbering starts again at 0) and the kill order honoured.
UploadOutcome upload_script_output(Api& api, const json& action_config, const fs::path& file,
                                   const std::string& file_name) {
  auto& status = utils::generic_status_update::GenericStatusUpdate::fresh();
  status.set_api_service(&api, action_config, false);
  status.start_periodic_send();
  const upload::UploadResult r =
      upload::upload_single_file(api, action_config, file, file_name, optional_text(action_config, "upload_content_type"),
                                 optional_text(action_config, "upload_destination_url"));
  status.stop_periodic_send();
  return {r.ok, r.path, r.msg};
}

// The handlers run in the action child, which has entered the job's work directory.
ExecuteCall action_child_call(Api& api, const fs::path& agent_root_directory) {
  return {execute_status_update::api_status_post(&api), agent_root_directory, fs::current_path(), 0};
}

}  // namespace

FiveValues run_execute(json& action_config, const ExecuteCall& call) {
  set_script_environment(call);
  const std::string* arg1 = find_text(action_config, "arg1");
  if (!arg1) return missing_key("arg1 (the command line) is required");
  // On Windows the marker's variable is expanded with the line's other
  // variables (to the work directory, set above), after the line is split,
  // so a work directory with blanks stays in one argument.
  const std::string cmdline = utils::platform::is_windows()
                                  ? *arg1
                                  : execute_command_line::replace_all(*arg1, execute_engine::BRISKORN_WORK_MARKER, "./");
  spdlog::info("process_execute: cmdline {}", cmdline);
  const RunContext context = run_context(call, utils::action_utils::filter_action_config_for_server(action_config));
  return five_values(execute_engine::execute_action_cmdline(cmdline, context, optional_text(action_config, "options"),
                                                            optional_text(action_config, "username")));
}

FiveValues run_execute_limited(json& action_config, const ExecuteCall& call) {
  spdlog::info("process_execute_limited: {}", utils::agent_utils::without_secrets(action_config).dump(-1, ' ', false, json::error_handler_t::replace));
  const std::vector<std::string> directories =
      utils::config_reader::get_secure_execute_directory(call.agent_root_directory);
  if (directories.empty()) {
    spdlog::warn("No Secure Execute Directories found");
    return {false, "No Secure Execute Directories found", json::object(), codes::RETURN_CODE_FEATURE_NOT_ENABLED,
            errors::ACTION_EXECUTE_NO_SECURE_DIRECTORY_CONFIGURED};
  }
  const std::string* executable = find_text(action_config, "executeable");
  const std::string name = executable ? fs::path(*executable).filename().string() : "";
  std::optional<fs::path> program;
  for (const std::string& directory : directories) {
    std::error_code ec;
    if (fs::exists(fs::path(directory) / name, ec)) {
      program = fs::path(directory) / name;
      break;
    }
  }
  if (!program) {
    const std::string msg =
        "Executable " + name + " not found in Secure Execute Directories " + quoted_list(directories);
    spdlog::warn(msg);
    return {false, msg, json::object(), codes::RETURN_CODE_NOT_FOUND_OR_NOT_DELIVERED,
            errors::ACTION_EXECUTE_NOT_FOUND_IN_SECURE_DIRECTORY};
  }

  const auto options = execute_engine::Options::parse(optional_text(action_config, "options"));
  execute_engine::RunFlags flags;
  flags.async = options.start_async;
  flags.no_kill = options.no_kill;
  std::vector<std::string> args = {program->string()};
  if (utils::platform::is_windows() && name.ends_with(".ps1")) {
    const std::optional<std::string> system32 = execute_environment::get_ignoring_case("SYSTEM32");
    if (!system32) return missing_key("the environment variable SYSTEM32 is not set, cannot run " + name);
    args = {*system32 + "\\WindowsPowerShell\\v1.0\\powershell", "-ExecutionPolicy", "ByPass", "-File",
            program->string()};
  }
  const json info = execute_engine::get_exceucte_info_basic(args, call.work_directory);
  spdlog::info("process_execute_limited: will execute: {}", args);
  return five_values(
      execute_engine::execute_action_popen(args, run_context(call, action_config), std::nullopt, flags, true, info));
}

FiveValues run_execute_script(json& action_config, const ExecuteCall& call, const ScriptOutputUpload& upload) {
  const std::string* content = find_text(action_config, "script_content");
  if (!content) return missing_key("script_content is required");
  const std::string* type = find_text(action_config, "script_type");
  if (!type) return missing_key("script.type is required");
  set_script_environment(call);

  const ScriptKind kind = script_kind(*type);
  // On Windows the interpreters read the file with the platform's line ends
  // and in the locale's code page.
  std::string file_text;
  try {
    file_text = utils::platform::is_windows() ? utils::code_page_text::windows_text_file(*content) : *content;
  } catch (const std::exception& e) {
    const std::string message = std::string("unable to write ") + kind.file + ": " + e.what();
    spdlog::error(message);
    return {false, message, json::object(), nullptr, errors::ACTION_EXECUTE_ERROR};
  }
  // The script may hold secrets: readable by the owner only.
  utils::fs_utils::write_file_atomic(call.work_directory / kind.file, file_text, 0600);
  std::string cmdline = kind.command_line;
  const std::string* given = find_text(action_config, "execute_cmdline");
  if (given && !given->empty()) {
    spdlog::info("use execute_cmdline from server: {}", *given);
    cmdline = *given;
  }
  spdlog::info("execute_cmdline: {}", cmdline);

  const std::optional<std::string> username = optional_text(action_config, "username");
  const std::optional<std::string> options = optional_text(action_config, "options");
  json job_data = utils::action_utils::filter_action_config_for_server(action_config);
  job_data["username"] = value_or_null(username);
  job_data["options"] = value_or_null(options);
  ExecuteCall script_call = call;
  script_call.initial_sequence_number = 0;
  const ExecutionResult result =
      execute_engine::execute_action_cmdline(cmdline, run_context(script_call, std::move(job_data)), options, username);
  if (!result.ok) {
    spdlog::info("execute_action_cmdline failed: {}", result.msg.value_or(""));
    return five_values(result);
  }

  const std::string* upload_file = find_text(action_config, "upload_file");
  if (upload_file && !upload_file->empty()) {
    const std::string file_name = fs::path(*upload_file).filename().string();
    spdlog::info("upload file {} to {}", *upload_file,
                 utils::url_utils::loggable_url(optional_text(action_config, "upload_destination_url").value_or("None")));
    // Only a file of the work directory itself is uploaded.
    const UploadOutcome outcome = file_name.empty() || file_name == "." || file_name == ".."
                                      ? UploadOutcome{false, {}, "no file name in upload_file " + *upload_file}
                                      : upload(action_config, call.work_directory / file_name, file_name);
    if (!outcome.ok) {
      spdlog::error("upload failed: {}", outcome.error);
      return {false, outcome.error, json::object(), codes::RETURN_CODE_UPLOAD_FAILED,
              errors::ACTION_EXECUTE_UPLOAD_FAILED};
    }
  }
  return five_values(result);
}

FiveValues process_execute(Api& api, json& action_config, const fs::path& agent_root_directory) {
  return run_execute(action_config, action_child_call(api, agent_root_directory));
}

FiveValues process_execute_limited(Api& api, json& action_config, const fs::path& agent_root_directory) {
  return run_execute_limited(action_config, action_child_call(api, agent_root_directory));
}

FiveValues process_execute_script(Api& api, json& action_config, const fs::path& agent_root_directory) {
  return run_execute_script(action_config, action_child_call(api, agent_root_directory),
                            [&api](json& action, const fs::path& file, const std::string& file_name) {
                              return upload_script_output(api, action, file, file_name);
                            });
}

}  // namespace zavro_agent::actions::execute_actions
