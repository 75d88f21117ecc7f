// Reading the settings of an action record the way the waiting commands
// (script helpers, webhook) take them: a key that is absent, null, 0, false
// or empty (not utils::json_access::truthy) takes its default. A value of the wrong kind is bad input and
// throws std::invalid_argument with a text for the action's result.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/handler_result.h"

namespace zavro_agent::actions::handler_settings {

using json = nlohmann::ordered_json;

// A number not below 0 (fractions allowed), or nothing when unset; what
// names the kind in the error ("a number of bytes").
std::optional<double> number(const json& action_config, const char* key, const char* what);

// A number of seconds, or nothing when unset.
inline std::optional<double> seconds(const json& action_config, const char* key) {
  return number(action_config, key, "a number of seconds");
}

// The longest wait: `timeout`, else `maxRuntime`, else 60 seconds.
double wait_limit(const json& action_config);

// A list of texts, or nothing when unset.
std::optional<std::vector<std::string>> text_list(const json& action_config, const char* key);

// A text, or nothing when unset.
std::optional<std::string> text(const json& action_config, const char* key);

// The answer to an error that escaped a handler's body (bad input among
// them): logged, and (false, its text, ACTION_UNKNOWN_EXCEPTION), so the
// action still sends a result.
SuccessMessageError failed(const char* command, const std::exception& error);

// Runs a handler's body and answers an escaping error with failed().
template <typename Body>
SuccessMessageError guarded(const char* command, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return failed(command, e);
  }
}

}  // namespace zavro_agent::actions::handler_settings
