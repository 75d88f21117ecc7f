#include "zavro_agent/inventory/full_inventory.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "zavro_agent/actions/windows_user_management.h"
#include "zavro_agent/inventory/hardware_list.h"
#include "zavro_agent/inventory/installed_software.h"
#include "zavro_agent/inventory/inventory_dump.h"
#include "zavro_agent/inventory/json_text.h"
#include "zavro_agent/inventory/time_zone.h"
#include "zavro_agent/inventory/windows_registry_inventory.h"
#include "zavro_agent/platform/companion_modules.h"
#include "zavro_agent/utils/agent_self_test.h"
#include "zavro_agent/utils/scheduled_task.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::inventory {

namespace agent_utils = utils::agent_utils;
namespace http_utils = utils::http_utils;
namespace platform = utils::platform;
namespace platform_modules = zavro_agent::platform;

namespace {

// A stored text, or null when it is absent or its % form is broken.
json stored_text(const http_utils::HttpsConfigStore& store, const std::string& key) {
  try {
    const auto value = store.get(key);
    return utils::json_access::value_or_null(value);
  } catch (const std::exception& ex) {
    spdlog::warn("ignoring unreadable value of {} in {}: {}", key, http_utils::HTTPS_CONFIG_FILE, ex.what());
    return nullptr;
  }
}

enum class Kind { kFull, kFast };

// What the platform's collectors give; the fast record takes no software
// list and none of the Windows extras.
struct Collected {
  json software_list = json::array();
  json hardware_list;
  json reboot_required = no_reboot_required();
  json agent_self_test = nullptr;
  json scheduled_tasks_list = nullptr;
  json hyper_v_guest_parameters = json::object();
  json wsus_parameters = json::object();
  json local_users = nullptr;
};

// The hardware query file of the Windows inventory module: the action's arg1
// when it has one (relative to the agent root), else the kind's default.
fs::path windows_query_file(Kind kind, const json* action_config, const fs::path& agent_root) {
  if (kind == Kind::kFull && action_config && action_config->is_object()) {
    const json arg1 = action_config->value("arg1", json(nullptr));
    if (arg1.is_string() && !arg1.get<std::string>().empty()) return agent_root / arg1.get<std::string>();
  }
  return agent_root / (kind == Kind::kFull ? WINDOWS_HARDWARE_QUERY_FILE : WINDOWS_MONITORING_QUERY_FILE);
}

json windows_local_users() {
  try {
    auto result = actions::windows_user_management::get_local_users_with_admin_status();
    if (result.ok) return std::move(result.data);
    spdlog::error("Error getting local users with admin status: {}", result.msg.value_or(""));
  } catch (const std::exception& ex) {
    spdlog::error("Error getting local users with admin status: {}", ex.what());
  }
  return nullptr;
}

Collected collect_windows_inventory(Kind kind, const json* action_config, const fs::path& agent_root) {
  Collected c;
  c.hardware_list = json::parse(platform_modules::windows_inventory().require()->get_register_json(
      windows_query_file(kind, action_config, agent_root)));
  if (kind == Kind::kFull) {
    c.agent_self_test = utils::agent_self_test::agent_self_test();
    c.scheduled_tasks_list = utils::scheduled_task::dump_all_tasks();
  }
  c.reboot_required = platform_modules::window_monitoring().require()->reboot_pending();
  if (kind == Kind::kFull) {
    c.software_list = windows_registry::get_software_inventory();
    c.hyper_v_guest_parameters = windows_registry::hyper_v_guest_parameters();
    c.wsus_parameters = windows_registry::wsus_parameters();
  }
  c.local_users = windows_local_users();
  return c;
}

// The platform's collectors. The Windows and macOS hardware lists come from
// companion modules of the agent that this program does not contain.
Collected collect_platform_inventory(Kind kind, const json* action_config, const fs::path& agent_root) {
  const std::string system = platform::system_name();
  if (platform::is_windows()) return collect_windows_inventory(kind, action_config, agent_root);
  Collected c;
  std::string hardware_text;
  if (system.starts_with("Linux")) {
    c.hardware_list = get_hardware_list();
    if (kind == Kind::kFull) c.software_list = get_software_inventory();
    return c;
  }
  if (system.starts_with("Darwin")) {
    hardware_text = platform_modules::macos_inventory().require()->get_register_json();
    if (kind == Kind::kFull) c.software_list = platform_modules::macos_inventory().require()->get_software_inventory();
  } else {
    spdlog::error("hardware Inventory on posix / {} not implemented yet", system);
  }
  // An empty or broken hardware text fails the whole build.
  c.hardware_list = json::parse(hardware_text);
  return c;
}

}  // namespace

