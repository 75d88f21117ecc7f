#include "zavro_agent/actions/agent_update/agent_update.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "zavro_agent/actions/action_handlers.h"
#include "zavro_agent/actions/download2_checksums.h"
#include "zavro_agent/actions/execute/execute_command_line.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/inventory/installed_software.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/generic_status_update.h"
#include "zavro_agent/utils/json_access.h"
#include "zavro_agent/utils/last_action_result.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::actions::agent_update {

namespace {

using utils::action_utils::update_action_config_return_code;
using utils::json_access::find_text;

constexpr int kDownloadFailed = constants::action_constants::RETURN_CODE_INSTALLER_DOWNLOAD_FAILED;

std::string joined(const std::vector<std::string>& argv) { return fmt::format("{}", fmt::join(argv, " ")); }

// Records the failed download and logs why; a non-zero code recorded before stays.
std::nullopt_t download_failed(json& action_config, const std::string& message) {
  spdlog::error("Unable to download new agent {}", message);
  json return_code = kDownloadFailed;
  if (action_config.is_object() && action_config.contains("returnCode") &&
      action_config["returnCode"].is_number_integer() && action_config["returnCode"].get<long long>() != 0)
    return_code = action_config["returnCode"];
  update_action_config_return_code(action_config, false, return_code, message);
  return std::nullopt;
}

// The first download's file name when the engine reports success for it.
std::optional<std::string> downloaded_name(const SuccessMessageData& result) {
  if (!result.ok || !result.data.is_object()) return std::nullopt;
  const json& results = result.data.value("download_results", json::array());
  if (!results.is_array() || results.empty() || !results[0].is_object()) return std::nullopt;
  const json& first = results[0];
  if (first.value("download_ok", json(false)) != true) return std::nullopt;
  const std::string* name = find_text(first, "filename_after_download");
  if (!name) return std::nullopt;
  return *name;
}

// A name that stays inside the download directory.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A folder of its own (mode 0700) for one download, removed with what is in it.
class StagingDirectory {
 public:
  explicit StagingDirectory(const fs::path& parent) {
    std::string name = (parent / ("." + std::string(INSTALLER_BASE_NAME) + "-XXXXXX")).string();
    if (!::mkdtemp(name.data()))
      throw std::system_error(errno, std::generic_category(), "unable to create a folder in " + parent.string());
    path_ = name;
  }
  ~StagingDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) spdlog::warn("Unable to remove {}: {}", path_.string(), ec.message());
  }
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies the regular file (never through a link) into the target through the
// shared atomic writer: the target is replaced only by the complete copy.
void store_copy(const fs::path& from, const fs::path& target) {
  const utils::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throw std::system_error(errno, std::generic_category(), "unable to open " + from.string());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error(from.string() + " is not a regular file");
  utils::fs_utils::AtomicFileWriter out(target, {.mode = 0600, .exact_mode = true, .sync = true});
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "unable to read " + from.string());
    if (n == 0) break;
    out.write(std::string_view(block.data(), static_cast<size_t>(n)));
  }
  out.commit();
}

const char* system_label(const std::string& system_name) {
  if (system_name == "Windows") return "Windows";
  if (system_name == "Darwin") return "macOS";
  return "Linux";
}

}  // namespace

AgentUpdateSystem agent_update_system_for(Api& api, const fs::path& agent_root) {
  AgentUpdateSystem system;
  system.download = action_processor::built_in_action_handlers().process_download;
  system.run_installer = [&api, agent_root](const std::vector<std::string>& argv, const json& execute_action) {
    execute_engine::RunContext context{utils::generic_status_update::api_status_post(&api),
                                       utils::action_utils::filter_action_config_for_server(execute_action),
                                       fs::current_path(), agent_root, 0};
    return execute_engine::execute_action_args(argv, context, execute_action.value("options", std::string("NO_KILL")));
  };
  system.send_early_result = [&api](json& result) {
    return utils::last_action_result::send_last_action_result(api, result);
  };
  return system;
}

bool is_sha1_digest(const std::string& text) {
  size_t digits = 0;
  for (const unsigned char c : text) {
    if (!std::isalnum(c)) continue;
    if (!std::isxdigit(c)) return false;
    ++digits;
  }
  return digits == 40;
}

std::string installer_file_name(const std::string& system_name, const fs::path& system_root) {
  const std::string base = INSTALLER_BASE_NAME;
  if (system_name == "Windows") return base + ".exe";
  if (system_name == "Darwin") return base + ".pkg";
  if (system_name == "Linux" && inventory::is_rpm_based(system_root)) return base + ".rpm";
  if (system_name == "Linux" && inventory::is_deb_based(system_root)) return base + ".deb";
  return base;
}

