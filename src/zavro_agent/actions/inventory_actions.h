// The inventory commands of actor service: fullInventory and fastInventory.
// Each builds its record, stores it in the job's work directory, sends it to
// the server and records the server's verdict in the action.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::inventory_actions {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using utils::zavro_api_service::ZavroApiService;

// Return code of a send that failed (transport, HTTP status, signature) or
// whose answer was not a JSON object.
inline constexpr int RETURN_CODE_SEND_FAILED = 997;
// Return code when the record could not be built or stored.
inline constexpr int RETURN_CODE_INVENTORY_FAILED = 1;

// Writes ok, returnCode and msg of the action: the server's ok (false when
// absent), returnCode (0 when absent) and msg (null when absent) for an
// answer that is a JSON object; false, 997 and the error text otherwise.
// Returns the recorded ok as a truth value.
bool record_inventory_answer(json& action_config, const utils::zavro_api_service::RequestResult& result);

// Full inventory: the record of the agent root, stored as full_inventory.json
// in the working directory and sent with PUT to the full-inventory path.
// Returns the recorded ok. A record that cannot be built or stored is
// recorded as (false, 1, the reason) and not sent.
bool process_fullInventory(ZavroApiService& api, json& action_config, const fs::path& agent_root);

// Fast inventory: likewise with the fast record, fast_inventory.json and the
// fast-inventory path. Always returns true: the outcome is in ok.
bool process_fastInventory(ZavroApiService& api, json& action_config, const fs::path& agent_root);

}  // namespace zavro_agent::actions::inventory_actions
