// What command handlers give back to the dispatcher, in the shapes it
// records (each shape is recorded in its own way).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zavro_agent::actions {

using json = nlohmann::ordered_json;

// (success, message, data, return code, error word)
struct FiveValues {
  bool ok = false;
  std::string msg;
  json data;                   // null when there is none
  json return_code = nullptr;  // integer (or digit text); null: 0 or 1 by success
  json error_code = nullptr;   // an error word or null
};

// (success, message, data)
struct SuccessMessageData {
  bool ok = false;
  std::string msg;
  json data;
};

// (success, message, error word)
struct SuccessMessageError {
  bool ok = false;
  std::string msg;
  json error_code = nullptr;
};

// (success, message)
struct SuccessMessage {
  bool ok = false;
  std::string msg;
};

}  // namespace zavro_agent::actions
