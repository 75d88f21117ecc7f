#include "zavro_agent/actions/system/reboot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::system_actions {

namespace {

// A whole number written as text: optional sign, then decimal digits only.
std::optional<long long> whole_number(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(text.begin());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (!text.empty() && text.front() == '+') text.erase(text.begin());
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<long long> whole_number(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<unsigned long long>() > std::numeric_limits<long long>::max())
      return std::nullopt;
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9e15) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) return whole_number(value.get<std::string>());
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& argv) { return fmt::format("{}", fmt::join(argv, " ")); }

void sleep_seconds(double seconds) { utils::clock().sleep_for(utils::Seconds(seconds)); }

// The shutdown command as an execute action of the reboot action's identity.
json execute_action_for(const json& reboot_action, const std::vector<std::string>& argv) {
  json action = utils::action_utils::filter_action_config_for_server(reboot_action);
  action["arg1"] = joined(argv);
  action["options"] = "NO_KILL";
  action["maxRuntime"] = SHUTDOWN_COMMAND_TIME_LIMIT_SECONDS;
  return action;
}

}  // namespace

SystemActionsEnvironment system_actions_for(Api& api, const fs::path& agent_root) {
  SystemActionsEnvironment env;
  env.status_post = utils::generic_status_update::api_status_post(&api);
  env.sessions = built_in_terminal_sessions();
  env.run_command = [post = env.status_post, agent_root](const std::vector<std::string>& argv,
                                                         const json& execute_action, int initial_sequence_number) {
    json job_data = utils::action_utils::filter_action_config_for_server(execute_action);
    if (execute_action.contains("maxRuntime")) job_data["maxRuntime"] = execute_action["maxRuntime"];
    execute_engine::RunContext context{post, std::move(job_data), fs::current_path(), agent_root,
                                       initial_sequence_number};
    return execute_engine::execute_action_args(argv, context,
                                               execute_action.value("options", std::string("NO_KILL")));
  };
  return env;
}

GenericStatusUpdate& start_status_reporter(const json& action_config, const SystemActionsEnvironment& env) {
  GenericStatusUpdate& status = GenericStatusUpdate::fresh();
  status.set_status_post(env.status_post, action_config, false);
  status.start_periodic_send();
  return status;
}

std::vector<std::string> shutdown_command(const std::string& system_name) {
  if (system_name == "Windows") {
    // The system's own program, never one of that name in the work directory,
    // the agent root or PATH.
    const std::string root = execute_environment::get_ignoring_case("SystemRoot").value_or("");
    if (root.empty()) return {};
    return {root + "\\System32\\shutdown.exe", "-t", "10", "-r", "-f"};
  }
  if (system_name == "Linux" || system_name == "Darwin") return {"/sbin/shutdown", "-r", "now"};
  return {};
}

std::optional<long long> reboot_delay_seconds(const json& arg1) {
  if (arg1.is_null() || (arg1.is_string() && arg1.get<std::string>().empty())) return 0;
  const auto value = whole_number(arg1);
  if (!value) return std::nullopt;
  if (*value >= 0) return *value;
  spdlog::warn("Negative reboot delay {} taken as 0", arg1.dump());
  return 0;
}

int positive_seconds_or(const json& action_config, const char* key, int fallback) {
  if (!action_config.is_object() || !action_config.contains(key)) return fallback;
  const auto value = whole_number(action_config[key]);
  if (!value || *value <= 0 || *value > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(*value);
}

bool process_reboot(Api& api, json& action_config, const fs::path& agent_root, const std::string& /*server_host*/) {
  return run_reboot(action_config, system_actions_for(api, agent_root));
}

bool run_reboot(json& action_config, const SystemActionsEnvironment& env) {
  const json arg1 = action_config.is_object() ? action_config.value("arg1", json(nullptr)) : json(nullptr);
  const bool logoff_users = action_config.is_object() && action_config.value("logoff_users", json(false)) == true;
  const int max_logoff_wait = positive_seconds_or(action_config, "max_logoff_wait_sec", DEFAULT_MAX_LOGOFF_WAIT_SECONDS);
  const int wait_between =
      positive_seconds_or(action_config, "wait_between_logoff_sec", DEFAULT_WAIT_BETWEEN_LOGOFF_SECONDS);
  GenericStatusUpdate& status = start_status_reporter(action_config, env);

  const auto delay = reboot_delay_seconds(arg1);
  if (!delay) {
    const std::string message = "Error: invalid reboot delay " + arg1.dump() + ", expected whole seconds";
    spdlog::error(message);
    status.append_stdout(message + "\n");
    status.stop_periodic_send();
    return false;
  }
  if (*delay > 0) {
    const std::string message = fmt::format("Rebooting system in {} seconds...", *delay);
    spdlog::info(message);
    status.append_stdout(message + "\n");
    sleep_seconds(static_cast<double>(*delay));
    spdlog::info("Proceeding with reboot now.");
  }
  const std::string system = utils::platform::system_name();
  if (logoff_users && system == "Windows") {
    spdlog::info("Starting logoff_all_users");
    try {
      env.sessions->logoff_all_users(status, max_logoff_wait, wait_between);
      spdlog::info("User logoff completed");
      status.append_stdout("User logoff completed.\n");
    } catch (const std::exception& e) {
      // The restart ends every session all the same: it goes on.
      const std::string message = std::string("Error: user logoff failed: ") + e.what();
      spdlog::error(message);
      status.append_stdout(message + "\n");
    }
  }
  // A kill order that came during the delay or the logoff ends the child
  // through the reporter's timer; the computer must not go down meanwhile.
  if (status.got_kill_from_server()) {
    spdlog::warn("Got kill from server, reboot cancelled");
    status.append_stdout("Reboot cancelled: kill from server.\n");
    status.stop_periodic_send();
    return false;
  }
  status.append_stdout("will now reboot.\n");
  status.stop_periodic_send();

  const std::vector<std::string> argv = shutdown_command(system);
  if (argv.empty()) {
    if (system == "Windows")
      spdlog::critical("the environment variable SystemRoot is not set: the shutdown program cannot be found");
    else
      spdlog::critical("{} no reboot implemented yet", system);
    return false;
  }
  const json execute_action = execute_action_for(action_config, argv);
  for (int attempt = 1; attempt <= REBOOT_ATTEMPTS; ++attempt) {
    spdlog::info("executing reboot {}", joined(argv));
    env.run_command(argv, execute_action, status.sequence_number());
    const double pause =
        attempt == 1 ? static_cast<double>(*delay) + REBOOT_RETRY_PAUSE_SECONDS : REBOOT_RETRY_PAUSE_SECONDS;
    spdlog::info("Sleeping for {} seconds. Meanwhile a reboot should happen", pause);
    sleep_seconds(pause);
    spdlog::error("reboot has not worked Try {}/{}!", attempt, REBOOT_ATTEMPTS);
  }
  spdlog::critical("reboot has not worked!!!");
  return false;
}

}  // namespace zavro_agent::actions::system_actions
