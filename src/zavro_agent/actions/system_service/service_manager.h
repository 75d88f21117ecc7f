// ServiceManager: one operating-system service by name, on the branch of
// the system the agent runs on (chosen at run time by the system's name),
// and the listings of running and delayed-start services.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zavro_agent/actions/system_service/service_controller.h"

namespace zavro_agent::actions::system_service {

class ServiceManager {
 public:
  // Without a name: "ZAVRO-Agent" on Windows, "zavro-agent" elsewhere. The
  // process-wide service system (current_service_system) unless one is given.
  explicit ServiceManager(std::optional<std::string> service_name = std::nullopt);
  ServiceManager(std::optional<std::string> service_name, const ServiceSystem& system);

  const std::string& os_type() const { return os_type_; }                  // "nt" or "posix"
  const std::string& platform_system() const { return platform_system_; }  // "Linux", "Darwin", "Windows"
  const std::string& service_name() const { return service_name_; }

  // A name that begins with "-" or holds "/" is refused before any tool runs.
  StatusResult get_service_status();
  ControlResult start_service();
  ControlResult stop_service();
  ControlResult restart_service();
  ControlResult enable_service();
  ControlResult disable_service();

  // The running services, or why they could not be listed.
  static ServiceListing list_running_services();
  static ServiceListing list_running_services(const ServiceSystem& system);
  // The running services; empty when the listing failed (the failure is logged).
  static std::vector<json> get_all_running_services();
  // Windows: the services with delayed automatic start; elsewhere none.
  static std::vector<json> get_delayed_auto_start_services();
  static std::vector<json> get_delayed_auto_start_services(const ServiceSystem& system);
  // Whether those have all come up; timeout_seconds is not used (the caller waits).
  static DelayedReadiness are_delayed_services_ready(int timeout_seconds = 300);
  static DelayedReadiness are_delayed_services_ready(const ServiceSystem& system);

 private:
  template <class F>
  ControlResult control(F&& f);
  std::string os_type_;
  std::string platform_system_;
  std::string service_name_;
  std::unique_ptr<ServiceController> controller_;
};

}  // namespace zavro_agent::actions::system_service
