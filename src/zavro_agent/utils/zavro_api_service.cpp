// ZavroApiService: construction, the server config, the bearer token and the
// expansion of path templates. The exchange itself is in
// zavro_api_service_request.cpp.
#include "zavro_agent/utils/zavro_api_service.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/url_utils.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::utils::zavro_api_service {

using TimePoint = std::chrono::system_clock::time_point;

namespace {

using json_access::value_or_null;

std::string text_or_empty(const json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string strip_prefix(std::string text, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes)
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  return text;
}

// A value as it stands in a URL or a log line: texts as they are, null as
// None, booleans as True/False, numbers in decimal.
std::string plain_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}


// A value filling a path segment: it may not add segments, a query or a fragment.
std::string encode_path_value(const std::string& value) {
  if (value == "." || value == "..") return value == "." ? "%2E" : "%2E%2E";
  return url_utils::percent_encode(value, "!$&'()*+,;=:@");
}

// A value filling a query parameter: it may not add parameters or a fragment.
std::string encode_query_value(const std::string& value) { return url_utils::percent_encode(value, "!$'()*,;:@/?"); }

// A template split into literal text and {field} names.
struct TemplatePart {
  bool field;
  std::string text;
  bool in_query;
};

std::vector<TemplatePart> parse_template(const std::string& url) {
  std::vector<TemplatePart> parts;
  bool in_query = false;
  std::string literal;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '{') {
      const size_t end = url.find_first_of("{}", i + 1);
      if (end == std::string::npos || url[end] != '}') throw std::invalid_argument("Single '{' encountered in format string");
      if (!literal.empty()) parts.push_back({false, std::move(literal), in_query});
      literal.clear();
      parts.push_back({true, url.substr(i + 1, end - i - 1), in_query});
      i = end;
    } else if (c == '}') {
      throw std::invalid_argument("Single '}' encountered in format string");
    } else {
      if (c == '?') in_query = true;
      literal += c;
    }
  }
  if (!literal.empty()) parts.push_back({false, std::move(literal), in_query});
  return parts;
}

std::string key_list(const json& values) {
  std::string out;
  for (auto& [key, value] : values.items()) out += (out.empty() ? "" : ", ") + key;
  return out;
}

std::string iso_utc(TimePoint t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00:00", &tm);
  return buf;
}

// Seconds since 1970 as a time point; nothing for a value no calendar holds.
std::optional<TimePoint> claim_time(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double seconds = value.get<double>();
  if (!std::isfinite(seconds) || std::fabs(seconds) > 253402300799.0) return std::nullopt;  // up to year 9999
  return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

std::string claim_text(const json& claims, const char* key) {
  auto it = claims.find(key);
  return it == claims.end() ? "None" : it->dump();
}

// The API host of the claims: the first entry of aud (a text aud counts as a list of one).
std::optional<std::string> first_audience(const json& claims) {
  auto it = claims.find("aud");
  if (it == claims.end()) return std::nullopt;
  const json* first = &*it;
  if (it->is_array()) {
    if (it->empty()) return std::nullopt;
    first = &it->front();
  }
  if (!first->is_string() || first->get<std::string>().empty()) return std::nullopt;
  return first->get<std::string>();
}

struct ParsedToken {
  bool valid = false;
  std::optional<json> claims;
  std::optional<TimePoint> exp;
};

ParsedToken parse_token(const std::string& token) {
  ParsedToken parsed;
  try {
    parsed.claims = decode_jwt_claims(token);
  } catch (const std::exception& e) {
    spdlog::error("Unable to decode jwt token: {}", e.what());
    return parsed;
  }
  const json& claims = *parsed.claims;
  for (const char* key : {"sub", "iss", "aud", "exp", "groups", "unknown", "hardwareId"})
    spdlog::debug("{}: {}", key, claim_text(claims, key));
  if (!claims.contains("exp")) {
    spdlog::error("No expiration time in token");
    return parsed;
  }
  parsed.exp = claim_time(claims["exp"]);
  if (!parsed.exp) {
    spdlog::error("Expiration time in token is not a usable time: {}", claims["exp"].dump());
    return parsed;
  }
  auto iat = claims.find("iat");
  auto issued = iat != claims.end() ? claim_time(*iat) : std::nullopt;
  if (issued)
    spdlog::debug("Token is from: {}", iso_utc(*issued));
  else
    spdlog::error("No issued at time in token");
  spdlog::info("Token expires at: {}", iso_utc(*parsed.exp));
  if (*parsed.exp < clock().now()) {
    spdlog::warn("Token is expired");
    return parsed;
  }
  spdlog::debug("Token is valid");
  parsed.valid = true;
  return parsed;
}

std::string base64url_decode(std::string_view part) {
  std::string text(part);
  for (char& c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (text.size() % 4) text += '=';
  return crypto_utils::base64_decode(text);
}

}  // namespace

json decode_jwt_claims(const std::string& token) {
  const size_t first = token.find('.');
  const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
    throw std::invalid_argument("Not enough segments");
  json header;
  json payload;
  try {
    header = json_utils::parse_json(base64url_decode(std::string_view(token).substr(0, first)));
    payload = json_utils::parse_json(base64url_decode(std::string_view(token).substr(first + 1, second - first - 1)));
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("Invalid token encoding: ") + e.what());
  }
  if (!header.is_object()) throw std::invalid_argument("Invalid header: must be a json object");
  if (!payload.is_object()) throw std::invalid_argument("Invalid payload string: must be a json object");
  return payload;
}

