// The JSON text form of the inventory records: the indented form of the
// record files and the one-line form that registration sends, both with every
// non-ASCII character written as a \u escape and keys in record order.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zavro_agent::inventory {

using json = nlohmann::ordered_json;

// A value that has no JSON text: a string that is not valid UTF-8, or a number
// that is not finite.
class NotSerializable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Without an indent the text is one line with ", " between items and ": "
// after each key ({"a": 1, "b": [1, 2]}); with an indent of n every item
// stands on its own line, indented n blanks per level, items ending in ","
// and keys followed by ": ". Empty objects and lists are "{}" and "[]".
// Throws NotSerializable for a value without JSON text.
std::string to_json_text(const json& value, std::optional<int> indent = std::nullopt);

}  // namespace zavro_agent::inventory
