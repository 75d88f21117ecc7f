// The systemservice actor: start, stop, restart, enable or disable one
// operating-system service that the server names.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::system_service {

// Reads service_name and command (the operation, letter case ignored) and
// returns (success, message, {service_name, operation, success}, 0 or 1,
// error word). The API client and the agent root are not used.
FiveValues process_systemservice(utils::zavro_api_service::ZavroApiService& api, nlohmann::ordered_json& action_config,
                                 const std::filesystem::path& agent_root);

}  // namespace zavro_agent::actions::system_service