ZavroApiService::ZavroApiService(fs::path agent_root, const std::optional<json>& server_config,
                                 const std::optional<json>& action_config)
    : agent_root_(std::move(agent_root)),
      action_config_(action_config && action_config->is_object() ? *action_config : json::object()),
      connections_(std::make_unique<curl_handle::HandlePool>()) {
  if (server_config && server_config->is_object() && !server_config->empty())
    server_config_ = *server_config;
  else
    load_config();
  reload_https_config();
}

void ZavroApiService::reload_https_config() {
  std::shared_ptr<const http_utils::HttpsConfigStore> store;
  try {
    store = std::make_shared<const http_utils::HttpsConfigStore>(agent_root_);
  } catch (const std::exception& e) {
    spdlog::error("unable to read {}: {}", (agent_root_ / http_utils::HTTPS_CONFIG_FILE).string(), e.what());
  }
  MutexLock lock(mutex_);
  https_config_store_ = std::move(store);
}

std::shared_ptr<const http_utils::HttpsConfigStore> ZavroApiService::https_config_store() const {
  MutexLock lock(mutex_);
  return https_config_store_;
}

ZavroApiService::~ZavroApiService() = default;

void ZavroApiService::load_config() {
  const auto config = config_reader::get_config_with_key(agent_root_);
  json values = {{"serverHost", value_or_null(config.serverHost)},
                 {"username", value_or_null(config.username)},
                 {"password", value_or_null(config.password)},
                 {"ws_server", value_or_null(config.ws_server)}};
  MutexLock lock(mutex_);
  server_config_ = std::move(values);
}

json ZavroApiService::server_config() const {
  MutexLock lock(mutex_);
  return server_config_;
}

void ZavroApiService::set_server_config_value(const std::string& key, const json& value) {
  MutexLock lock(mutex_);
  server_config_[key] = value;
}

void ZavroApiService::set_server_config_values(const json& values) {
  if (!values.is_object()) return;
  MutexLock lock(mutex_);
  for (auto& [key, value] : values.items()) server_config_[key] = value;
}

bool ZavroApiService::has_server_config() const {
  MutexLock lock(mutex_);
  auto it = server_config_.find("serverHost");
  return it != server_config_.end() && !it->is_null();
}

void ZavroApiService::set_token(const std::optional<std::string>& token) {
  set_server_config_value("token", value_or_null(token));
}

std::string ZavroApiService::get_server_host() const {
  MutexLock lock(mutex_);
  return text_or_empty(server_config_, "serverHost");
}

std::string ZavroApiService::get_server_host_no_transport() const {
  return strip_prefix(get_server_host(), {"https://", "http://"});
}

std::string ZavroApiService::get_ws_server_no_transport() const {
  std::string ws;
  {
    MutexLock lock(mutex_);
    ws = text_or_empty(server_config_, "ws_server");
  }
  return strip_prefix(ws, {"https://", "http://", "ws://", "wss://"});
}

ZavroApiService::TokenState ZavroApiService::token_state() const {
  MutexLock lock(mutex_);
  return token_;
}

std::optional<std::string> ZavroApiService::jwt_token() const { return token_state().token; }
std::optional<std::string> ZavroApiService::jwt_token_aud() const { return token_state().aud; }
std::optional<TimePoint> ZavroApiService::jwt_token_exp_time() const { return token_state().exp; }

void ZavroApiService::set_bearer_token(const std::optional<std::string>& bearer_token) {
  if (!bearer_token || bearer_token->empty()) {
    spdlog::error("Empty or None bearer_token provided to set_bearer_token");
    MutexLock lock(mutex_);
    token_ = TokenState{};
    return;
  }
  TokenState next;
  next.token = bearer_token;
  ParsedToken parsed = parse_token(*bearer_token);
  next.exp = parsed.exp;
  if (!parsed.valid || !parsed.claims) {
    spdlog::error("Unable to parse jwt token. Token valid: {}, decoded_token: {}", parsed.valid ? "True" : "False",
                  parsed.claims ? "True" : "False");
    spdlog::error("This will cause URL expansion failures. Please check if the agent is logged in and JWT token is valid.");
  } else if (auto aud = first_audience(*parsed.claims)) {
    next.aud = aud;
    log_token_audience(*aud);
  } else {
    spdlog::error("JWT token has no audience (aud) field or audience is empty");
  }
  MutexLock lock(mutex_);
  token_ = std::move(next);
}

void ZavroApiService::log_token_audience(const std::string& aud) const {
  const std::string host = get_server_host();
  spdlog::debug("JWT Token Audience: {}, serverHost: {}", aud, host);
  if (aud != (host.size() > 8 ? host.substr(8) : std::string()))
    spdlog::info("Use API Server from JWT: {}. ServerHost from Config: {}", aud, host);
}

