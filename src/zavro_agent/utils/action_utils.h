// Operations on an action record (ActionConfig): the JSON object in which the
// server describes one action and into which the agent writes the result
// (ok, returnCode, msg, error_code, return_data) before sending it back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace zavro_agent::utils::action_utils {

using json = nlohmann::ordered_json;

// The keys that name an action in every result, status update, upload and update report.
inline constexpr std::array<const char*, 6> JOB_IDENTITY_KEYS = {"jobId",    "jobTaskId",     "jobTaskHardwareId",
                                                                 "actionId", "stackPosition", "command"};
// The identity keys that a decrypted payload never replaces: all but
// "command", which the payload may carry.
inline constexpr std::span<const char* const, 5> PAYLOAD_PROTECTED_KEYS = std::span(JOB_IDENTITY_KEYS).first<5>();

// Writes the result keys into the record; existing keys keep their place, new
// ones are appended. returnCode becomes return_code when it is an integer or a
// boolean (true 1, false 0), the number of a non-empty text of decimal digits,
// otherwise 0 when ok and 1 when not. msg and error_code are always
// overwritten (null included); return_data only with a non-empty value (not
// null, 0, false, or an empty text, list or object). A record that is not an
// object is left unchanged and the error logged.
void update_action_config_return_code(json& action_config, bool ok, const json& return_code = nullptr,
                                      const json& msg = nullptr, const json& return_data = nullptr,
                                      const json& error_code = nullptr);

// The result of a command about one file, as the transfer commands write it:
// ok, returnCode (0 when ok, else 1), msg and filename, each overwritten.
void write_file_result(json& action_config, bool ok, const std::string& msg, const std::string& filename);

// A new object with exactly the six JOB_IDENTITY_KEYS in that order, copied
// from the record; a key the record lacks (or a record that is not an object)
// gives null. The record is not changed.
json filter_action_config_for_server(const json& action_config);

// The record's value under key when it is a JSON integer above 0; texts,
// fractions, booleans and anything else give nothing, so a value from the
// server never reaches a path or a comparison unchecked.
std::optional<std::int64_t> positive_id(const json& action_config, const char* key);

}  // namespace zavro_agent::utils::action_utils
