#include "zavro_agent/actions/system_service/macos_service_controller.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/system_service/tool_run.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::actions::system_service {

namespace {
using std::chrono::milliseconds;

std::vector<std::string> fields_of(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}
}  // namespace

StatusResult MacosServiceController::status(const std::string& name) {
  StatusResult result{false, "macOS Service Status", "", ""};
  const auto run = run_({launchctl_.string(), "list"}, milliseconds(STATUS_TIMEOUT));
  if (auto error = tool_unreadable(run, "launchctl", STATUS_TIMEOUT)) {
    result.message = "Error querying service '" + name + "' with launchctl: " + *error;
    result.details = *error;
    spdlog::error("{}", result.message);
    return result;
  }
  const std::string output = utils::utf8::to_valid_utf8(run.out);
  if (output.find(name) == std::string::npos) {
    result.message = "Service '" + name + "' is NOT running or not loaded.";
    result.details = output;
    return result;
  }
  for (std::string_view line : utils::string_utils::split_lines(output)) {
    if (line.find(name) == std::string_view::npos) continue;
    const auto fields = fields_of(line);
    result.details = std::string(line);
    if (fields.size() >= 3) {
      result.running = fields[0] != "-" && all_digits(fields[0]);
      result.message = result.running ? "Service '" + name + "' is running with PID " + fields[0] + "."
                                      : "Service '" + name + "' is loaded but not running.";
    } else {
      result.message = "Service '" + name + "' status unclear.";
    }
    return result;
  }
  result.message = "Service '" + name + "' found but status unclear.";
  result.details = output;
  return result;
}

ControlResult MacosServiceController::control(const std::string& operation, const std::vector<std::string>& args,
                                              const std::string& name) {
  std::vector<std::string> argv{launchctl_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = run_(argv, milliseconds(CONTROL_TIMEOUT));
  const auto failure = tool_failure(run, "launchctl", CONTROL_TIMEOUT);
  return control_result(operation, name, !failure, failure.value_or(""));
}

ControlResult MacosServiceController::restart(const std::string& name) {
  const ControlResult stopped = stop(name);
  if (!stopped.ok) return {false, "Failed to stop service: " + stopped.message};
  utils::clock().sleep_for(utils::Seconds(1));
  const ControlResult started = start(name);
  if (!started.ok) return {false, "Failed to start service: " + started.message};
  return control_result("restart", name, true);
}

std::optional<fs::path> MacosServiceController::find_plist_file(const std::string& name) const {
  for (const char* folder : PLIST_FOLDERS) {
    const fs::path candidate = fs::path(folder) / (name + ".plist");
    if (file_exists_(candidate)) return candidate;
  }
  return std::nullopt;
}

ControlResult MacosServiceController::load(const std::string& operation, const std::string& verb,
                                           const std::string& name) {
  const auto plist = find_plist_file(name);
  if (!plist) {
    ControlResult result{false, "Could not find plist file for service '" + name + "'"};
    spdlog::error("{}", result.message);
    return result;
  }
  return control(operation, {verb, "-w", plist->string()}, name);
}

ControlResult MacosServiceController::enable(const std::string& name) { return load("enable", "load", name); }
ControlResult MacosServiceController::disable(const std::string& name) { return load("disable", "unload", name); }

ServiceListing MacosServiceController::running_services() {
  ServiceListing listing;
  const auto run = run_({launchctl_.string(), "list"}, milliseconds(LISTING_TIMEOUT));
  std::optional<std::string> error = tool_unreadable(run, "launchctl", LISTING_TIMEOUT);
  if (!error && run.exit_status != 0)
    error = fmt::format("launchctl list ended with exit status {}: {}", run.exit_status,
                        utils::string_utils::trim(utils::utf8::to_valid_utf8(run.err)));
  if (!error && !utils::utf8::is_valid_utf8(run.out)) error = "launchctl list gave output that is not UTF-8";
  if (error) {
    spdlog::error("Error getting running services: {}", *error);
    listing.ok = false;
    listing.error = *error;
    return listing;
  }
  listing.services = parse_launchctl_list(run.out);
  return listing;
}

std::vector<json> parse_launchctl_list(const std::string& output) {
  std::vector<json> services;
  bool header = true;
  for (std::string_view line : utils::string_utils::split_lines(output)) {
    if (header) {
      header = false;
      continue;
    }
    const auto fields = fields_of(line);
    if (fields.size() < 3) continue;
    const bool stopped = fields[0] == "-";
    services.push_back(json{{"name", fields[2]},
                            {"pid", stopped ? json(nullptr) : json(fields[0])},
                            {"state", stopped ? "stopped" : "running"}});
  }
  return services;
}

}  // namespace zavro_agent::actions::system_service