std::pair<bool, std::optional<json>> ZavroApiService::parse_and_validate_jwt_token() {
  const auto token = token_state().token;
  if (!token) throw std::logic_error("jwt_token must not be None");
  ParsedToken parsed = parse_token(*token);
  MutexLock lock(mutex_);
  if (token_.token == token) token_.exp = parsed.exp;
  return {parsed.valid, parsed.claims};
}

long long ZavroApiService::get_jwt_remaining_seconds() const {
  const auto exp = token_state().exp;
  if (!exp) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(*exp - clock().now()).count();
}

std::optional<long long> ZavroApiService::get_hardware_id() const {
  const auto token = token_state().token;
  if (!token) return std::nullopt;
  try {
    const json claims = decode_jwt_claims(*token);
    auto it = claims.find("hardwareId");
    if (it != claims.end() && it->is_number_integer()) return it->get<long long>();
  } catch (const std::exception& e) {
    spdlog::error("Unable to decode jwt token: {}", e.what());
  }
  spdlog::error("No hardwareId in token");
  return std::nullopt;
}

std::optional<std::string> ZavroApiService::get_legacy_hardware_token() const {
  const auto token = token_state().token;
  if (!token) {
    spdlog::error("No jwt_token");
    return std::nullopt;
  }
  try {
    const json claims = decode_jwt_claims(*token);
    auto it = claims.find("legacyHardwareToken");
    if (it != claims.end() && it->is_string()) return it->get<std::string>();
  } catch (const std::exception& e) {
    spdlog::error("Unable to decode jwt token: {}", e.what());
  }
  spdlog::error("No legacyHardwareToken in token");
  return std::nullopt;
}

std::string ZavroApiService::url_expand(const std::string& url, spdlog::level::level_enum log_info_level,
                                        const std::optional<std::string>& host,
                                        const std::optional<json>& data_for_url_expand) const {
  return expand(url, log_info_level, host, data_for_url_expand, token_state(), server_config());
}

std::string ZavroApiService::expand(const std::string& url, spdlog::level::level_enum log_info_level,
                                    const std::optional<std::string>& host,
                                    const std::optional<json>& data_for_url_expand, const TokenState& token,
                                    const json& server_config) const {
  if (url.starts_with("https://") || url.starts_with("http://") || !url.starts_with("/")) {
    // A whole URL may carry credentials or a signed query: logged without them.
    const std::string shown = url_utils::loggable_url(url);
    spdlog::debug("URL: {}", shown);
    spdlog::warn("URL {} is not starting with /, no expansion needed", shown);
    return url;
  }
  spdlog::debug("URL: {}", url);
  std::string base;
  const std::string server_host = text_or_empty(server_config, "serverHost");
  if (host && !host->empty()) {
    base = host->starts_with("http") ? *host : "https://" + *host;
  } else if (token.aud) {
    base = "https://" + *token.aud;
  } else if (!server_host.empty()) {
    spdlog::warn("No jwt_token_aud available, falling back to serverHost from config: {}", server_host);
    spdlog::warn("This may indicate the JWT token is missing, invalid, or expired.");
    base = server_host.starts_with("http") ? server_host : "https://" + server_host;
  } else {
    spdlog::critical("No Connection to Server, unable to expand url {}, no ZAVRO Server configured", url);
    spdlog::critical("jwt_token_aud is None and no serverHost in config. Check if agent is logged in.");
    spdlog::critical("Unable to expand url {} {}", url, "no server host");
    return url;
  }

  json values = server_config.is_object() ? server_config : json::object();
  for (auto& [key, value] : action_config_.items()) values[key] = value;
  if (data_for_url_expand && data_for_url_expand->is_object()) {
    for (auto& [key, value] : data_for_url_expand->items())
      if (!value.is_null() || !values.contains(key)) values[key] = value;
  }

  std::vector<TemplatePart> parts;
  try {
    parts = parse_template(url);
  } catch (const std::exception& e) {
    spdlog::critical("Unable to expand url {} {}", url, e.what());
    return "";
  }
  std::vector<std::string> missing;
  for (const auto& part : parts) {
    if (!part.field || values.contains(part.text)) continue;
    if (std::find(missing.begin(), missing.end(), part.text) != missing.end()) continue;
    spdlog::error("Unable to expand url {}, missing key: {}", url, part.text);
    if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("Available keys for URL expansion: {}", key_list(values));
    missing.push_back(part.text);
    if (missing.size() >= 10) {
      spdlog::critical("Unable to expand url {} {}", url, "too many missing keys");
      return "";
    }
  }
  std::string expanded = base;
  for (const auto& part : parts) {
    if (!part.field) {
      expanded += part.text;
      continue;
    }
    const std::string value = values.contains(part.text) ? plain_text(values[part.text]) : "NOT_SET";
    expanded += part.in_query ? encode_query_value(value) : encode_path_value(value);
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    spdlog::warn("URL expanded with missing keys set to NOT_SET: {}", names);
  }
  spdlog::log(log_info_level, "URL expanded: {}", expanded);
  return expanded;
}

}  // namespace zavro_agent::utils::zavro_api_service
