#include "zavro_agent/actions/handler_settings.h"

#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::actions::handler_settings {

namespace {

constexpr double DEFAULT_WAIT_LIMIT_SECONDS = 60;

[[noreturn]] void reject(const char* key, const std::string& expected, const json& value) {
  throw std::invalid_argument(fmt::format("{} must be {}, got {}", key, expected, value.dump()));
}

}  // namespace

std::optional<double> number(const json& action_config, const char* key, const char* what) {
  if (!utils::json_access::truthy(action_config, key)) return std::nullopt;
  const json& v = action_config.at(key);
  if (!v.is_number() || v.get<double>() < 0) reject(key, what, v);
  return v.get<double>();
}

double wait_limit(const json& action_config) {
  if (auto timeout = seconds(action_config, "timeout")) return *timeout;
  if (auto max_runtime = seconds(action_config, "maxRuntime")) return *max_runtime;
  return DEFAULT_WAIT_LIMIT_SECONDS;
}

std::optional<std::vector<std::string>> text_list(const json& action_config, const char* key) {
  if (!utils::json_access::truthy(action_config, key)) return std::nullopt;
  const json& v = action_config.at(key);
  if (!v.is_array()) reject(key, "a list of texts", v);
  std::vector<std::string> texts;
  for (const auto& item : v) {
    if (!item.is_string()) reject(key, "a list of texts", v);
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::optional<std::string> text(const json& action_config, const char* key) {
  if (!utils::json_access::truthy(action_config, key)) return std::nullopt;
  const json& v = action_config.at(key);
  if (!v.is_string()) reject(key, "a text", v);
  return v.get<std::string>();
}

SuccessMessageError failed(const char* command, const std::exception& error) {
  spdlog::error("{} failed: {}", command, error.what());
  return {false, error.what(), constants::error_codes::ACTION_UNKNOWN_EXCEPTION};
}

}  // namespace zavro_agent::actions::handler_settings
