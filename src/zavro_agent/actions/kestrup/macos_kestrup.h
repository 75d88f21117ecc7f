// The kestrup actor on macOS: the system's `softwareupdate` tool lists the
// available and installed updates, the agent renders them as the update
// report and uploads it; `install` and `download` hand the server's
// selection (or all updates) to the same tool through the execution engine,
// behind the feature install_updates.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/execute/execute_engine.h"
#include "zavro_agent/utils/process_runner.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::kestrup {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Api = utils::zavro_api_service::ZavroApiService;

inline constexpr const char* SOFTWAREUPDATE_PROGRAM = "/usr/sbin/softwareupdate";
inline constexpr std::chrono::seconds SOFTWAREUPDATE_LIST_TIMEOUT{1800};
inline constexpr std::chrono::seconds SOFTWAREUPDATE_HISTORY_TIMEOUT{300};

// Runs `softwareupdate` for a listing and captures its output.
using SoftwareUpdateRunner = std::function<utils::process_runner::CapturedRun(
    const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout)>;
// Runs an install or download command line for the action.
using OsUpdateCommandRunner = std::function<execute_engine::ExecutionResult(
    const std::vector<std::string>& argv, const execute_engine::RunContext& context)>;

// How the handler reaches the system. The defaults are the agent's own
// process runner and execution engine.
struct MacOSKestrupSystem {
  SoftwareUpdateRunner softwareupdate = [](const std::vector<std::string>& argv,
                                           std::optional<std::chrono::milliseconds> timeout) {
    return utils::process_runner::run_captured(argv, timeout);
  };
  OsUpdateCommandRunner run_command = [](const std::vector<std::string>& argv,
                                         const execute_engine::RunContext& context) {
    return execute_engine::execute_action_args(argv, context);
  };
  fs::path work_directory{};  // empty: the current directory (the action child's work directory)
};

// The updates of `softwareupdate --list` output: package_id and
// package_version (the label), title, version, size, recommended, action.
std::vector<json> parse_softwareupdate_list(const std::string& output);
// The entries of `softwareupdate --history` output: package_id (name and
// version), title, version, date.
std::vector<json> parse_softwareupdate_history(const std::string& output);

// A listing, or why it could not be made.
struct OsUpdateListing {
  std::vector<json> updates;
  std::optional<std::string> failure;
  bool started = true;
};
OsUpdateListing get_available_os_updates(const SoftwareUpdateRunner& run);
OsUpdateListing get_installed_os_updates(const SoftwareUpdateRunner& run);

// The command words for the selected updates (their labels; a label that
// could be read as an option is left out; none left: an empty list) or for
// all updates.
std::vector<std::string> get_install_selected_os_updates_command(const std::vector<json>& updates);
std::vector<std::string> get_download_selected_os_updates_command(const std::vector<json>& updates);
std::vector<std::string> get_install_all_os_updates_command();
std::vector<std::string> get_download_all_os_updates_command();

// The update report of the available (missing) and installed updates.
std::string create_macos_kestrupxml(const std::vector<json>& missing, const std::vector<json>& installed);

// The handler of the dispatch table (the agent's own system).
bool process_macOS_kestrup(Api& api, json& action_config, const fs::path& agent_root);
// The handler with the system given. Writes ok, returnCode, msg and
// error_code and returns the recorded ok (true for the refused install).
bool run_macos_kestrup(Api& api, json& action_config, const fs::path& agent_root, const MacOSKestrupSystem& system);

}  // namespace zavro_agent::actions::kestrup
