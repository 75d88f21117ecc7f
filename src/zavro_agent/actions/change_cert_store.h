// The change_cert_store command: switches the trust store of the agent's
// HTTPS connections between the system's store and the agent's own CA file.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::change_cert_store {

// cert_store "system" or "certifi" is stored; absent or null toggles. Any
// other value is refused (INVALID_CERT_STORE) and the settings file is left
// as it is. Returns (success, message, {previous_cert_store,
// new_cert_store}, 0 or 1, error word).
FiveValues process_change_cert_store(utils::zavro_api_service::ZavroApiService& api,
                                     nlohmann::ordered_json& action_config, const std::filesystem::path& agent_root);

}  // namespace zavro_agent::actions::change_cert_store
