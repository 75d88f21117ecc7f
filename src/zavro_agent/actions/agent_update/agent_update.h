// The agent's self-update: downloads the agent's installer with a SHA-1
// check, tells the server that it is ready to install, and runs the
// installer of the operating system (dpkg or rpm on Linux, installer on
// macOS, the setup program on Windows) as an execute action that the
// server's kill flag cannot stop. The update command of the actor service
// reaches the Windows and macOS forms; the service core calls the form of its
// own system when the login asks for an agent update.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/execute/execute_engine.h"
#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::agent_update {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Api = utils::zavro_api_service::ZavroApiService;

inline constexpr const char* EARLY_RESULT_MESSAGE = "Agent downloaded, ready to install";
// The installer's own name in the download directory (an extension follows
// by system): never a name of a file that the agent keeps.
inline constexpr const char* INSTALLER_BASE_NAME = "zavro-agent-installer";
inline constexpr const char* MAC_OS_INSTALLER = "/usr/sbin/installer";

// The multi-source download of the action's "downloads" list (the download
// engine's handler shape).
using Downloader = std::function<SuccessMessageData(Api& api, json& action_config, const fs::path& agent_root)>;
// Runs the installer (argument list, no shell) as the execute action given.
using InstallerRunner =
    std::function<execute_engine::ExecutionResult(const std::vector<std::string>& argv, const json& execute_action)>;
// Sends a result record to the server; true once accepted.
using ResultSender = std::function<bool(json& result)>;

// How the update reaches the system. The defaults (agent_update_system_for)
// are the agent's own.
struct AgentUpdateSystem {
  Downloader download;  // empty: this build has no download engine
  InstallerRunner run_installer;
  ResultSender send_early_result;
  fs::path system_root = "/";  // rpm and dpkg are looked for below it
};

// The download engine's handler slot, the execution engine in the current
// directory with the client's status posts, and the final-result sender.
AgentUpdateSystem agent_update_system_for(Api& api, const fs::path& agent_root);

// True for 40 hexadecimal digits, separators (anything not a letter or
// digit) left aside as the checksum comparison does.
bool is_sha1_digest(const std::string& text);

// The installer's file name on a system: INSTALLER_BASE_NAME with ".exe",
// ".pkg", ".rpm" or ".deb" (rpm or dpkg below the system root), else none.
std::string installer_file_name(const std::string& system_name, const fs::path& system_root = "/");

// Downloads the installer named by arg1 (SHA-1 in arg2) and stores it in the
// current directory as installer_name. Whatever name the download server
// gives, the download lands in a private folder of its own first, so no file
// of the current directory (the agent root, at login) is deleted or replaced
// but installer_name itself. Returns the installer's absolute path, or
// nothing after recording ok false and returnCode 3 (unless a non-zero code
// is already recorded) with the reason. An empty or malformed digest is
// refused before anything is downloaded; the stored file's digest is checked
// again.
std::optional<fs::path> download_agent_installer(Api& api, json& action_config, const fs::path& agent_root,
                                                 const AgentUpdateSystem& system, const std::string& installer_name);

// The installer's command line on a system ("Windows", "Darwin", "Linux"),
// arg3 split into words by the execute engine's splitter; nothing on Linux
// without rpm or dpkg below the system root, or on another system.
std::optional<std::vector<std::string>> installer_command(const std::string& system_name, const fs::path& installer,
                                                          const json& installer_parameters,
                                                          const fs::path& system_root = "/");

// The handlers: false when the download failed or no installer command was
// found, true once the installer has run (its outcome is not examined).
bool process_windows_service_update(Api& api, json& action_config, const fs::path& agent_root);
bool process_mac_os_service_update(Api& api, json& action_config, const fs::path& agent_root);
bool process_linux_service_update(Api& api, json& action_config, const fs::path& agent_root);
// The same for the system named, with the system given.
bool run_service_update(const std::string& system_name, Api& api, json& action_config, const fs::path& agent_root,
                        const AgentUpdateSystem& system);

}  // namespace zavro_agent::actions::agent_update
