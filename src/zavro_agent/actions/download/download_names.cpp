#include "zavro_agent/actions/download/download_names.h"

#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/url_utils.h"

namespace zavro_agent::actions::download2 {

namespace {

using utils::string_utils::iequals;

constexpr const char* HIDDEN = "***";

bool is_credential_header(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "proxy-authorization") || iequals(name, "cookie") ||
         iequals(name, "set-cookie") || iequals(name, "x-api-key") || iequals(name, "x-auth-token");
}

bool is_url_header(std::string_view name) { return iequals(name, "location") || iequals(name, "content-location"); }

json loggable_value(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, item] : value.items()) {
      if (key == "extend_headers" && item.is_object()) {
        json headers = json::object();
        for (const auto& [name, header] : item.items())
          headers[name] = is_credential_header(name) ? json(HIDDEN) : loggable_value(header);
        out[key] = std::move(headers);
      } else {
        out[key] = loggable_value(item);
      }
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(loggable_value(item));
    return out;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find("://") != std::string::npos) return loggable_url(text);
  }
  return value;
}

}  // namespace

std::optional<std::string> safe_file_name(std::string_view offered) {
  const size_t separator = offered.find_last_of("/\\");
  std::string_view name = separator == std::string_view::npos ? offered : offered.substr(separator + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> content_disposition_file_name(std::string_view header_value) {
  const size_t at = header_value.find("filename=");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(header_value.substr(at + 9));
}

std::optional<std::string> url_file_name(std::string_view url) {
  const size_t slash = url.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (segment.empty()) return std::nullopt;
  return utils::url_utils::percent_decode(segment);
}

std::string loggable_header_value(std::string_view name, std::string_view value) {
  if (is_credential_header(name)) return HIDDEN;
  if (is_url_header(name)) return loggable_url(value);
  return std::string(value);
}

json loggable_record(const json& record) { return loggable_value(utils::agent_utils::without_secrets(record)); }

}  // namespace zavro_agent::actions::download2
