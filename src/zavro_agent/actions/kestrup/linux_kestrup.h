// The kestrup actor on Linux: `search` lists the package upgrades, renders
// them as the update report and uploads it; `install` installs the upgrades
// that the server selects (or all of them) with the package manager through
// the execution engine, behind the feature install_updates.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/execute/execute_engine.h"
#include "zavro_agent/inventory/package_upgrades.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::kestrup {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Api = utils::zavro_api_service::ZavroApiService;

inline constexpr double SEARCH_CACHE_MAX_AGE_SECONDS = 300;
inline constexpr const char* INSTALL_LANGUAGE = "en_US.UTF-8";

// Runs an install command line: the argument list, where and for whom, and
// the program's whole environment ("NAME=value").
using InstallRunner = std::function<execute_engine::ExecutionResult(
    const std::vector<std::string>& argv, const execute_engine::RunContext& context,
    const std::vector<std::string>& environment)>;

// The install runner of the agent: the execution engine, after a check that
// the program exists, so that a missing package manager is a clear error and
// never a line for the system shell.
execute_engine::ExecutionResult run_install_command(const std::vector<std::string>& argv,
                                                    const execute_engine::RunContext& context,
                                                    const std::vector<std::string>& environment);

// This computer's package tools, run with the environment of started
// programs (which the handler sets up first).
inventory::PackageTools default_package_tools();

// How the handler reaches the system. The defaults are this computer's.
struct LinuxKestrupSystem {
  inventory::PackageTools tools = default_package_tools();  // search and listing
  InstallRunner install = run_install_command;
  fs::path work_directory{};  // empty: the current directory (the action child's work directory)
};

// The handler of the dispatch table (this computer's system).
bool process_linux_kestrup(Api& api, json& action_config, const fs::path& agent_root);
// The handler with the system given. Writes ok, returnCode, msg and
// error_code into the action and returns the recorded ok (true for the
// refused install, which writes no error word).
bool run_linux_kestrup(Api& api, json& action_config, const fs::path& agent_root, const LinuxKestrupSystem& system);

}  // namespace zavro_agent::actions::kestrup
