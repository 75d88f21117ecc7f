#include "zavro_agent/inventory/inventory_dump.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/inventory/json_text.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::inventory {

namespace {

constexpr int FILE_INDENT = 4;


std::string printable_text(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const long n = utils::utf8::char_length_at(s, i);
    if (n < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.append(s, i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

std::string number_text(double d) {
  if (std::isnan(d)) return "nan";
  return d > 0 ? "inf" : "-inf";
}

void redact_proxy_value(json& holder, const char* key) {
  const auto value = holder.find(key);
  if (value != holder.end() && value->is_string()) *value = redact_url_credentials(value->get<std::string>());
}

// The record as it may go to a log line: readable whatever it holds, and
// without the proxy's credentials.
std::string loggable(const json& inventory) {
  return redact_proxy_credentials(inventory).dump(-1, ' ', true, json::error_handler_t::replace);
}

// The text of the file: the record without the proxy's credentials.
std::string file_text(const json& inventory) {
  return to_json_text(redact_proxy_credentials(inventory), FILE_INDENT);
}

}  // namespace

std::string redact_url_credentials(const std::string& url) {
  const auto scheme_end = url.find("://");
  const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  // The last "@" of the whole text: a password may hold an unescaped "/" or
  // "@", and a proxy URL has no path worth keeping.
  const auto at = url.rfind('@');
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

json redact_proxy_credentials(json inventory) {
  if (!inventory.is_object()) return inventory;
  redact_proxy_value(inventory, "http_proxy");
  redact_proxy_value(inventory, "https_proxy");
  const auto config = inventory.find("https_config");
  if (config != inventory.end() && config->is_object()) {
    redact_proxy_value(*config, "http_proxy");
    redact_proxy_value(*config, "https_proxy");
  }
  return inventory;
}

std::string loggable_inventory_text(const std::string& text) {
  const auto record = utils::json_utils::try_parse_json(text);
  if (!record) return fmt::format("(no JSON text, {} bytes)", text.size());
  return loggable(*record);
}

json repair_inventory(const json& inventory) {
  if (inventory.is_string()) return printable_text(inventory.get<std::string>());
  if (inventory.is_number_float() && !std::isfinite(inventory.get<double>()))
    return number_text(inventory.get<double>());
  if (inventory.is_array()) {
    json out = json::array();
    for (const auto& item : inventory) out.push_back(repair_inventory(item));
    return out;
  }
  if (inventory.is_object()) {
    json out = json::object();
    for (auto it = inventory.begin(); it != inventory.end(); ++it)
      out[printable_text(it.key())] = repair_inventory(*it);
    return out;
  }
  return inventory;
}

json dump_inventory(const json& inventory, const fs::path& file_name) {
  std::string text;
  try {
    text = file_text(inventory);
  } catch (const NotSerializable& ex) {
    spdlog::warn("Inventory: {}", loggable(inventory));
    spdlog::error("Exception in storing inventory {}", ex.what());
    spdlog::info("try to fix the inventory");
    json repaired = repair_inventory(inventory);
    try {
      utils::fs_utils::write_file_atomic(file_name, file_text(repaired));
    } catch (const std::exception& again) {
      spdlog::error("Still Exception in storing inventory {}", again.what());
      spdlog::error("Fixed but not working Inventory: {}", loggable(repaired));
    }
    return repaired;
  }
  utils::fs_utils::write_file_atomic(file_name, text);
  return inventory;
}

}  // namespace zavro_agent::inventory
