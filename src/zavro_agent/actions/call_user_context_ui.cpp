#include "zavro_agent/actions/call_user_context_ui.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <system_error>
#include <vector>

#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/actions/execute/execute_command_line.h"
#include "zavro_agent/actions/execute/execute_engine.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/platform/user_process_start.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/json_utils.h"

namespace zavro_agent::actions::call_user_context_ui {

namespace {

namespace errors = constants::error_codes;

void remove_passwords(json& value) {
  if (value.is_object()) {
    value.erase("password");
    for (auto& [key, item] : value.items()) remove_passwords(item);
  } else if (value.is_array()) {
    for (json& item : value) remove_passwords(item);
  }
}

std::optional<double> max_wait_time(const json& action_config) {
  const auto it = action_config.find("maxWaitTime");
  if (it == action_config.end() || it->is_null()) return std::nullopt;
  if (it->is_number() && std::isfinite(it->get<double>())) return it->get<double>();
  spdlog::warn("maxWaitTime {} is not a number of seconds, the default limit applies", it->dump());
  return std::nullopt;
}

std::string text_or(const json& action_config, const char* key, const std::string& fallback) {
  const auto it = action_config.find(key);
  return it != action_config.end() && it->is_string() && !it->get_ref<const std::string&>().empty()
             ? it->get<std::string>()
             : fallback;
}

// The answer file, when the dialog wrote one; throws for one that cannot be read.
std::optional<json> read_answer(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  const std::optional<std::string> text = utils::fs_utils::read_file(file);
  if (!text) throw std::runtime_error("unable to read " + file.string());
  return utils::json_utils::parse_json(*text);
}

fs::path own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) spdlog::warn("unable to find the agent's own program: {}", ec.message());
  return exe;
}

}  // namespace

fs::path dialog_program_for(const fs::path& executable) {
  return executable.parent_path() /
         execute_command_line::replace_all(executable.filename().string(), ".exe", "_ui.exe");
}

json hand_off_action_config(const json& action_config) {
  json copy = action_config;
  remove_passwords(copy);
  return copy;
}

SuccessMessageError call_ui(const UiCall& call, const json& action_config, std::optional<double> max_wait_seconds) {
  try {
    const json user_context_data = action_config.value("userContextData", json(nullptr));
    utils::fs_utils::write_file_atomic(call.work_directory / ACTION_CONFIG_FILE,
                                       hand_off_action_config(action_config).dump(-1, ' ', false,
                                                                                  json::error_handler_t::replace),
                                       0600);
    utils::fs_utils::write_file_atomic(call.work_directory / USER_CONTEXT_DATA_FILE,
                                       user_context_data.dump(-1, ' ', false, json::error_handler_t::replace), 0600);

    json job_data = utils::action_utils::filter_action_config_for_server(action_config);
    job_data["username"] = platform::CONSOLE_USER;
    if (max_wait_seconds) job_data["maxRuntime"] = *max_wait_seconds;
    const std::string username = text_or(action_config, "username", platform::CONSOLE_USER);
    const std::vector<std::string> args = {call.dialog_program.string(), text_or(action_config, "command", "")};
    spdlog::info("call_ui: {} {} as user {}", args[0], args[1], username);

    const execute_engine::RunContext context{call.post, std::move(job_data), call.work_directory,
                                             call.agent_root_directory, 0};
    const execute_engine::ExecutionResult r =
        execute_engine::execute_action_args(args, context, std::string(DIALOG_OPTIONS), username);
    const json error_word = utils::json_access::value_or_null(r.error_code);
    if (!r.ok) return {false, r.msg, error_word};
    return {true, std::nullopt, error_word};
  } catch (const std::exception& e) {
    spdlog::error("call_ui failed: {}", e.what());
    return {false, std::string(e.what()), errors::ACTION_UNKNOWN_EXCEPTION};
  }
}

SuccessMessageData run_reboot_dialog(json& action_config, const UiCall& call) {
  const SuccessMessageError ui = call_ui(call, action_config, max_wait_time(action_config));
  if (!ui.ok) {
    spdlog::error("call_ui failed: {}", ui.msg.value_or(""));
    return {false, ui.msg, nullptr};
  }
  const auto reboot = [&]() {
    if (!call.reboot) {
      spdlog::error("the restart of the computer is not available in this agent");
      return false;
    }
    return call.reboot(action_config);
  };
  try {
    bool ok = true;
    const auto force = action_config.find("force");
    if (force != action_config.end() && force->is_boolean() && force->get<bool>()) {
      spdlog::info("force is set: reboot now, whatever the answer");
      ok = reboot();
    }
    const std::optional<json> answer = read_answer(call.work_directory / ANSWER_FILE);
    if (answer && answer->is_object()) {
      const auto rebooting = answer->find("rebooting");
      if (rebooting != answer->end() && rebooting->is_boolean() && rebooting->get<bool>()) {
        const json timeout = answer->value("timeout", json(nullptr));
        if (!timeout.is_null() && !timeout.is_number())
          throw std::runtime_error("timeout " + timeout.dump() + " of the answer is not a number");
        const double wait = (timeout.is_null() ? 0.0 : timeout.get<double>()) + REBOOT_GRACE_SECONDS;
        if (!std::isfinite(wait)) throw std::runtime_error("timeout " + timeout.dump() + " is out of range");
        spdlog::info("waiting {} seconds before rebooting in system context. Meanwhile a reboot should happen", wait);
        utils::clock().sleep_for(utils::Seconds(std::max(wait, 0.0)));
        ok = reboot();
      }
    }
    return {ok, std::nullopt, answer ? *answer : json(nullptr)};
  } catch (const std::exception& e) {
    spdlog::error("reboot_dialog failed: {}", e.what());
    return {false, std::string(e.what()), nullptr};
  }
}

SuccessMessageData run_question(json& action_config, const UiCall& call) {
  const SuccessMessageError ui = call_ui(call, action_config, max_wait_time(action_config));
  if (!ui.ok) return {false, ui.msg, nullptr};
  const fs::path file = call.work_directory / ANSWER_FILE;
  try {
    const std::optional<json> answer = read_answer(file);
    if (!answer) return {false, "answer file " + fs::absolute(file).string() + " does not exist", nullptr};
    return {true, std::nullopt, *answer};
  } catch (const std::exception& e) {
    spdlog::error("unable to read the answer {}: {}", file.string(), e.what());
    return {false, std::string(e.what()), nullptr};
  }
}

namespace {

UiCall action_child_call(Api& api, const fs::path& agent_root, const std::string& server_host) {
  UiCall call;
  call.post = utils::generic_status_update::api_status_post(&api);
  call.agent_root_directory = agent_root;
  call.work_directory = fs::current_path();
  call.dialog_program = dialog_program_for(own_executable());
  call.reboot = [&api, agent_root, server_host](json& action_config) {
    const auto& reboot = action_processor::action_handlers().process_reboot;
    if (!reboot) {
      spdlog::error("the restart of the computer is not available in this agent");
      return false;
    }
    return reboot(api, action_config, agent_root, server_host);
  };
  return call;
}

}  // namespace

SuccessMessageData process_user_context_ui_reboot_dialog(Api& api, json& action_config, const fs::path& agent_root,
                                                         const std::string& server_host) {
  return run_reboot_dialog(action_config, action_child_call(api, agent_root, server_host));
}

SuccessMessageData process_user_context_ui_question(Api& api, json& action_config, const fs::path& agent_root) {
  return run_question(action_config, action_child_call(api, agent_root, api.get_server_host()));
}

}  // namespace zavro_agent::actions::call_user_context_ui
