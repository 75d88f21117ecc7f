#include "zavro_agent/actions/system_service/windows_service_controller.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/system_service/tool_run.h"
#include "zavro_agent/utils/code_page_text.h"
#include "zavro_agent/utils/json_access.h"
#include "zavro_agent/utils/string_utils.h"

namespace zavro_agent::actions::system_service {

namespace {
using platform::ScmService;
using platform::ScmServiceStatus;
using platform::ScmStartType;
using platform::ServiceControlManager;
using utils::string_utils::trim;

std::unique_ptr<ServiceControlManager> open_manager() { return platform::service_control().require()->open_manager(); }

const char* const PER_USER_PREFIXES[] = {
    "WpnUserService_",      "CDPUserSvc_",          "OneSyncSvc_",
    "UnistoreSvc_",         "PimIndexMaintenanceSvc_", "UserDataSvc_",
    "DevicePickerUserSvc_", "DevicesFlowUserSvc_",  "PrintWorkflowUserSvc_",
    "UdkUserSvc_",          "MessagingService_",    "BcastDVRUserService_",
    "BluetoothUserService_", "CaptureService_",     "ConsentUxUserSvc_",
    "CredentialEnrollmentManagerUserSvc_", "DeviceAssociationBrokerSvc_", "cbdhsvc_",
    "NPSMSvc_"};

std::string after_colon(const std::string& line) { return trim(line.substr(line.find(':') + 1)); }
}  // namespace

StatusResult WindowsServiceController::status(const std::string& name) {
  StatusResult result{false, "Windows Service Status", "", ""};
  try {
    const ScmServiceStatus status = open_manager()->query_status(name);
    result.running = status.current_state == SERVICE_RUNNING_STATE;
    result.message = result.running
                         ? "Service '" + name + "' is running."
                         : fmt::format("Service '{}' is NOT running. Status code: {}", name, status.current_state);
    result.details = status.text;
  } catch (const std::exception& ex) {
    result.message = "Error querying service '" + name + "': " + ex.what();
    result.details = ex.what();
    spdlog::error("{}", result.message);
  }
  return result;
}

template <class F>
ControlResult WindowsServiceController::call(const std::string& operation, const std::string& name, F&& f) {
  try {
    const std::unique_ptr<ServiceControlManager> manager = open_manager();
    f(*manager);
  } catch (const std::exception& ex) {
    return control_result(operation, name, false, ex.what());
  }
  return control_result(operation, name, true);
}

ControlResult WindowsServiceController::start(const std::string& name) {
  return call("start", name, [&](ServiceControlManager& scm) { scm.start(name); });
}
ControlResult WindowsServiceController::stop(const std::string& name) {
  return call("stop", name, [&](ServiceControlManager& scm) { scm.stop(name); });
}
ControlResult WindowsServiceController::restart(const std::string& name) {
  return call("restart", name, [&](ServiceControlManager& scm) {
    scm.stop(name);
    scm.start(name);
  });
}
ControlResult WindowsServiceController::enable(const std::string& name) {
  return call("enable", name, [&](ServiceControlManager& scm) { scm.change_start_type(name, ScmStartType::Auto); });
}
ControlResult WindowsServiceController::disable(const std::string& name) {
  return call("disable", name,
              [&](ServiceControlManager& scm) { scm.change_start_type(name, ScmStartType::Demand); });
}

ServiceListing WindowsServiceController::running_services() {
  ServiceListing listing;
  CapturedRun run;
  std::optional<std::string> error;
  try {
    run = platform::service_control().require()->run_tool({"sc", "query", "state=", "all"},
                                                       std::chrono::milliseconds(LISTING_TIMEOUT));
    error = tool_unreadable(run, "sc", LISTING_TIMEOUT);
  } catch (const std::exception& ex) {
    error = ex.what();
  }
  // sc writes in the console's code page (localized names and states).
  if (!error && run.exit_status != 0)
    error = fmt::format("sc query ended with exit status {}: {}", run.exit_status,
                        trim(utils::code_page_text::console_output(run.err)));
  if (error) {
    spdlog::error("Error getting running services: {}", *error);
    listing.ok = false;
    listing.error = *error;
    return listing;
  }
  listing.services = parse_sc_query(utils::code_page_text::console_output(run.out));
  return listing;
}

std::vector<json> parse_sc_query(const std::string& output) {
  std::vector<json> services;
  std::optional<json> current;
  auto close = [&] {
    if (current && (*current)["state"].is_string() &&
        (*current)["state"].get<std::string>().find("RUNNING") != std::string::npos)
      services.push_back(*current);
    current.reset();
  };
  for (std::string_view raw : utils::string_utils::split_lines(output)) {
    const std::string line = trim(raw);
    if (line.starts_with("SERVICE_NAME:")) {
      close();
      current = json{{"name", after_colon(line)}, {"display_name", nullptr}, {"state", nullptr}};
    } else if (current && line.starts_with("DISPLAY_NAME:")) {
      (*current)["display_name"] = after_colon(line);
    } else if (current && line.starts_with("STATE")) {
      (*current)["state"] = after_colon(line);
    }
  }
  close();
  return services;
}

std::vector<json> WindowsServiceController::delayed_auto_start_services() {
  std::vector<json> entries;
  try {
    const std::unique_ptr<ServiceControlManager> scm = open_manager();
    for (const ScmService& service : scm->enumerate_services()) {
      ScmStartType start_type;
      try {
        start_type = scm->query_start_type(service.name);
      } catch (const std::exception& ex) {
        spdlog::debug("Could not query service {}: {}", service.name, ex.what());
        continue;
      }
      if (start_type != ScmStartType::Auto) continue;
      try {
        if (!scm->query_delayed_auto_start(service.name)) continue;
        const ScmServiceStatus status = scm->query_status(service.name);
        entries.push_back(json{{"name", service.name},
                               {"display_name", utils::json_access::value_or_null(service.display_name)},
                               {"state", status.current_state == SERVICE_RUNNING_STATE ? "running" : "stopped"},
                               {"start_type", "AUTO_START_DELAYED"}});
      } catch (const std::exception&) {
        continue;  // the setting or the status could not be read: skipped without a log line
      }
    }
  } catch (const std::exception& ex) {
    spdlog::error("Error getting delayed auto-start services: {}", ex.what());
  }
  return entries;
}

bool is_per_user_service(const std::string& name) {
  for (const char* prefix : PER_USER_PREFIXES)
    if (name.starts_with(prefix)) return true;
  // Else an instance suffix: "_" and five hexadecimal digits at the end.
  constexpr std::size_t SUFFIX = 6;
  if (name.size() < SUFFIX || name[name.size() - SUFFIX] != '_') return false;
  return std::all_of(name.end() - (SUFFIX - 1), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

}  // namespace zavro_agent::actions::system_service
