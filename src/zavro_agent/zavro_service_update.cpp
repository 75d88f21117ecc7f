// The agent update on the login's word: the latest-version question to the
// server and the hand-over to the installer operation of this system.
#include <sys/utsname.h>

#include <spdlog/spdlog.h>

#include "zavro_agent/actions/agent_update/agent_update.h"
#include "zavro_agent/utils/json_access.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/zavro_service.h"

namespace zavro_agent::zavro_service {

namespace {

namespace api = utils::zavro_api_service;
using utils::json_access::find_text;
using utils::json_access::text_or_empty;

constexpr const char* kUpdateWorkDirectory = "work/1";

struct SystemRelease {
  std::string release;
  std::string machine;
};

SystemRelease system_release() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return {u.release, u.machine};
}

// Goes back to the directory it was made in, whatever happened meanwhile.
class RestoreCurrentDirectory {
 public:
  RestoreCurrentDirectory() {
    std::error_code ec;
    previous_ = std::filesystem::current_path(ec);
  }
  ~RestoreCurrentDirectory() {
    if (previous_.empty()) return;
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    if (ec) spdlog::error("Unable to return to {}: {}", previous_.string(), ec.message());
  }
  RestoreCurrentDirectory(const RestoreCurrentDirectory&) = delete;
  RestoreCurrentDirectory& operator=(const RestoreCurrentDirectory&) = delete;

 private:
  fs::path previous_;
};

}  // namespace

ZavroService::AgentInstallers ZavroService::default_agent_installers() {
  return {actions::agent_update::process_windows_service_update, actions::agent_update::process_mac_os_service_update,
          actions::agent_update::process_linux_service_update};
}

void ZavroService::agent_update() {
  spdlog::info("Checking for ZAVRO agent updates");
  const std::string system = utils::platform::system_name();
  const SystemRelease release = system_release();
  spdlog::info("Checking latest version with params: os={}, osversion={}, arch={}", system, release.release,
               release.machine);
  if (!apiService) {
    spdlog::error("Unable to check for agent updates: no API client");
    return;
  }
  api::RequestOptions options;
  options.data_for_url_expand = json{{"host_name", host_name()},
                                     {"version", identity.agent_version},
                                     {"os", system},
                                     {"osversion", release.release},
                                     {"arch", release.machine}};
  const api::RequestResult result = apiService->request("GET", api::ZAVRO_API_AGENT_LATEST_VERSION, options);
  if (!result.ok || !result.response) {
    spdlog::error("Unable to check for agent updates: {}", result.error.value_or("no answer"));
    return;
  }

  RestoreCurrentDirectory restore;
  json info;
  try {
    info = result.response->parse_json();
  } catch (const std::exception& ex) {
    spdlog::error("Unable to parse latest version response: {}", ex.what());
    return;
  }
  try {
    spdlog::debug("Latest version info: {}", info.dump());
    const std::string latest = text_or_empty(info, "latestVersion");
    if (info.value("updateRequired", json(false)) != true) {
      spdlog::info("Agent is up to date (current: {}, latest: {})", identity.agent_version, latest);
      return;
    }
    const std::string* url = find_text(info, "downloadUrl");
    const std::string* checksum = find_text(info, "checksum");
    if (!url || url->empty() || !checksum || checksum->empty()) {
      spdlog::warn("Update available but missing download_url or checksum in response");
      return;
    }
    spdlog::info("Update available: {} -> {}", identity.agent_version, latest);
    spdlog::info("Download URL: {}", *url);
    json update{{"arg1", *url}, {"arg2", *checksum}, {"arg3", info.value("installerParams", json(nullptr))}};

    const fs::path update_directory = agent_root() / kUpdateWorkDirectory;
    if (!fs::exists(update_directory)) {
      fs::create_directories(update_directory);
      spdlog::info("directory work/1 created for agent update process");
    }
    // The installer is downloaded into the agent root.
    fs::current_path(agent_root());
    const AgentInstaller* installer = nullptr;
    if (system == "Windows") {
      spdlog::info("Executing Windows agent update");
      installer = &agent_installers.windows_update;
    } else if (system == "Darwin") {
      spdlog::info("Executing macOS agent update");
      installer = &agent_installers.mac_os_update;
    } else if (system == "Linux") {
      spdlog::info("Executing Linux agent update");
      installer = &agent_installers.linux_update;
    } else {
      spdlog::warn("Agent update not implemented for {}", system);
    }
    if (installer && *installer) (*installer)(*apiService, update, agent_root());
  } catch (const std::exception& ex) {
    spdlog::error("Error during agent update: {}", ex.what());
  }
}

}  // namespace zavro_agent::zavro_service
