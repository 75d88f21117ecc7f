// Parsing JSON that comes from outside the agent (server answers, decrypted
// payloads, files, start arguments). nlohmann's parser, copies and dump are
// recursive, so a value nested deeper than any record the agent knows is
// refused before it is parsed at all.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zavro_agent::utils::json_utils {

using json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted. Every record the agent
// exchanges stays far below it.
inline constexpr size_t MAX_JSON_DEPTH = 256;

// Thrown by parse_json for text that is not JSON or nests too deeply.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The deepest nesting of the text's arrays and objects (strings are skipped).
// Stops counting once max_depth is passed and returns max_depth + 1.
size_t nesting_depth(std::string_view text, size_t max_depth = MAX_JSON_DEPTH);

// Parses the text; throws JsonParseError with a clear message when it is not
// JSON or nests more than MAX_JSON_DEPTH levels.
json parse_json(std::string_view text);

// As parse_json, but returns nothing on failure and puts the reason into
// *error when given.
std::optional<json> try_parse_json(std::string_view text, std::string* error = nullptr);

}  // namespace zavro_agent::utils::json_utils
