#include "zavro_agent/actions/system_service/service_controller.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "zavro_agent/actions/system_service/linux_service_controller.h"
#include "zavro_agent/actions/system_service/macos_service_controller.h"
#include "zavro_agent/actions/system_service/windows_service_controller.h"
#include "zavro_agent/utils/thread_annotations.h"

namespace zavro_agent::actions::system_service {

namespace {

utils::Mutex system_mutex;
std::optional<ServiceSystem> installed_system GUARDED_BY(system_mutex);

const char* const OPERATION_VERBS[][2] = {{"start", "starting"},   {"stop", "stopping"}, {"restart", "restarting"},
                                         {"enable", "enabling"}, {"disable", "disabling"}};

std::string verb_of(const std::string& operation) {
  for (const auto& row : OPERATION_VERBS)
    if (operation == row[0]) return row[1];
  return operation;
}

std::string past_of(const std::string& operation) {
  if (operation == "stop") return "stopped";
  return operation.ends_with('e') ? operation + "d" : operation + "ed";
}

}  // namespace

ServiceSystem default_service_system() {
  ServiceSystem system;
  if (const char* path = std::getenv(SYSTEMCTL_OVERRIDE_VARIABLE); path && fs::path(path).is_absolute()) {
    spdlog::warn("systemctl taken from {}: {}", SYSTEMCTL_OVERRIDE_VARIABLE, path);
    system.systemctl = path;
  }
  if (const char* path = std::getenv(SYSTEMD_RUNTIME_OVERRIDE_VARIABLE); path && fs::path(path).is_absolute()) {
    spdlog::warn("systemd's runtime directory taken from {}: {}", SYSTEMD_RUNTIME_OVERRIDE_VARIABLE, path);
    system.systemd_runtime_directory = path;
  }
  return completed(std::move(system));
}

ServiceSystem completed(ServiceSystem system) {
  if (system.systemctl.empty()) {
    system.systemctl = SYSTEMCTL_CANDIDATES[0];
    for (const char* candidate : SYSTEMCTL_CANDIDATES) {
      std::error_code ec;
      if (fs::exists(candidate, ec)) {
        system.systemctl = candidate;
        break;
      }
    }
  }
  if (system.systemd_runtime_directory.empty()) system.systemd_runtime_directory = SYSTEMD_RUNTIME_DIRECTORY;
  if (!system.run) system.run = [](const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> t) {
      return utils::process_runner::run_captured(argv, t);
    };
  if (!system.file_exists) system.file_exists = [](const fs::path& p) {
      std::error_code ec;
      return fs::exists(p, ec);
    };
  return system;
}

ServiceSystem current_service_system() {
  {
    utils::MutexLock lock(system_mutex);
    if (installed_system) return completed(*installed_system);
  }
  return default_service_system();
}

void set_service_system(std::optional<ServiceSystem> system) {
  utils::MutexLock lock(system_mutex);
  installed_system = std::move(system);
}

std::unique_ptr<ServiceController> make_service_controller(const std::string& system_name,
                                                           const ServiceSystem& system) {
  const ServiceSystem full = completed(system);
  if (system_name == "Windows") return std::make_unique<WindowsServiceController>();
  if (system_name == "Darwin") return std::make_unique<MacosServiceController>(full.launchctl, full.run, full.file_exists);
  return std::make_unique<LinuxServiceController>(full.systemctl, full.run, full.systemd_runtime_directory,
                                                  full.file_exists);
}

std::string success_message(const std::string& operation, const std::string& name) {
  return "Service '" + name + "' " + past_of(operation) + " successfully.";
}

std::string failure_message(const std::string& operation, const std::string& name, const std::string& detail) {
  return "Error " + verb_of(operation) + " service '" + name + "': " + detail;
}

ControlResult control_result(const std::string& operation, const std::string& name, bool ok,
                             const std::string& detail) {
  if (ok) {
    ControlResult result{true, success_message(operation, name)};
    spdlog::info("{}", result.message);
    return result;
  }
  ControlResult result{false, failure_message(operation, name, detail)};
  spdlog::error("{}", result.message);
  return result;
}

std::optional<std::string> refused_service_name(const std::string& name) {
  if (name.starts_with('-')) return "Refusing service name '" + name + "': it begins with '-'";
  if (name.find('/') != std::string::npos) return "Refusing service name '" + name + "': it contains '/'";
  if (name.find('\0') != std::string::npos) return "Refusing service name '" + name + "': it contains a NUL character";
  return std::nullopt;
}

}  // namespace zavro_agent::actions::system_service
