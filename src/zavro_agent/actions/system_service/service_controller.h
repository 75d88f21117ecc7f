// Control of one operating-system service by name, and the listing of the
// services that run, behind one interface with a branch per system: systemd
// through systemctl on Linux, launchctl on macOS, the Service Control Manager
// on Windows (the platform's service_control facility). ServiceManager picks
// the branch by the system's name at run time.
//
// Every tool runs by its absolute path, without a shell, each value one
// argument of its own, through the process runner with a time limit. No
// operation throws: failures come back as a false flag with a message.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/process_runner.h"

namespace zavro_agent::actions::system_service {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using utils::process_runner::CapturedRun;

inline constexpr const char* DEFAULT_SERVICE_NAME = "zavro-agent";
inline constexpr const char* DEFAULT_WINDOWS_SERVICE_NAME = "ZAVRO-Agent";
inline constexpr const char* LAUNCHCTL_PROGRAM = "/bin/launchctl";
inline constexpr const char* SYSTEMCTL_CANDIDATES[] = {"/usr/bin/systemctl", "/bin/systemctl"};
// Only the test programs set this: the systemctl that the agent runs in place of the system's.
inline constexpr const char* SYSTEMCTL_OVERRIDE_VARIABLE = "ZAVRO_TEST_SYSTEMCTL";
// systemd makes this directory at boot: it exists exactly while systemd is the
// running service manager (a container or WSL without systemd has none).
inline constexpr const char* SYSTEMD_RUNTIME_DIRECTORY = "/run/systemd/system";
// Only the test programs set this: the directory looked at in place of SYSTEMD_RUNTIME_DIRECTORY.
inline constexpr const char* SYSTEMD_RUNTIME_OVERRIDE_VARIABLE = "ZAVRO_TEST_SYSTEMD_RUNTIME";

inline constexpr std::chrono::seconds LISTING_TIMEOUT{30};
inline constexpr std::chrono::seconds STATUS_TIMEOUT{60};
inline constexpr std::chrono::seconds CONTROL_TIMEOUT{600};

// (success, message)
struct ControlResult {
  bool ok = false;
  std::string message;
  bool operator==(const ControlResult&) const = default;
};

// (running, test name, message, details)
struct StatusResult {
  bool running = false;
  std::string test_name;
  std::string message;
  std::string details;
};

// The running services, or why they could not be listed. A failed listing
// is never the same as "nothing runs", except where no service manager runs
// at all: then manager_running is false and nothing can run as a service.
struct ServiceListing {
  bool ok = true;
  std::string error;           // why the listing failed
  std::vector<json> services;  // RunningServiceEntry records in the tool's order
  bool manager_running = true;  // false only with ok false: the listing failed because no service manager runs
};

// (all running, message, names not running)
struct DelayedReadiness {
  bool all_running = true;
  std::string message;
  std::vector<std::string> not_running;
};

// Runs one tool to its end (argv[0] is an absolute path).
using ToolRunner =
    std::function<CapturedRun(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout)>;

// ---- how the branches reach the system ----

struct ServiceSystem {
  fs::path systemctl;                            // empty: the first of SYSTEMCTL_CANDIDATES that exists
  fs::path systemd_runtime_directory;            // empty: SYSTEMD_RUNTIME_DIRECTORY
  fs::path launchctl = LAUNCHCTL_PROGRAM;
  ToolRunner run;                                // empty: the process runner
  std::function<bool(const fs::path&)> file_exists;  // empty: the file system (plist search, systemd's directory)
};

// This computer's tools: systemctl from SYSTEMCTL_OVERRIDE_VARIABLE when a
// test program set it to an absolute path, else the first candidate found;
// systemd's runtime directory likewise from SYSTEMD_RUNTIME_OVERRIDE_VARIABLE.
ServiceSystem default_service_system();
// The process-wide system (the default unless a test installed one).
ServiceSystem current_service_system();
// Tests: installs the tools for every ServiceManager built later (none: the default).
void set_service_system(std::optional<ServiceSystem> system);
// Fills the empty members with the defaults.
ServiceSystem completed(ServiceSystem system);

// ---- the interface ----

class ServiceController {
 public:
  virtual ~ServiceController() = default;
  virtual StatusResult status(const std::string& name) = 0;
  virtual ControlResult start(const std::string& name) = 0;
  virtual ControlResult stop(const std::string& name) = 0;
  virtual ControlResult restart(const std::string& name) = 0;
  virtual ControlResult enable(const std::string& name) = 0;
  virtual ControlResult disable(const std::string& name) = 0;
  virtual ServiceListing running_services() = 0;
  // Windows only; the other systems have none.
  virtual std::vector<json> delayed_auto_start_services() { return {}; }
};

// The branch of a system name: "Windows", "Darwin", anything else Linux.
std::unique_ptr<ServiceController> make_service_controller(const std::string& system_name,
                                                           const ServiceSystem& system);

// The shared message texts of the control operations.
std::string success_message(const std::string& operation, const std::string& name);
std::string failure_message(const std::string& operation, const std::string& name, const std::string& detail);
// Logs and returns the result of one control operation.
ControlResult control_result(const std::string& operation, const std::string& name, bool ok,
                             const std::string& detail = "");

// Why a service name may not be passed to a tool, or nothing when it may.
std::optional<std::string> refused_service_name(const std::string& name);

}  // namespace zavro_agent::actions::system_service
