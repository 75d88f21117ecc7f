#include "zavro_agent/actions/system_service/service_manager.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::system_service {

namespace platform = utils::platform;

ServiceManager::ServiceManager(std::optional<std::string> service_name)
    : ServiceManager(std::move(service_name), current_service_system()) {}

ServiceManager::ServiceManager(std::optional<std::string> service_name, const ServiceSystem& system)
    : os_type_(platform::is_windows() ? "nt" : "posix"),
      platform_system_(platform::system_name()),
      service_name_(service_name.value_or(platform::is_windows() ? DEFAULT_WINDOWS_SERVICE_NAME
                                                                 : DEFAULT_SERVICE_NAME)),
      controller_(make_service_controller(platform_system_, system)) {
  spdlog::info("ServiceManager initialized for OS: {}, Platform: {}, Service: {}", os_type_, platform_system_,
               service_name_);
}

StatusResult ServiceManager::get_service_status() {
  if (auto refused = refused_service_name(service_name_)) {
    spdlog::error("{}", *refused);
    return {false, "Service Status", *refused, *refused};
  }
  return controller_->status(service_name_);
}

template <class F>
ControlResult ServiceManager::control(F&& f) {
  if (auto refused = refused_service_name(service_name_)) {
    spdlog::error("{}", *refused);
    return {false, *refused};
  }
  return f(*controller_);
}

ControlResult ServiceManager::start_service() {
  return control([&](ServiceController& c) { return c.start(service_name_); });
}
ControlResult ServiceManager::stop_service() {
  return control([&](ServiceController& c) { return c.stop(service_name_); });
}
ControlResult ServiceManager::restart_service() {
  return control([&](ServiceController& c) { return c.restart(service_name_); });
}
ControlResult ServiceManager::enable_service() {
  return control([&](ServiceController& c) { return c.enable(service_name_); });
}
ControlResult ServiceManager::disable_service() {
  return control([&](ServiceController& c) { return c.disable(service_name_); });
}

ServiceListing ServiceManager::list_running_services() { return list_running_services(current_service_system()); }

ServiceListing ServiceManager::list_running_services(const ServiceSystem& system) {
  return make_service_controller(platform::system_name(), system)->running_services();
}

std::vector<json> ServiceManager::get_all_running_services() { return list_running_services().services; }

std::vector<json> ServiceManager::get_delayed_auto_start_services() {
  return get_delayed_auto_start_services(current_service_system());
}

std::vector<json> ServiceManager::get_delayed_auto_start_services(const ServiceSystem& system) {
  if (!platform::is_windows()) return {};
  return make_service_controller(platform::system_name(), system)->delayed_auto_start_services();
}

DelayedReadiness ServiceManager::are_delayed_services_ready(int /*timeout_seconds*/) {
  return are_delayed_services_ready(current_service_system());
}

DelayedReadiness ServiceManager::are_delayed_services_ready(const ServiceSystem& system) {
  if (!platform::is_windows()) return {true, "Not Windows platform", {}};
  try {
    const std::vector<json> entries = get_delayed_auto_start_services(system);
    if (entries.empty()) return {true, "No delayed auto-start services found", {}};
    std::vector<std::string> not_running;
    std::size_t stopped = 0;
    for (const json& entry : entries) {
      if (entry.value("state", "") == "running") continue;
      ++stopped;
      if (entry["name"].is_string()) not_running.push_back(entry["name"].get<std::string>());
    }
    const std::size_t total = entries.size();
    return {stopped == 0, std::to_string(total - stopped) + "/" + std::to_string(total) + " delayed services running",
            not_running};
  } catch (const std::exception& ex) {
    spdlog::error("Error checking delayed services: {}", ex.what());
    return {false, std::string("Error checking delayed services: ") + ex.what(), {}};
  }
}

}  // namespace zavro_agent::actions::system_service
