#include "zavro_agent/actions/system_service/linux_service_controller.h"

#include <sstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/system_service/tool_run.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::actions::system_service {

namespace {
using std::chrono::milliseconds;

void erase_all(std::string& text, const std::string& part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part)) text.erase(at, part.size());
}
}  // namespace

StatusResult LinuxServiceController::status(const std::string& name) {
  StatusResult result{false, "Linux Service Status", "", ""};
  const auto run = run_({systemctl_.string(), "is-active", name}, milliseconds(STATUS_TIMEOUT));
  if (auto error = tool_unreadable(run, "systemctl", STATUS_TIMEOUT)) {
    result.message = "Error querying service '" + name + "' with systemctl: " + *error;
    result.details = *error;
    spdlog::error("{}", result.message);
    return result;
  }
  const std::string output = utils::string_utils::trim(utils::utf8::to_valid_utf8(run.out));
  result.details = output;
  result.running = output == "active";
  result.message = result.running ? "Service '" + name + "' is running."
                                  : "Service '" + name + "' is NOT running. systemctl output: " + output;
  spdlog::info("{}", result.message);
  return result;
}

ControlResult LinuxServiceController::control(const std::string& operation, const std::string& name) {
  const auto run = run_({systemctl_.string(), operation, name}, milliseconds(CONTROL_TIMEOUT));
  const auto failure = tool_failure(run, "systemctl", CONTROL_TIMEOUT);
  return control_result(operation, name, !failure, failure.value_or(""));
}

ServiceListing LinuxServiceController::running_services() {
  ServiceListing listing;
  const auto run = run_({systemctl_.string(), "list-units", "--type=service", "--state=running", "--no-pager", "--plain"},
                        milliseconds(LISTING_TIMEOUT));
  std::optional<std::string> error = tool_unreadable(run, "systemctl", LISTING_TIMEOUT);
  if (!error && run.exit_status != 0)
    error = fmt::format("systemctl list-units ended with exit status {}: {}", run.exit_status,
                        utils::string_utils::trim(utils::utf8::to_valid_utf8(run.err)));
  if (!error && !utils::utf8::is_valid_utf8(run.out)) error = "systemctl list-units gave output that is not UTF-8";
  if (error) {
    listing.ok = false;
    listing.error = *error;
    if (!file_exists_(systemd_runtime_directory_)) {
      // A container or WSL without systemd: systemctl is there, systemd is not.
      listing.manager_running = false;
      listing.error += fmt::format(" (systemd does not run on this computer: {} is missing)",
                                   systemd_runtime_directory_.string());
      spdlog::warn("No running services listed: {}", listing.error);
      return listing;
    }
    spdlog::error("Error getting running services: {}", *error);
    return listing;
  }
  listing.services = parse_systemctl_running_units(run.out);
  return listing;
}

std::vector<json> parse_systemctl_running_units(const std::string& output) {
  std::vector<json> services;
  for (std::string_view raw : utils::string_utils::split_lines(output)) {
    const std::string line = utils::string_utils::trim(raw);
    if (line.find(".service") == std::string::npos) continue;
    std::istringstream words(line);
    std::string name;
    words >> name;
    erase_all(name, ".service");
    services.push_back(json{{"name", name}, {"state", "running"}});
  }
  return services;
}

}  // namespace zavro_agent::actions::system_service
