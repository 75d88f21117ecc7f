// The inventory records: the full one (the computer's hardware and software,
// the agent's own facts and settings), sent at registration and by the
// fullInventory command, and the fast one (hardware and proxy settings), sent
// by the fastInventory command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zavro_agent::inventory {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline constexpr const char* INVENTORY_VERSION = "v2";
// The record files of the inventory commands, relative names: they land in
// the action child's working directory, the job's work directory.
inline constexpr const char* FULL_INVENTORY_FILE = "full_inventory.json";
inline constexpr const char* FAST_INVENTORY_FILE = "fast_inventory.json";
// The copy of the registration inventory, relative to the agent root.
inline constexpr const char* REGISTRATION_INVENTORY_FILE = "certs/full_inventory_for_registratioin.json";
// The query files of the Windows hardware inventory module, in the agent root.
inline constexpr const char* WINDOWS_HARDWARE_QUERY_FILE = "hardware_inventory.ini";
inline constexpr const char* WINDOWS_MONITORING_QUERY_FILE = "monitoring_queries.ini";

// HttpsConfigReport of https_config.ini in the agent root: cert_store and
// http_proxy (stored text or null), verify_ssl (the stored text of verify, or
// true when it is not stored). A missing or unreadable file gives the absent values.
json get_https_config_report(const fs::path& agent_root);

// RebootRequired with every flag false, as on every system but Windows.
json no_reboot_required();

// FullInventory of this computer, keys in order: version, softwareList,
// hardwareList, agent_self_test, scheduled_tasks_list, reboot_required,
// restricted_features, agent, hyper_v_guest_parameters, wsus_parameters,
// timezone, local_users, https_config. On Linux from the system's tools and
// package list; on Windows from the registry, the Task Scheduler, the self
// test and the companion modules (the hardware query file is the action's
// arg1 when it names one); on macOS from its companion module. Throws when
// the hardware inventory cannot be made (also on any other system).
json get_full_inventory_dict(const json& action_config, const fs::path& agent_root);
json get_full_inventory_dict(const fs::path& agent_root);  // without an action (registration)

// The registration inventory: builds the full inventory, stores it as
// REGISTRATION_INVENTORY_FILE (indent 4) and returns the stored record as one
// line of JSON text (", " and ": " separators, non-ASCII as \u escapes).
// Any failure is logged and gives nothing.
std::optional<std::string> get_full_inventory_for_registration(const fs::path& agent_root);

// FastInventory of this computer, keys in order: version, hardwareList,
// reboot_required, local_users, cert_store, http_proxy, https_proxy (the last
// three the stored texts of https_config.ini in the agent root, null when not
// stored). Throws like get_full_inventory_dict.
json get_fast_inventory_dict(const fs::path& agent_root);

}  // namespace zavro_agent::inventory
