// The Service Control Manager of a Windows computer: the configuration of a
// service (read for the agent's self test), its state, starting, stopping
// and the start type (the service controller's Windows branch).
// The binding lives with the Windows program (_WIN32); this build has none.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/platform/facility.h"
#include "zavro_agent/utils/process_runner.h"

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

enum class ScmStartType { Auto, Demand, Other };

struct ScmServiceStatus {
  int current_state = 0;  // 4: running
  std::string text;       // the whole status record as text
};

struct ScmService {
  std::string name;
  std::optional<std::string> display_name;
};

// An open Service Control Manager (full access); closed when destroyed.
// Each call throws std::runtime_error with the system's error text when it fails.
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  // Opens the service with full access and reads its configuration.
  virtual ServiceConfiguration query_service(const std::string& name) = 0;
  virtual ScmServiceStatus query_status(const std::string& name) = 0;
  // Starts the service without start arguments.
  virtual void start(const std::string& name) = 0;
  // Sends the service the stop control.
  virtual void stop(const std::string& name) = 0;
  // Changes the start type and nothing else (service type, error control,
  // binary, group, dependencies, account and display name stay; so does the
  // delayed-start flag).
  virtual void change_start_type(const std::string& name, ScmStartType type) = 0;
  // The Win32 services in every state, in enumeration order.
  virtual std::vector<ScmService> enumerate_services() = 0;
  // Opens the service and reads its configured start type.
  virtual ScmStartType query_start_type(const std::string& name) = 0;
  virtual bool query_delayed_auto_start(const std::string& name) = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Throws when the manager cannot be reached.
  virtual std::unique_ptr<ServiceControlManager> open_manager() = 0;
  // Runs a system tool of the service listing (sc) with a time limit.
  virtual utils::process_runner::CapturedRun run_tool(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout) = 0;
};

Facility<ServiceControl>& service_control();

}  // namespace zavro_agent::platform
