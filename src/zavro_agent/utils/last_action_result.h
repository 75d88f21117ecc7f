// The final result of one action, sent to the server: the whole action record
// with the result fields, plus the computer's uptime, retried up to ten times.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::utils::last_action_result {

inline constexpr int SEND_TRIES = 10;
inline constexpr double RETRY_PAUSE_SECONDS = 60;

// Completes the record in place (ok false, returnCode 999 and msg "no return
// code" when no result was recorded; a non-empty msg or error_code replaces
// the record's) and posts it with windowsLastRebootInMS to
// ZAVRO_API_SENDACTIONRESULT. Each failed try is followed by a pause of 60
// seconds (through utils::clock()), the tenth included. A record that is empty
// or lacks one of the six identity keys is refused without sending. Returns
// true once the server accepted the result.
bool send_last_action_result(zavro_api_service::ZavroApiService& api_service, nlohmann::ordered_json& action_config,
                             const std::optional<std::string>& msg = std::nullopt,
                             const std::optional<std::string>& error_code = std::nullopt);

}  // namespace zavro_agent::utils::last_action_result
