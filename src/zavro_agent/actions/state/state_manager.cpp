#include "zavro_agent/actions/state/state_manager.h"

#include <sys/utsname.h>

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/system_service/service_manager.h"
#include "zavro_agent/actions/system_service/windows_service_controller.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/system_info.h"
#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::actions::state {

namespace platform = utils::platform;
using system_service::ServiceManager;
using utils::generic_status_update::GenericStatusUpdate;

namespace {

std::string uname_description() {
  struct utsname names {};
  if (::uname(&names) != 0) return platform::system_name();
  return fmt::format("{}-{}-{}", names.sysname, names.release, names.machine);
}

void append(GenericStatusUpdate* reporter, const std::string& line) {
  if (reporter) reporter->append_stdout(line + "\n");
}

// A list of texts or of port numbers from the action; other values are skipped.
std::vector<std::string> texts_of(const json& action, const char* key) {
  std::vector<std::string> out;
  const auto it = action.find(key);
  if (it == action.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_string())
      out.push_back(v.get<std::string>());
    else
      spdlog::warn("{}: ignoring {}, not a service name", key, v.dump());
  }
  return out;
}

std::vector<int> ports_of(const json& action, const char* key) {
  std::vector<int> out;
  const auto it = action.find(key);
  if (it == action.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() <= 65535)
      out.push_back(v.get<int>());
    else
      spdlog::warn("{}: ignoring {}, not a port number", key, v.dump());
  }
  return out;
}

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The running services of a snapshot. Where no service manager runs nothing
// runs as a service: the list is empty and no_manager tells why. Any other
// failed listing throws.
struct GatheredServices {
  std::vector<json> services;
  std::optional<std::string> no_manager;
};

GatheredServices gather_services(const std::vector<std::string>& ignore, const StateSystem& system) {
  const system_service::ServiceListing listing = system.running_services();
  if (!listing.ok && !listing.manager_running) return {{}, listing.error};
  if (!listing.ok) throw std::runtime_error("the running services could not be listed: " + listing.error);
  GatheredServices gathered;
  for (const json& service : listing.services) {
    const std::string name = service.value("name", "");
    if (platform::is_windows() && system_service::is_per_user_service(name)) continue;
    if (contains(ignore, name)) continue;
    gathered.services.push_back(service);
  }
  return gathered;
}

