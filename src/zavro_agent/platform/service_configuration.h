// The configuration of a Windows service as the Service Control Manager
// keeps it, read for the agent's self test.
// The binding lives with the Windows program (_WIN32); this build has none.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zavro_agent::platform {

inline constexpr int SERVICE_AUTO_START = 2;
inline constexpr int SERVICE_DEMAND_START = 3;
inline constexpr int SERVICE_DISABLED = 4;

struct ServiceConfiguration {
  std::string binary_path;
  int start_type = SERVICE_DEMAND_START;
  int error_control = 0;
  std::string load_order_group;
  nlohmann::ordered_json failure_actions;  // reset period, reboot message, command, actions (type, delay)
  bool delayed_auto_start = false;
  bool failure_actions_on_non_crash_failures = false;
};

// An open Service Control Manager (full access); closed when destroyed.
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  // Opens the service with full access and reads its configuration; throws when it cannot.
  virtual ServiceConfiguration query_service(const std::string& name) = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Throws when the manager cannot be reached.
  virtual std::unique_ptr<ServiceControlManager> open_manager() = 0;
};

ServiceControl& service_control();
void install_service_control(ServiceControl* stand_in);  // nullptr restores the system's

}  // namespace zavro_agent::platform
