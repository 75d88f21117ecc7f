#include "zavro_agent/inventory/inventory_dump.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/inventory/json_text.h"
#include "zavro_agent/utils/fs_utils.h"

namespace zavro_agent::inventory {

namespace {

constexpr int FILE_INDENT = 4;

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_sequence_length(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto continuation = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t length = 0;
  uint32_t code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (!continuation(i + k)) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

std::string printable_text(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string number_text(double d) {
  if (std::isnan(d)) return "nan";
  return d > 0 ? "inf" : "-inf";
}

// "http://user:secret@proxy:3128" -> "http://***@proxy:3128".
std::string without_credentials(const std::string& url) {
  const auto scheme_end = url.find("://");
  const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t authority_end = std::min(url.find('/', start), url.size());
  const auto at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

// The record as it may go to a log line: readable whatever it holds, and
// without the proxy's credentials.
std::string loggable(json inventory) {
  const auto config = inventory.is_object() ? inventory.find("https_config") : inventory.end();
  if (config != inventory.end() && config->is_object()) {
    const auto proxy = config->find("http_proxy");
    if (proxy != config->end() && proxy->is_string()) *proxy = without_credentials(proxy->get<std::string>());
  }
  return inventory.dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace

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
    text = to_json_text(inventory, FILE_INDENT);
  } catch (const NotSerializable& ex) {
    spdlog::warn("Inventory: {}", loggable(inventory));
    spdlog::error("Exception in storing inventory {}", ex.what());
    spdlog::info("try to fix the inventory");
    json repaired = repair_inventory(inventory);
    try {
      utils::fs_utils::write_file_atomic(file_name, to_json_text(repaired, FILE_INDENT));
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
