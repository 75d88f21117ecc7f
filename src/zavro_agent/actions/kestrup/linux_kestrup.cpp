#include "zavro_agent/actions/kestrup/linux_kestrup.h"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/actions/execute/execute_status_update.h"
#include "zavro_agent/actions/kestrup/kestrup_report.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/constants/feature_constants.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/json_access.h"
#include "zavro_agent/utils/process_runner.h"

namespace zavro_agent::actions::kestrup {

namespace {

namespace codes = constants::action_constants;
namespace errors = constants::error_codes;
using execute_engine::ExecutionResult;
using inventory::PackageFamily;
using utils::action_utils::update_action_config_return_code;
using utils::process_runner::CapturedRun;

constexpr std::size_t MAX_ERROR_OUTPUT = 400;

// The upgrades the package manager offers, or why they could not be listed.
struct Listing {
  std::vector<json> updates;
  std::optional<std::string> failure;
};

std::string failure_text(const std::vector<std::string>& argv, const CapturedRun& run) {
  std::string text = fmt::format("{} failed: ", fmt::join(argv, " "));
  if (run.timed_out) return text + "timed out";
  text += "exit status " + std::to_string(run.exit_status);
  std::string err = run.err.substr(0, MAX_ERROR_OUTPUT);
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.pop_back();
  return err.empty() ? text : text + ": " + err;
}

// get_upgrades with its listing run watched: a listing that failed gives an
// empty list there, which must not be reported as "no updates".
Listing list_upgrades(const LinuxKestrupSystem& system) {
  inventory::PackageTools tools = system.tools;
  std::optional<std::string> failure;
  tools.run = [inner = system.tools.run, &failure, family = system.tools.family](
                  const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout) {
    CapturedRun run = inner(argv, timeout);
    const bool listed = run.exit_status == 0 || (family == PackageFamily::Dnf && run.exit_status == 100);
    if (run.started && (run.timed_out || !listed)) failure = failure_text(argv, run);
    return run;
  };
  Listing listing;
  listing.updates = inventory::get_upgrades(tools);
  listing.failure = failure;
  return listing;
}

fs::path work_directory_of(const LinuxKestrupSystem& system) {
  return system.work_directory.empty() ? fs::current_path() : system.work_directory;
}

void record(json& action_config, bool ok, const json& return_code, const std::optional<std::string>& msg,
            const json& error_code) {
  update_action_config_return_code(action_config, ok, return_code, utils::json_access::value_or_null(msg), nullptr,
                                   error_code);
}

bool record_failure(json& action_config, int return_code, const std::string& msg, const char* error_code) {
  spdlog::error("process_linux_kestrup: {}", msg);
  record(action_config, false, return_code, msg, error_code);
  return false;
}

// Result of search and of an unknown command: the upload's outcome.
bool record_upload(json& action_config, const std::pair<bool, std::string>& upload) {
  const auto& [ok, msg] = upload;
  record(action_config, ok, codes::RETURN_CODE_SUCCESS, msg.empty() ? std::nullopt : std::optional(msg), nullptr);
  return ok;
}

bool search(Api& api, json& action_config, const LinuxKestrupSystem& system) {
  const inventory::PackageTools& tools = system.tools;
  if (!inventory::apt_update_if_required(SEARCH_CACHE_MAX_AGE_SECONDS, tools))
    spdlog::warn("the package cache could not be refreshed; searching the cache as it is");
  Listing listing = list_upgrades(system);
  if (listing.failure)
    return record_failure(action_config, codes::RETURN_CODE_FAILURE, *listing.failure, errors::ACTION_EXECUTE_ERROR);
  inventory::extend_upgrade_info(listing.updates, tools);
  spdlog::info("{} updates available", listing.updates.size());
  const std::string report = inventory::create_kestrupxml(listing.updates);
  return record_upload(action_config,
                       upload_kestrup_xml(api, action_config, report, std::nullopt, work_directory_of(system)));
}

bool install(Api& api, json& action_config, const fs::path& agent_root, const LinuxKestrupSystem& system) {
  if (!utils::agent_utils::has_feature_enabled(agent_root, constants::feature_constants::FEATURE_INSTALL_UPDATES)) {
    spdlog::info("process_linux_kestrup install not enabled");
    action_config["ok"] = false;
    action_config["returnCode"] = codes::RETURN_CODE_FEATURE_NOT_ENABLED;
    action_config["msg"] = "Feature not enabled";
    return true;
  }
  const Listing listing = list_upgrades(system);
  if (listing.failure)
    return record_failure(action_config, codes::RETURN_CODE_FAILURE, *listing.failure, errors::ACTION_EXECUTE_ERROR);
  std::optional<std::vector<json>> selection;
  try {
    selection = get_matching_available_updates(action_config, listing.updates);
  } catch (const std::invalid_argument& e) {
    return record_failure(action_config, codes::RETURN_CODE_FAILURE, e.what(), errors::ACTION_UNKNOWN_EXCEPTION);
  }
  const std::vector<std::string> argv =
      selection ? inventory::apt_upgrade_match(*selection, system.tools.family)
                : inventory::apt_upgrade_all(system.tools.family);
  const fs::path work_directory = work_directory_of(system);
  if (argv.empty()) {
    // A selection that names nothing available installs nothing (never everything).
    spdlog::warn("process_linux_kestrup install: none of the selected updates is available, nothing installed");
    const auto [ok, msg] = upload_kestrup_xml(api, action_config, std::nullopt,
                                              "No selected update is available: nothing installed. ", work_directory);
    record(action_config, ok, codes::RETURN_CODE_SUCCESS, msg, nullptr);
    return ok;
  }
  spdlog::info("process_linux_kestrup install: {}", fmt::join(argv, " "));
  std::vector<std::string> environment = execute_environment::entries();
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("DEBIAN_FRONTEND="); });
  environment.push_back("DEBIAN_FRONTEND=noninteractive");
  const execute_engine::RunContext context{execute_status_update::api_status_post(&api),
                                           utils::action_utils::filter_action_config_for_server(action_config),
                                           work_directory, agent_root, 0};
  const ExecutionResult result = system.install(argv, context, environment);
  // An install renders no report: the upload step says so.
  const auto [ok, msg] = upload_kestrup_xml(api, action_config, std::nullopt, result.msg, work_directory);
  record(action_config, ok, utils::json_access::value_or_null(result.return_code), msg,
         utils::json_access::value_or_null(result.error_code));
  return ok;
}

