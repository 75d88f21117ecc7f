#include "zavro_agent/actions/inventory_actions.h"

#include <exception>
#include <functional>
#include <string>

#include <spdlog/spdlog.h>

#include "zavro_agent/inventory/full_inventory.h"
#include "zavro_agent/inventory/inventory_dump.h"

namespace zavro_agent::actions::inventory_actions {

namespace api_paths = utils::zavro_api_service;

namespace {

void record(json& action_config, const json& ok, const json& return_code, const json& msg) {
  action_config["ok"] = ok;
  action_config["returnCode"] = return_code;
  action_config["msg"] = msg;
}

// The truth of the server's ok as the dispatcher takes it: false, null, 0,
// "" and empty lists or objects are false, everything else true.
bool truth_of(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();
}

// Builds, stores and sends one record; returns the recorded ok.
bool send_inventory(ZavroApiService& api, json& action_config, const char* name,
                    const std::function<json()>& build, const char* file_name, const char* path) {
  json inventory;
  try {
    inventory = inventory::dump_inventory(build(), file_name);
  } catch (const std::exception& ex) {
    spdlog::error("{} failed: {}", name, ex.what());
    record(action_config, false, RETURN_CODE_INVENTORY_FAILED, std::string(name) + " failed: " + ex.what());
    return false;
  }
  spdlog::info("send {}", name);
  api_paths::RequestOptions options;
  options.json = std::move(inventory);
  const auto result = api.request("PUT", path, options);
  const bool ok = record_inventory_answer(action_config, result);
  spdlog::info("{} sent: ok {}, returnCode {}, msg {}", name, action_config["ok"].dump(),
               action_config["returnCode"].dump(), action_config["msg"].dump());
  return ok;
}

}  // namespace

bool record_inventory_answer(json& action_config, const utils::zavro_api_service::RequestResult& result) {
  if (!result.ok || !result.response) {
    const std::string error = result.error.value_or("request failed");
    record(action_config, false, RETURN_CODE_SEND_FAILED, error);
    return false;
  }
  json answer;
  try {
    answer = result.response->parse_json();
  } catch (const std::exception& ex) {
    spdlog::error("invalid answer from server: {}", ex.what());
    record(action_config, false, RETURN_CODE_SEND_FAILED, std::string("invalid answer from server: ") + ex.what());
    return false;
  }
  if (!answer.is_object()) {
    spdlog::error("invalid answer from server: not a JSON object");
    record(action_config, false, RETURN_CODE_SEND_FAILED, "invalid answer from server: not a JSON object");
    return false;
  }
  const json ok = answer.contains("ok") ? answer["ok"] : json(false);
  record(action_config, ok, answer.contains("returnCode") ? answer["returnCode"] : json(0),
         answer.contains("msg") ? answer["msg"] : json(nullptr));
  return truth_of(ok);
}

bool process_fullInventory(ZavroApiService& api, json& action_config, const fs::path& agent_root) {
  return send_inventory(
      api, action_config, "fullInventory", [&] { return inventory::get_full_inventory_dict(action_config, agent_root); },
      inventory::FULL_INVENTORY_FILE, api_paths::ZAVRO_API_FULLINVENTORY);
}

bool process_fastInventory(ZavroApiService& api, json& action_config, const fs::path& agent_root) {
  send_inventory(
      api, action_config, "fastInventory", [&] { return inventory::get_fast_inventory_dict(agent_root); },
      inventory::FAST_INVENTORY_FILE, api_paths::ZAVRO_API_FASTINVENTORY);
  return true;
}

}  // namespace zavro_agent::actions::inventory_actions
