// The save_state and check_state commands: a snapshot of the running
// services and the open TCP and UDP ports, stored under saved_states/ (or in
// the job's work directory for the unnamed state), and its comparison with
// the computer as it is now.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/actions/state/socket_listing.h"
#include "zavro_agent/actions/system_service/service_controller.h"
#include "zavro_agent/utils/generic_status_update.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::state {

using json = nlohmann::ordered_json;

inline constexpr const char* SAVED_STATES_DIRECTORY = "saved_states";
inline constexpr const char* UNNAMED_STATE = "save_state";
inline constexpr int FIRST_EPHEMERAL_PORT = 49152;
inline constexpr double RECENT_BOOT_SECONDS = 300;
inline constexpr double DELAYED_SERVICES_WAIT_SECONDS = 300;
inline constexpr double DELAYED_SERVICES_POLL_SECONDS = 20;
inline constexpr const char* ONEDRIVE_SYNC_PROCESS = "OneDrive.Sync.Service.exe";

// How the snapshots reach the system. The defaults are this computer's.
struct StateSystem {
  std::function<system_service::ServiceListing()> running_services;  // ServiceManager's listing
  std::function<SocketListing(Protocol)> sockets;                    // list_sockets
  std::function<std::optional<double>()> uptime_seconds;
  std::function<system_service::DelayedReadiness()> delayed_services_ready;
  std::function<std::string()> platform_description;  // system-release-machine
};
StateSystem completed(StateSystem system);

// The action keys of both commands.
struct StateRequest {
  std::optional<std::string> state_name;  // none: the unnamed state in the work directory
  std::vector<std::string> ignore_services;
  std::vector<int> ignore_tcp_ports;
  std::vector<int> ignore_udp_ports;
  std::vector<std::string> include_only_services;
  std::vector<int> include_only_tcp_ports;
  std::vector<int> include_only_udp_ports;
  fs::path work_directory;  // empty: the current directory (the action child's work directory)
};
StateRequest state_request_of(const json& action_config);

// (success, message, data)
struct StateOutcome {
  bool ok = false;
  std::string message;
  json data;  // save: its return data; check: the StateCheckResult; null on failure
};

// The snapshot file of a state, or why the name is refused (a path
// separator, a parent-directory reference or a NUL character).
fs::path state_file(const StateRequest& request, const fs::path& agent_root);

// The gatherers; each throws std::runtime_error when its listing failed.
// Where no service manager runs, the services are none (not a failure);
// check_state then fails only when the saved state holds services.
std::vector<json> get_running_services(const std::vector<std::string>& ignore, const StateSystem& system);
std::vector<json> get_listening_tcp_ports(const std::vector<int>& ignore, const StateSystem& system);
std::vector<json> get_listening_udp_ports(const std::vector<int>& ignore, const StateSystem& system);

// Added, removed and unchanged entries of services (by name) and ports (by
// port and address) from the saved snapshot to the current one.
json calculate_delta(const json& saved, const json& current);

StateOutcome save_state(const StateRequest& request, const fs::path& agent_root, const StateSystem& system = {});
StateOutcome check_state(const StateRequest& request, const fs::path& agent_root,
                         utils::generic_status_update::GenericStatusUpdate* reporter, const StateSystem& system = {});
// The summary lines of a comparison for the operator; the details go to the log.
void report_check_state_to_status_update(utils::generic_status_update::GenericStatusUpdate* reporter,
                                         const json& check_result);

FiveValues process_save_state(utils::zavro_api_service::ZavroApiService& api, json& action_config,
                              const fs::path& agent_root);
FiveValues process_check_state(utils::zavro_api_service::ZavroApiService& api, json& action_config,
                               const fs::path& agent_root);

}  // namespace zavro_agent::actions::state
