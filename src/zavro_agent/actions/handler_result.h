// What command handlers give back to the dispatcher, in the shapes it
// records (each shape is recorded in its own way). A message left empty
// (std::nullopt) is recorded as null: the handlers that have nothing to say
// on success send no message, which is not the same as an empty text.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::actions {

using json = nlohmann::ordered_json;

// A handler's message; none is recorded as null.
using Message = std::optional<std::string>;

// The message as it is recorded: its text, or null.
inline json message_json(const Message& msg) { return utils::json_access::value_or_null(msg); }

// (success, message, data, return code, error word)
struct FiveValues {
  bool ok = false;
  Message msg;
  json data;                   // null when there is none
  json return_code = nullptr;  // integer (or digit text); null: 0 or 1 by success
  json error_code = nullptr;   // an error word or null
};

// (success, message, data)
struct SuccessMessageData {
  bool ok = false;
  Message msg;
  json data;
};

// (success, message, error word)
struct SuccessMessageError {
  bool ok = false;
  Message msg;
  json error_code = nullptr;
};

// (success, message)
struct SuccessMessage {
  bool ok = false;
  Message msg;
};

}  // namespace zavro_agent::actions
