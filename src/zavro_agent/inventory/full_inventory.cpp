#include "zavro_agent/inventory/full_inventory.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "zavro_agent/inventory/hardware_list.h"
#include "zavro_agent/inventory/installed_software.h"
#include "zavro_agent/inventory/inventory_dump.h"
#include "zavro_agent/inventory/json_text.h"
#include "zavro_agent/inventory/time_zone.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::inventory {

namespace agent_utils = utils::agent_utils;
namespace http_utils = utils::http_utils;
namespace platform = utils::platform;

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

struct Collected {
  json software_list;
  json hardware_list;
};

enum class Kind { kFull, kFast };

// The platform's collectors; the fast record takes no software list. The
// Windows and macOS collectors are companion modules this program does not
// contain.
Collected collect_platform_inventory(Kind kind) {
  const std::string system = platform::system_name();
  if (platform::is_linux()) {
    json hardware = get_hardware_list();
    json software = kind == Kind::kFull ? get_software_inventory() : json::array();
    return {std::move(software), std::move(hardware)};
  }
  if (platform::is_windows())
    spdlog::error("{} Inventory on nt not implemented yet", kind == Kind::kFull ? "hardware" : "fast");
  else
    spdlog::error("hardware Inventory on posix / {} not implemented yet", system);
  throw std::runtime_error("no hardware inventory on " + system);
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

json get_full_inventory_dict(const fs::path& agent_root) {
  json https_config = get_https_config_report(agent_root);
  Collected collected = collect_platform_inventory(Kind::kFull);
  json inventory = json::object();
  inventory["version"] = INVENTORY_VERSION;
  inventory["softwareList"] = std::move(collected.software_list);
  inventory["hardwareList"] = std::move(collected.hardware_list);
  inventory["agent_self_test"] = nullptr;
  inventory["scheduled_tasks_list"] = nullptr;
  inventory["reboot_required"] = no_reboot_required();
  inventory["restricted_features"] = agent_utils::get_restricted_features(agent_root);
  inventory["agent"] = agent_utils::get_agent_info(agent_root);
  inventory["hyper_v_guest_parameters"] = json::object();
  inventory["wsus_parameters"] = json::object();
  inventory["timezone"] = get_time_zone();
  inventory["local_users"] = nullptr;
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
  Collected collected = collect_platform_inventory(Kind::kFast);
  json inventory = json::object();
  inventory["version"] = INVENTORY_VERSION;
  inventory["hardwareList"] = std::move(collected.hardware_list);
  inventory["reboot_required"] = no_reboot_required();
  inventory["local_users"] = nullptr;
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