json get_https_config_report(const fs::path& agent_root) {
  json report = {{"cert_store", nullptr}, {"http_proxy", nullptr}, {"verify_ssl", true}};
  try {
    const http_utils::HttpsConfigStore store(agent_root);
    report["cert_store"] = stored_text(store, "cert_store");
    report["http_proxy"] = stored_text(store, "http_proxy");
    if (json verify = stored_text(store, "verify"); !verify.is_null()) report["verify_ssl"] = verify;
  } catch (const std::exception& ex) {
    spdlog::error("unable to read {}: {}", (agent_root / http_utils::HTTPS_CONFIG_FILE).string(), ex.what());
  }
  return report;
}

json no_reboot_required() {
  return {{"Overall_Reboot_Required", false},
          {"Component_Based_Servicing", false},
          {"Auto_Update", false},
          {"Session_Manager", false}};
}

json get_full_inventory_dict(const fs::path& agent_root) { return get_full_inventory_dict(nullptr, agent_root); }

json get_full_inventory_dict(const json& action_config, const fs::path& agent_root) {
  json https_config = get_https_config_report(agent_root);
  Collected collected = collect_platform_inventory(Kind::kFull, &action_config, agent_root);
  json inventory = json::object();
  inventory["version"] = INVENTORY_VERSION;
  inventory["softwareList"] = std::move(collected.software_list);
  inventory["hardwareList"] = std::move(collected.hardware_list);
  inventory["agent_self_test"] = std::move(collected.agent_self_test);
  inventory["scheduled_tasks_list"] = std::move(collected.scheduled_tasks_list);
  inventory["reboot_required"] = std::move(collected.reboot_required);
  inventory["restricted_features"] = agent_utils::get_restricted_features(agent_root);
  inventory["agent"] = agent_utils::get_agent_info(agent_root);
  inventory["hyper_v_guest_parameters"] = std::move(collected.hyper_v_guest_parameters);
  inventory["wsus_parameters"] = std::move(collected.wsus_parameters);
  inventory["timezone"] = get_time_zone();
  inventory["local_users"] = std::move(collected.local_users);
  inventory["https_config"] = std::move(https_config);
  return inventory;
}

json get_fast_inventory_dict(const fs::path& agent_root) {
  static constexpr const char* SETTINGS[] = {"cert_store", "http_proxy", "https_proxy"};
  json settings = json::object();
  for (const char* key : SETTINGS) settings[key] = nullptr;
  try {
    const http_utils::HttpsConfigStore store(agent_root);
    for (const char* key : SETTINGS) settings[key] = stored_text(store, key);
  } catch (const std::exception& ex) {
    spdlog::error("unable to read {}: {}", (agent_root / http_utils::HTTPS_CONFIG_FILE).string(), ex.what());
  }
  Collected collected = collect_platform_inventory(Kind::kFast, nullptr, agent_root);
  json inventory = json::object();
  inventory["version"] = INVENTORY_VERSION;
  inventory["hardwareList"] = std::move(collected.hardware_list);
  inventory["reboot_required"] = std::move(collected.reboot_required);
  inventory["local_users"] = std::move(collected.local_users);
  for (const char* key : SETTINGS) inventory[key] = std::move(settings[key]);
  return inventory;
}

std::optional<std::string> get_full_inventory_for_registration(const fs::path& agent_root) {
  try {
    const json inventory = get_full_inventory_dict(agent_root);
    return to_json_text(dump_inventory(inventory, agent_root / REGISTRATION_INVENTORY_FILE));
  } catch (const std::exception& ex) {
    spdlog::critical("could not get register json {}", ex.what());
    return std::nullopt;
  }
}

}  // namespace zavro_agent::inventory
