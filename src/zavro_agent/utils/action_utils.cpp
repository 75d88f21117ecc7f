#include "zavro_agent/utils/action_utils.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include <spdlog/spdlog.h>

#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::utils::action_utils {

namespace {

// The number of a text of ASCII decimal digits only; nothing for any other
// text, and for one too large for a 64-bit return code.
std::optional<std::int64_t> digits_value(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    spdlog::warn("return code {} is out of range, recorded by success instead", text);
    return std::nullopt;
  }
  return value;
}

json return_code_value(bool ok, const json& return_code) {
  if (return_code.is_number_integer()) return return_code;
  if (return_code.is_boolean()) return return_code.get<bool>() ? 1 : 0;
  if (return_code.is_string()) {
    if (auto value = digits_value(return_code.get_ref<const std::string&>())) return *value;
  }
  return ok ? 0 : 1;
}

}  // namespace

void update_action_config_return_code(json& action_config, bool ok, const json& return_code, const json& msg,
                                      const json& return_data, const json& error_code) {
  if (!action_config.is_object()) {
    spdlog::error("Cannot record action result: the action record is a {}, not an object", action_config.type_name());
    return;
  }
  action_config["ok"] = ok;
  action_config["returnCode"] = return_code_value(ok, return_code);
  action_config["msg"] = msg;
  action_config["error_code"] = error_code;
  if (json_access::truthy(return_data)) action_config["return_data"] = return_data;
}

void write_file_result(json& action_config, bool ok, const std::string& msg, const std::string& filename) {
  action_config["ok"] = ok;
  action_config["returnCode"] = ok ? 0 : 1;
  action_config["msg"] = msg;
  action_config["filename"] = filename;
}

json filter_action_config_for_server(const json& action_config) {
  const bool is_object = action_config.is_object();
  if (!is_object) {
    spdlog::error("Action record is a {}, not an object; its identity keys are all null", action_config.type_name());
  }
  json identity = json::object();
  for (const char* key : JOB_IDENTITY_KEYS) {
    identity[key] = nullptr;
    if (!is_object) continue;
    if (auto it = action_config.find(key); it != action_config.end()) identity[key] = *it;
  }
  return identity;
}

std::optional<std::int64_t> positive_id(const json& action_config, const char* key) {
  const auto value = json_access::integer_value(action_config, key);
  return value && *value > 0 ? value : std::nullopt;
}

}  // namespace zavro_agent::utils::action_utils
