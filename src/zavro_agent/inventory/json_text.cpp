#include "zavro_agent/inventory/json_text.h"

#include <cmath>

namespace zavro_agent::inventory {

namespace {

std::string scalar_text(const json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>()))
    throw NotSerializable("number " + std::to_string(value.get<double>()) + " has no JSON form");
  try {
    return value.dump(-1, ' ', true, json::error_handler_t::strict);
  } catch (const json::type_error& e) {
    throw NotSerializable(e.what());
  }
}

void write(std::string& out, const json& value, std::optional<int> indent, int depth) {
  if (!value.is_object() && !value.is_array()) {
    out += scalar_text(value);
    return;
  }
  const bool object = value.is_object();
  if (value.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  const std::string inner = indent ? "\n" + std::string(static_cast<size_t>(*indent * (depth + 1)), ' ') : "";
  const std::string outer = indent ? "\n" + std::string(static_cast<size_t>(*indent * depth), ' ') : "";
  const char* item_separator = indent ? "," : ", ";
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += item_separator;
    first = false;
    out += inner;
    if (object) {
      out += scalar_text(json(it.key()));
      out += ": ";
    }
    write(out, *it, indent, depth + 1);
  }
  out += outer;
  out += object ? '}' : ']';
}

}  // namespace

std::string to_json_text(const json& value, std::optional<int> indent) {
  std::string out;
  write(out, value, indent, 0);
  return out;
}

}  // namespace zavro_agent::inventory