std::vector<json> ports(Protocol protocol, const std::vector<int>& ignore, const StateSystem& system) {
  const bool tcp = protocol == Protocol::Tcp;
  const SocketListing listing = system.sockets(protocol);
  if (!listing.ok) {
    spdlog::error("Error getting {} ports: {}", tcp ? "TCP" : "UDP", listing.error);
    throw std::runtime_error(fmt::format("the open {} ports could not be listed: {}", tcp ? "TCP" : "UDP",
                                         listing.error));
  }
  std::vector<json> entries;
  for (const SocketEntry& socket : listing.sockets) {
    if (socket.port >= FIRST_EPHEMERAL_PORT) continue;
    if (contains(ignore, socket.port)) continue;
    json entry = {{"port", socket.port}, {"address", socket.address}};
    if (socket.has_owner) {
      if (tcp && platform::is_windows() && socket.process_name == ONEDRIVE_SYNC_PROCESS) continue;
      entry["process_name"] = utils::json_access::value_or_null(socket.process_name);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The key of an entry in its list: the service name, or port and address.
std::string key_of(const json& entry, bool service) {
  if (service) return entry.at("name").get<std::string>();
  return std::to_string(entry.at("port").get<long long>()) + "|" + entry.at("address").get<std::string>();
}

// Key -> the last entry of that key, in the order keys first appear.
std::vector<std::pair<std::string, json>> keyed(const json& list, bool service) {
  std::vector<std::pair<std::string, json>> out;
  std::map<std::string, std::size_t> at;
  for (const json& entry : list) {
    const std::string key = key_of(entry, service);
    if (auto it = at.find(key); it != at.end())
      out[it->second].second = entry;
    else {
      at.emplace(key, out.size());
      out.emplace_back(key, entry);
    }
  }
  return out;
}

json delta_of(const json& saved, const json& current, bool service) {
  const auto old_entries = keyed(saved, service);
  const auto new_entries = keyed(current, service);
  std::map<std::string, bool> old_keys, new_keys;
  for (const auto& [key, entry] : old_entries) old_keys[key] = true;
  for (const auto& [key, entry] : new_entries) new_keys[key] = true;
  json delta = {{"added", json::array()}, {"removed", json::array()}, {"unchanged", json::array()}};
  for (const auto& [key, entry] : new_entries) delta[old_keys.contains(key) ? "unchanged" : "added"].push_back(entry);
  for (const auto& [key, entry] : old_entries)
    if (!new_keys.contains(key)) delta["removed"].push_back(entry);
  return delta;
}

// The list of a snapshot (empty when absent), checked entry by entry.
json checked_list(const json& snapshot, const char* key, bool service) {
  const auto it = snapshot.find(key);
  if (it == snapshot.end() || it->is_null()) return json::array();
  if (!it->is_array()) throw std::runtime_error(fmt::format("'{}' is not a list", key));
  for (const json& entry : *it) {
    const bool good = entry.is_object() &&
                      (service ? entry.contains("name") && entry["name"].is_string()
                               : entry.contains("port") && entry["port"].is_number_integer() &&
                                     entry.contains("address") && entry["address"].is_string());
    if (!good) throw std::runtime_error(fmt::format("an entry of '{}' is malformed: {}", key, entry.dump()));
  }
  return *it;
}

// Reads a saved snapshot and checks its shape; throws std::runtime_error with the reason.
json read_snapshot(const fs::path& file) {
  const auto text = utils::fs_utils::read_file(file);
  if (!text) throw std::runtime_error("cannot read the saved state " + file.string());
  json snapshot;
  try {
    snapshot = json::parse(*text);
  } catch (const std::exception& ex) {
    throw std::runtime_error("the saved state " + file.string() + " is not valid JSON: " + ex.what());
  }
  if (!snapshot.is_object()) throw std::runtime_error("the saved state " + file.string() + " is not a JSON object");
  try {
    snapshot["services"] = checked_list(snapshot, "services", true);
    snapshot["tcp_ports"] = checked_list(snapshot, "tcp_ports", false);
    snapshot["udp_ports"] = checked_list(snapshot, "udp_ports", false);
  } catch (const std::exception& ex) {
    throw std::runtime_error("the saved state " + file.string() + " is malformed: " + ex.what());
  }
  return snapshot;
}

json snapshot_of(const std::string& name, const StateSystem& system, json services, json tcp, json udp) {
  return json{{"state_name", name},
              {"timestamp", utils::time_utils::local_iso(utils::clock().now())},
              {"platform", system.platform_description()},
              {"services", std::move(services)},
              {"tcp_ports", std::move(tcp)},
              {"udp_ports", std::move(udp)}};
}

void write_snapshot(const fs::path& file, const json& snapshot) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error("cannot create " + file.parent_path().string() + ": " + ec.message());
  utils::fs_utils::write_file_atomic(file, snapshot.dump(2) + "\n");
}

std::string name_used(const StateRequest& request) { return request.state_name.value_or(UNNAMED_STATE); }

// Windows after a recent boot: waits until the delayed-start services of the saved state run.
void wait_for_delayed_services(const json& saved, GenericStatusUpdate* reporter, const StateSystem& system) {
  const auto uptime = system.uptime_seconds();
  if (!uptime || *uptime >= RECENT_BOOT_SECONDS) return;
  append(reporter, fmt::format("Windows uptime is {:.1f} minutes. Waiting for delayed auto-start services that "
                               "were in saved state...",
                               *uptime / 60));
  std::map<std::string, bool> saved_names;
  for (const json& service : saved["services"]) saved_names[service["name"].get<std::string>()] = true;
  auto missing = [&] {
    std::vector<std::string> names;
    for (const std::string& name : system.delayed_services_ready().not_running)
      if (saved_names.contains(name)) names.push_back(name);
    return names;
  };
  const auto start = utils::clock().steady_now();
  auto elapsed = [&] { return utils::Seconds(utils::clock().steady_now() - start).count(); };
  while (elapsed() < DELAYED_SERVICES_WAIT_SECONDS) {
    if (missing().empty()) {
      append(reporter, fmt::format("All delayed services from saved state are running after {:.1f} seconds",
                                   elapsed()));
      return;
    }
    utils::clock().sleep_for(utils::Seconds(DELAYED_SERVICES_POLL_SECONDS));
  }
  const auto names = missing();
  if (names.empty()) return;
  std::string shown;
  for (std::size_t i = 0; i < names.size() && i < 10; ++i) shown += (i ? ", " : "") + names[i];
  append(reporter, fmt::format("Timeout after {:.1f} seconds. {} delayed services from saved state still not "
                               "running: {}",
                               elapsed(), names.size(), shown));
}

void keep_only(json& delta, const std::vector<std::string>& names) {
  if (names.empty()) return;
  for (const char* list : {"added", "removed", "unchanged"}) {
    json kept = json::array();
    for (const json& e : delta[list])
      if (contains(names, e["name"].get<std::string>())) kept.push_back(e);
    delta[list] = std::move(kept);
  }
}

void keep_only(json& delta, const std::vector<int>& ports) {
  if (ports.empty()) return;
  for (const char* list : {"added", "removed", "unchanged"}) {
    json kept = json::array();
    for (const json& e : delta[list])
      if (contains(ports, static_cast<int>(e["port"].get<long long>()))) kept.push_back(e);
    delta[list] = std::move(kept);
  }
}

std::string text_or_na(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "N/A";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

StateSystem completed(StateSystem system) {
  if (!system.running_services) system.running_services = [] { return ServiceManager::list_running_services(); };
  if (!system.sockets) system.sockets = [](Protocol p) { return list_sockets(p); };
  if (!system.uptime_seconds) system.uptime_seconds = [] { return utils::system_info::uptime_seconds(); };
  if (!system.delayed_services_ready)
    system.delayed_services_ready = [] { return ServiceManager::are_delayed_services_ready(); };
  if (!system.platform_description) system.platform_description = uname_description;
  return system;
}

StateRequest state_request_of(const json& action_config) {
  StateRequest request;
  if (const auto it = action_config.find("stateName"); it != action_config.end() && !it->is_null())
    request.state_name = it->is_string() ? it->get<std::string>() : it->dump();
  request.ignore_services = texts_of(action_config, "ignoreServices");
  request.ignore_tcp_ports = ports_of(action_config, "ignoreTcpPorts");
  request.ignore_udp_ports = ports_of(action_config, "ignoreUdpPorts");
  request.include_only_services = texts_of(action_config, "includeOnlyServices");
  request.include_only_tcp_ports = ports_of(action_config, "includeOnlyTcpPorts");
  request.include_only_udp_ports = ports_of(action_config, "includeOnlyUdpPorts");
  return request;
}

fs::path state_file(const StateRequest& request, const fs::path& agent_root) {
  if (!request.state_name) {
    const fs::path work = request.work_directory.empty() ? fs::current_path() : request.work_directory;
    return work / (std::string(UNNAMED_STATE) + ".json");
  }
  const std::string& name = *request.state_name;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    throw std::runtime_error("the state name may not contain a path separator");
  if (name == "..") throw std::runtime_error("the state name may not be a parent-directory reference");
  if (name.find('\0') != std::string::npos) throw std::runtime_error("the state name may not contain a NUL character");
  return agent_root / SAVED_STATES_DIRECTORY / (name + ".json");
}

std::vector<json> get_running_services(const std::vector<std::string>& ignore, const StateSystem& system) {
  return gather_services(ignore, system).services;
}

std::vector<json> get_listening_tcp_ports(const std::vector<int>& ignore, const StateSystem& system) {
  return ports(Protocol::Tcp, ignore, system);
}

std::vector<json> get_listening_udp_ports(const std::vector<int>& ignore, const StateSystem& system) {
  return ports(Protocol::Udp, ignore, system);
}

json calculate_delta(const json& saved, const json& current) {
  auto list = [](const json& snapshot, const char* key) {
    const auto it = snapshot.find(key);
    return it == snapshot.end() || !it->is_array() ? json::array() : *it;
  };
  return json{{"services", delta_of(list(saved, "services"), list(current, "services"), true)},
              {"tcp_ports", delta_of(list(saved, "tcp_ports"), list(current, "tcp_ports"), false)},
              {"udp_ports", delta_of(list(saved, "udp_ports"), list(current, "udp_ports"), false)}};
}

StateOutcome save_state(const StateRequest& request, const fs::path& agent_root, const StateSystem& given) {
  const std::string name = name_used(request);
  try {
    const StateSystem system = completed(given);
    const fs::path file = state_file(request, agent_root);
    spdlog::info("Gathering state information for '{}'", name);
    GatheredServices services = gather_services(request.ignore_services, system);
    if (services.no_manager) spdlog::warn("The state holds no services: {}", *services.no_manager);
    const json snapshot = snapshot_of(name, system, std::move(services.services),
                                      get_listening_tcp_ports(request.ignore_tcp_ports, system),
                                      get_listening_udp_ports(request.ignore_udp_ports, system));
    write_snapshot(file, snapshot);
    const std::size_t n = snapshot["services"].size(), t = snapshot["tcp_ports"].size(),
                      u = snapshot["udp_ports"].size();
    const std::string message =
        fmt::format("State '{}' saved successfully with {} services, {} TCP ports, and {} UDP ports", name, n, t, u);
    spdlog::info("{}", message);
    return {true, message,
            json{{"state_name", name},
                 {"state_file", file.string()},
                 {"services_count", n},
                 {"tcp_ports_count", t},
                 {"udp_ports_count", u}}};
  } catch (const std::exception& ex) {
    const std::string message = fmt::format("Error saving state '{}': {}", name, ex.what());
    spdlog::error("{}", message);
    return {false, message, nullptr};
  }
}

StateOutcome check_state(const StateRequest& request, const fs::path& agent_root, GenericStatusUpdate* reporter,
                         const StateSystem& given) {
  const std::string name = name_used(request);
  try {
    const StateSystem system = completed(given);
    const fs::path file = state_file(request, agent_root);
    json saved;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) {
      spdlog::info("State file {} not found", file.string());
      append(reporter, "State file not found. Creating empty state '" + name + "'...");
      saved = snapshot_of(name, system, json::array(), json::array(), json::array());
      write_snapshot(file, saved);
      append(reporter, "Empty state '" + name + "' created successfully.");
    } else {
      saved = read_snapshot(file);
    }
    if (platform::is_windows()) wait_for_delayed_services(saved, reporter, system);

    append(reporter, "Gathering current state information...");
    GatheredServices services = gather_services(request.ignore_services, system);
    if (services.no_manager) {
      // Services saved while a service manager ran cannot be told from services that stopped.
      if (!saved["services"].empty())
        throw std::runtime_error(fmt::format("the running services could not be listed, and the saved state holds {} "
                                             "services: {}",
                                             saved["services"].size(), *services.no_manager));
      spdlog::warn("Services are not compared, neither side holds any: {}", *services.no_manager);
    }
    const json current = snapshot_of(name, system, std::move(services.services),
                                     get_listening_tcp_ports(request.ignore_tcp_ports, system),
                                     get_listening_udp_ports(request.ignore_udp_ports, system));
    json delta = calculate_delta(saved, current);
    keep_only(delta["services"], request.include_only_services);
    keep_only(delta["tcp_ports"], request.include_only_tcp_ports);
    keep_only(delta["udp_ports"], request.include_only_udp_ports);

    const json summary = {{"services_added", delta["services"]["added"].size()},
                          {"services_removed", delta["services"]["removed"].size()},
                          {"tcp_ports_added", delta["tcp_ports"]["added"].size()},
                          {"tcp_ports_removed", delta["tcp_ports"]["removed"].size()},
                          {"udp_ports_added", delta["udp_ports"]["added"].size()},
                          {"udp_ports_removed", delta["udp_ports"]["removed"].size()}};
    bool has_changes = false;
    for (const auto& [key, count] : summary.items()) has_changes = has_changes || count.get<std::size_t>() > 0;
    const auto saved_timestamp = saved.find("timestamp");
    json result = {{"state_name", utils::json_access::value_or_null(request.state_name)},
                   {"saved_timestamp", saved_timestamp == saved.end() ? json(nullptr) : *saved_timestamp},
                   {"has_changes", has_changes},
                   {"delta", std::move(delta)},
                   {"summary", summary}};
    const std::string message = fmt::format(
        "State comparison complete: {} services added, {} services removed, {} TCP ports added, {} TCP ports "
        "removed, {} UDP ports added, {} UDP ports removed",
        summary["services_added"].get<std::size_t>(), summary["services_removed"].get<std::size_t>(),
        summary["tcp_ports_added"].get<std::size_t>(), summary["tcp_ports_removed"].get<std::size_t>(),
        summary["udp_ports_added"].get<std::size_t>(), summary["udp_ports_removed"].get<std::size_t>());
    spdlog::info("{}", message);
    return {true, message, std::move(result)};
  } catch (const std::exception& ex) {
    const std::string message = fmt::format("Error checking state '{}': {}", name, ex.what());
    spdlog::error("{}", message);
    return {false, message, nullptr};
  }
}

void report_check_state_to_status_update(GenericStatusUpdate* reporter, const json& check_result) {
  const json& summary = check_result["summary"];
  const json& delta = check_result["delta"];
  auto count = [&](const char* key) { return summary[key].get<std::size_t>(); };
  append(reporter, "State check complete:");
  append(reporter, fmt::format("  Services: +{} -{}", count("services_added"), count("services_removed")));
  append(reporter, fmt::format("  TCP ports: +{} -{}", count("tcp_ports_added"), count("tcp_ports_removed")));
  append(reporter, fmt::format("  UDP ports: +{} -{}", count("udp_ports_added"), count("udp_ports_removed")));
  struct Section {
    const char* kind;
    const char* list;
    const char* heading;
    const char* sign;
  };
  const Section sections[] = {{"services", "added", "Services added:", "+"},
                              {"services", "removed", "Services removed:", "-"},
                              {"tcp_ports", "added", "TCP ports added:", "+"},
                              {"tcp_ports", "removed", "TCP ports removed:", "-"},
                              {"udp_ports", "added", "UDP ports added:", "+"},
                              {"udp_ports", "removed", "UDP ports removed:", "-"}};
  for (const Section& s : sections) {
    const json& entries = delta[s.kind][s.list];
    if (entries.empty()) continue;
    append(reporter, "");
    append(reporter, s.heading);
    spdlog::info("{}", s.heading);
    const bool service = std::string(s.kind) == "services";
    for (const json& e : entries) {
      append(reporter, fmt::format("  {} {}", s.sign, service ? text_or_na(e, "name") : text_or_na(e, "port")));
      if (service)
        spdlog::info("  {} {} ({})", s.sign, text_or_na(e, "name"), text_or_na(e, "display_name"));
      else
        spdlog::info("  {} {}:{} ({})", s.sign, text_or_na(e, "address"), text_or_na(e, "port"),
                     text_or_na(e, "process_name"));
    }
  }
}

FiveValues process_save_state(utils::zavro_api_service::ZavroApiService& /*api*/, json& action_config,
                              const fs::path& agent_root) {
  const StateOutcome outcome = save_state(state_request_of(action_config), agent_root);
  if (outcome.ok) return FiveValues{true, outcome.message, outcome.data, 0, nullptr};
  return FiveValues{false, outcome.message, nullptr, 1, "SAVE_STATE_FAILED"};
}

FiveValues process_check_state(utils::zavro_api_service::ZavroApiService& api, json& action_config,
                               const fs::path& agent_root) {
  const StateRequest request = state_request_of(action_config);
  GenericStatusUpdate& reporter = GenericStatusUpdate::fresh();
  reporter.set_api_service(&api, action_config, false);
  reporter.start_periodic_send();
  reporter.update_stage("checking_state");
  const std::string shown = request.state_name && !request.state_name->empty() ? *request.state_name : "default";
  append(&reporter, "Checking state '" + shown + "'...");

  StateOutcome outcome = check_state(request, agent_root, &reporter);
  if (outcome.ok)
    report_check_state_to_status_update(&reporter, outcome.data);
  else
    append(&reporter, "Check state failed: " + outcome.message);
  reporter.stop_periodic_send();

  if (!outcome.ok) return FiveValues{false, outcome.message, json{{"has_changes", nullptr}}, 1, "CHECK_STATE_FAILED"};
  utils::zavro_api_service::RequestOptions options;
  options.json = outcome.data;
  const auto sent = api.request("POST", utils::zavro_api_service::ZAVRO_API_CHECK_STATE, options);
  if (!sent.ok) spdlog::warn("Failed to send check_state result to server: {}", sent.error.value_or("request failed"));
  return FiveValues{true, outcome.message, json{{"has_changes", outcome.data["has_changes"]}}, 0, nullptr};
}

}  // namespace zavro_agent::actions::state
