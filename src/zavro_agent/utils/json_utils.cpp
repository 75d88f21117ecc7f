#include "zavro_agent/utils/json_utils.h"

namespace zavro_agent::utils::json_utils {

size_t nesting_depth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > max_depth) return max_depth + 1;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

json parse_json(std::string_view text) {
  if (nesting_depth(text) > MAX_JSON_DEPTH) {
    throw JsonParseError("JSON nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep");
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw JsonParseError(std::string("invalid JSON: ") + e.what());
  }
}

std::optional<json> try_parse_json(std::string_view text, std::string* error) {
  try {
    return parse_json(text);
  } catch (const JsonParseError& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace zavro_agent::utils::json_utils