bool unknown_command(Api& api, json& action_config, const std::string& command, const LinuxKestrupSystem& system) {
  spdlog::critical("Unknown command {}", command);
  return record_upload(action_config, upload_kestrup_xml(api, action_config, minimal_kestrup_xml(), std::nullopt,
                                                         work_directory_of(system)));
}

}  // namespace

inventory::PackageTools default_package_tools() {
  inventory::PackageTools tools;
  tools.run = [](const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout) {
    return utils::process_runner::run_captured_in_environment(argv, timeout, execute_environment::entries());
  };
  return tools;
}

ExecutionResult run_install_command(const std::vector<std::string>& argv, const execute_engine::RunContext& context,
                                    const std::vector<std::string>& environment) {
  // Only a program that exists as given is run: the engine would hand any
  // other to the system shell.
  std::error_code ec;
  if (argv.empty() || !fs::path(argv.front()).is_absolute() || !fs::is_regular_file(argv.front(), ec) ||
      ::access(argv.front().c_str(), X_OK) != 0) {
    const std::string program = argv.empty() ? std::string("(none)") : argv.front();
    return {false, codes::RETURN_CODE_NOT_STARTED, "The package manager " + program + " is not available. ",
            errors::ACTION_EXECUTE_ERROR};
  }
  return execute_engine::execute_action_args(argv, context, std::nullopt, std::nullopt, environment);
}

bool process_linux_kestrup(Api& api, json& action_config, const fs::path& agent_root) {
  return run_linux_kestrup(api, action_config, agent_root, LinuxKestrupSystem{});
}

bool run_linux_kestrup(Api& api, json& action_config, const fs::path& agent_root, const LinuxKestrupSystem& system) {
  const std::string command = utils::json_access::text_or_empty(action_config, "command");
  spdlog::info("process_linux_kestrup {}: {}", command,
               utils::agent_utils::without_secrets(action_config).dump(-1, ' ', false, json::error_handler_t::replace));
  // For every later command of this action child.
  execute_environment::unset("LD_LIBRARY_PATH");
  execute_environment::set("LANG", INSTALL_LANGUAGE);
  try {
    if (command == "search") return search(api, action_config, system);
    if (command == "install") return install(api, action_config, agent_root, system);
  } catch (const inventory::PackageToolMissing& e) {
    return record_failure(action_config, codes::RETURN_CODE_NOT_STARTED, e.what(), errors::ACTION_EXECUTE_ERROR);
  }
  return unknown_command(api, action_config, command, system);
}

}  // namespace zavro_agent::actions::kestrup