std::optional<fs::path> download_agent_installer(Api& api, json& action_config, const fs::path& agent_root,
                                                 const AgentUpdateSystem& system, const std::string& installer_name) {
  // Copies: the record grows below, which may move its values.
  auto text = [&](const char* key) {
    const std::string* value = find_text(action_config, key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  };
  const std::optional<std::string> url = text("arg1");
  const std::optional<std::string> checksum = text("arg2");
  spdlog::info("downloading agent setup from: {}", url.value_or("None"));
  if (!url || url->empty()) return download_failed(action_config, "no installer URL given (arg1)");
  if (!checksum || !is_sha1_digest(*checksum))
    return download_failed(action_config, "refused: the installer's SHA-1 digest (arg2) is missing or malformed");
  if (!system.download) return download_failed(action_config, "the download engine is not part of this agent");

  // The engine may take the name the download server gives, and replaces a
  // file of that name: it writes into a private folder, and only the checked
  // copy reaches the current directory, under the installer's own name.
  const fs::path installer = fs::current_path() / installer_name;
  std::optional<StagingDirectory> staging;
  try {
    staging.emplace(fs::current_path());
  } catch (const std::exception& ex) {
    return download_failed(action_config, ex.what());
  }
  action_config["destinationDirectory"] = staging->path().string();
  action_config["downloads"] =
      json::array({{{"sources", json::array({{{"url", *url}}})}, {"checksum_algorithm", "sha1"}, {"checksum", *checksum}}});
  SuccessMessageData result;
  try {
    result = system.download(api, action_config, agent_root);
  } catch (const std::exception& ex) {
    action_config.erase("destinationDirectory");
    return download_failed(action_config, std::string("download error: ") + ex.what());
  }
  action_config.erase("destinationDirectory");
  const auto name = downloaded_name(result);
  if (!name) return download_failed(action_config, result.msg.value_or("download failed"));
  if (!plain_file_name(*name)) return download_failed(action_config, "unusable installer file name " + *name);
  spdlog::info("installer downloaded as {}, stored as {}", *name, installer.string());
  try {
    store_copy(staging->path() / *name, installer);
  } catch (const std::exception& ex) {
    return download_failed(action_config, fmt::format("unable to store the installer as {}: {}", installer.string(),
                                                      ex.what()));
  }

  std::optional<std::string> digest;
  try {
    digest = download2::calculate_checksum(installer, "sha1");
  } catch (const std::exception& ex) {
    spdlog::error("Unable to read {}: {}", installer.string(), ex.what());
  }
  if (!download2::compare_checksums(digest, *checksum)) {
    std::error_code ec;
    fs::remove(installer, ec);
    return download_failed(action_config, fmt::format("installer {} does not match its SHA-1 digest {} != {}",
                                                      installer.string(), digest.value_or("None"), *checksum));
  }
  return installer;
}

std::optional<std::vector<std::string>> installer_command(const std::string& system_name, const fs::path& installer,
                                                          const json& installer_parameters,
                                                          const fs::path& system_root) {
  std::vector<std::string> params;
  if (installer_parameters.is_string() && !installer_parameters.get<std::string>().empty())
    params = execute_command_line::split_command_line(installer_parameters.get<std::string>());
  else if (!installer_parameters.is_null() && !installer_parameters.is_string())
    params = execute_command_line::split_command_line(installer_parameters.dump());

  std::vector<std::string> argv;
  if (system_name == "Windows") {
    argv = {installer.string(), "/S"};
    argv.insert(argv.end(), params.begin(), params.end());
  } else if (system_name == "Darwin") {
    argv = {MAC_OS_INSTALLER, "-pkg", installer.string(), "-target", "/"};
  } else if (system_name == "Linux" && inventory::is_rpm_based(system_root)) {
    argv = {inventory::rpm_command(system_root).string()};
    argv.insert(argv.end(), params.begin(), params.end());
    argv.insert(argv.end(), {"-Uvh", installer.string()});
  } else if (system_name == "Linux" && inventory::is_deb_based(system_root)) {
    argv = {(system_root / "usr/bin/dpkg").string()};
    argv.insert(argv.end(), params.begin(), params.end());
    argv.insert(argv.end(), {"-i", installer.string()});
  } else {
    return std::nullopt;
  }
  return argv;
}

bool process_windows_service_update(Api& api, json& action_config, const fs::path& agent_root) {
  return run_service_update("Windows", api, action_config, agent_root, agent_update_system_for(api, agent_root));
}

bool process_mac_os_service_update(Api& api, json& action_config, const fs::path& agent_root) {
  return run_service_update("Darwin", api, action_config, agent_root, agent_update_system_for(api, agent_root));
}

bool process_linux_service_update(Api& api, json& action_config, const fs::path& agent_root) {
  return run_service_update("Linux", api, action_config, agent_root, agent_update_system_for(api, agent_root));
}

bool run_service_update(const std::string& system_name, Api& api, json& action_config, const fs::path& agent_root,
                        const AgentUpdateSystem& system) {
  spdlog::info("Updating ZAVRO {} agent", system_label(system_name));
  const auto installer = download_agent_installer(api, action_config, agent_root, system,
                                                  installer_file_name(system_name, system.system_root));
  if (!installer) return false;

  const json params = action_config.is_object() ? action_config.value("arg3", json(nullptr)) : json(nullptr);
  const auto argv = installer_command(system_name, *installer, params, system.system_root);
  if (!argv) {
    spdlog::warn(system_name == "Linux" ? "Unknown Linux distribution, cannot determine package manager"
                                        : "No installer known for this system");
    return false;
  }
  json execute_action = utils::action_utils::filter_action_config_for_server(action_config);
  execute_action["arg1"] = joined(*argv);
  execute_action["options"] = "NO_KILL";
  spdlog::info("agent update command line: {}", execute_action["arg1"].get<std::string>());

  // The installer may stop this agent: the server hears from it first.
  json early = action_config;
  update_action_config_return_code(early, true, 0, EARLY_RESULT_MESSAGE);
  if (system.send_early_result) system.send_early_result(early);

  const execute_engine::ExecutionResult result = system.run_installer(*argv, execute_action);
  spdlog::info("installer ended: ok {}, return code {}", result.ok,
               result.return_code ? std::to_string(*result.return_code) : "None");
  spdlog::info("service update finish");
  return true;
}

}  // namespace zavro_agent::actions::agent_update
