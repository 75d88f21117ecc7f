// Small readers of JSON records shared by the whole agent: truth values,
// values and texts that may be missing, and integer ids. A record that is
// not an object reads like one without the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zavro_agent::utils::json_access {

using json = nlohmann::ordered_json;

// A value is true unless it is false, a number equal to 0, an empty text,
// list or object, or null.
bool truthy(const json& value);
// The value under key is true (a missing key is not).
bool truthy(const json& record, const char* key);

// The value under key; null when the key is missing.
json value_or_null(const json& record, const char* key);

// The value under key as a text: a JSON text as it stands, any other value as
// its JSON text; nothing for a missing key or null.
std::optional<std::string> optional_text(const json& record, const char* key);
// The same with "" for nothing (log lines).
std::string text_or_empty(const json& record, const char* key);
// The value under key when it is a JSON text, else nullptr. The pointer is
// valid as long as the record is not changed.
const std::string* find_text(const json& record, const char* key);

// A JSON value for an optional: the value, or null.
template <typename T>
json value_or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The value under key when it is a JSON integer that fits a signed 64-bit
// integer; texts, fractions, booleans and anything else give nothing.
std::optional<std::int64_t> integer_value(const json& record, const char* key);

}  // namespace zavro_agent::utils::json_access
