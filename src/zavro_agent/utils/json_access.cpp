#include "zavro_agent/utils/json_access.h"

#include <limits>

namespace zavro_agent::utils::json_access {

namespace {
// The value under key, or nullptr; find() on a value that is not an object finds nothing.
const json* find(const json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}
}  // namespace

bool truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.get<double>() != 0;
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return !value.empty();
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
  }
  return false;
}

bool truthy(const json& record, const char* key) {
  const json* value = find(record, key);
  return value && truthy(*value);
}

json value_or_null(const json& record, const char* key) {
  const json* value = find(record, key);
  return value ? *value : json(nullptr);
}

std::optional<std::string> optional_text(const json& record, const char* key) {
  const json* value = find(record, key);
  if (!value || value->is_null()) return std::nullopt;
  return value->is_string() ? value->get<std::string>() : value->dump();
}

std::string text_or_empty(const json& record, const char* key) { return optional_text(record, key).value_or(""); }

const std::string* find_text(const json& record, const char* key) {
  const json* value = find(record, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> integer_value(const json& record, const char* key) {
  const json* value = find(record, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace zavro_agent::utils::json_access
