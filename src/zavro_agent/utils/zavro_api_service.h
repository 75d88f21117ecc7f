// ZavroApiService: the client through which the agent makes every request to
// the management server's API. One request is one HTTPS exchange configured
// from the HTTPS settings the client read when it was built; the client keeps
// its connections alive between requests (one per request running at the
// same time) as long as those settings and the trust store stay the same.
// Only status 200 with an answer signed by one of the pinned server keys
// counts as success. Also the path templates of the API and the reading of
// the bearer token's claims.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/common.h>

#include "zavro_agent/utils/curl_handle.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/thread_annotations.h"

namespace zavro_agent::utils::zavro_api_service {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Path templates of the server's API. Fields in braces are filled by url_expand.
#define ZAVRO_API_PREFIX_ "/zavro-agent-api-jwt/rest/{org_uuid}/{agent_uuid}"
#define ZAVRO_API_IDENTITY_QUERY_                                                                            \
  "jobId={jobId}&jobTaskId={jobTaskId}&jobTaskHardwareId={jobTaskHardwareId}&actionId={actionId}&stackPosition=" \
  "{stackPosition}&command={command}"
#define ZAVRO_API_HOST_QUERY_ "hostname={host_name}&version={version}"

inline constexpr const char* ZAVRO_API_GETNEXTJOB = ZAVRO_API_PREFIX_ "/api/getNextJob?uptimeInMs={uptimeInMs}";
inline constexpr const char* ZAVRO_API_GETNEXTACTIONFORJOB =
    ZAVRO_API_PREFIX_ "/api/getNextActionForJob/{jobId}/{jobTaskId}/{jobTaskHardwareId}";
inline constexpr const char* ZAVRO_API_ACTIOIN_STATUSUPDATE = ZAVRO_API_PREFIX_ "/api/action_statusupdate";
inline constexpr const char* ZAVRO_API_UPLOAD_KESTRUPXML = ZAVRO_API_PREFIX_ "/api/kestrupxml?" ZAVRO_API_IDENTITY_QUERY_;
// The sender appends "/" and the file name.
inline constexpr const char* ZAVRO_API_UPLOAD = ZAVRO_API_PREFIX_ "/api/upload?" ZAVRO_API_IDENTITY_QUERY_;
inline constexpr const char* ZAVRO_API_SENDACTIONRESULT =
    ZAVRO_API_PREFIX_ "/api/sendLastActionResult?" ZAVRO_API_IDENTITY_QUERY_;
inline constexpr const char* ZAVRO_API_LOGONINFO = ZAVRO_API_PREFIX_ "/api/saveLogonInfo";
inline constexpr const char* ZAVRO_API_FULLINVENTORY = ZAVRO_API_PREFIX_ "/api/fullInventory?" ZAVRO_API_IDENTITY_QUERY_;
inline constexpr const char* ZAVRO_API_FASTINVENTORY = ZAVRO_API_PREFIX_ "/api/fastInventory?" ZAVRO_API_IDENTITY_QUERY_;
inline constexpr const char* ZAVRO_API_BITLOCKERINVENTORY = ZAVRO_API_PREFIX_ "/api/bitlockerInventory";
inline constexpr const char* ZAVRO_API_SERVICE_SHUTDOWN = ZAVRO_API_PREFIX_ "/api/shutdown?src={src}";
inline constexpr const char* ZAVRO_API_CHECK_STATE = ZAVRO_API_PREFIX_ "/api/check_state";
inline constexpr const char* ZAVRO_API_JWT_REGISTER = ZAVRO_API_PREFIX_ "/auth/register?" ZAVRO_API_HOST_QUERY_;
inline constexpr const char* ZAVRO_API_JWT_REGISTER_LEGACY =
    ZAVRO_API_PREFIX_ "/auth/register?" ZAVRO_API_HOST_QUERY_ "&currentLegacyToken={token_from_registry}";
inline constexpr const char* ZAVRO_API_JWT_NONCE = ZAVRO_API_PREFIX_ "/auth/jwt_nonce?" ZAVRO_API_HOST_QUERY_;
inline constexpr const char* ZAVRO_API_JWT_LOGIN = ZAVRO_API_PREFIX_ "/auth/jwt_login?" ZAVRO_API_HOST_QUERY_;
inline constexpr const char* ZAVRO_API_AGENT_LATEST_VERSION =
    ZAVRO_API_PREFIX_ "/auth/latest_version?" ZAVRO_API_HOST_QUERY_ "&os={os}&osversion={osversion}&arch={arch}";

#undef ZAVRO_API_PREFIX_
#undef ZAVRO_API_IDENTITY_QUERY_
#undef ZAVRO_API_HOST_QUERY_

// Request time-out (connection set-up and each wait for data) when the caller gives none.
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 60;
// Upper bound of the certificate dump after a transport failure.
inline constexpr double CERTIFICATE_DUMP_TIMEOUT_SECONDS = 10;

// One answer of the server. The body is the content after the transfer
// decoding (gzip, deflate), as the signature covers it.
struct HttpResponse {
  long status_code = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in order of arrival
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // first match, any case
  const std::string& text() const { return body; }
  // The body as JSON; throws json_utils::JsonParseError (with the reason) for
  // a body that is not JSON or nests deeper than json_utils::MAX_JSON_DEPTH.
  json parse_json() const;
};

// (success, response or none, error text or none).
struct RequestResult {
  bool ok = false;
  std::optional<HttpResponse> response;
  std::optional<std::string> error;
};

struct RequestOptions {
  std::optional<nlohmann::ordered_json> json{};  // sent as JSON body (ignored when data is given)
  std::optional<std::string> data{};           // raw body
  // Raw body read from this file while it is sent, never held whole in
  // memory (used when neither data nor json is given). A file that cannot be
  // opened is a failure of the request ("Exception ..."); one that changes
  // its size during the send a transport failure.
  std::optional<fs::path> body_file{};
  // Of body_file only this many bytes from its start are sent (the part a
  // caller measured and hashed, of a file that may still grow); a file
  // shorter than that fails the transfer.
  std::optional<std::uint64_t> body_file_length{};
  // Takes the answer's body piece by piece as it arrives, in place of
  // response.body (which then stays empty); returning false ends the transfer
  // as a transport failure. The signature check covers the streamed bytes.
  std::function<bool(std::string_view piece)> body_sink{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // Appended to the query, form-encoded, in order; null values are left out.
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  bool validate = true;  // check the answer's signature
  spdlog::level::level_enum log_info_level = spdlog::level::info;  // of the "URL expanded" line
  std::optional<double> timeout{};  // seconds; DEFAULT_TIMEOUT_SECONDS when absent
  std::optional<std::string> host{};
  std::optional<nlohmann::ordered_json> data_for_url_expand{};
};

// What dump_server_certificate found: a readable text, and the stored files.
struct CertificateDump {
  std::string text;
  std::optional<fs::path> der_path;
  std::optional<fs::path> pem_path;
  std::optional<std::string> pem;
};

// Decodes the claims of a JWT without checking its signature or any claim.
// Throws std::invalid_argument when the token is not a JWT with a JSON object as payload.
json decode_jwt_claims(const std::string& token);

class ZavroApiService {
 public:
  // Without a (non-empty) server_config the connection file of agent_root is
  // read; a rejected connection file (config_reader::ConnectionFileRejected)
  // is passed on. The HTTPS settings are read here once for all requests.
  explicit ZavroApiService(fs::path agent_root, const std::optional<json>& server_config = std::nullopt,
                           const std::optional<json>& action_config = std::nullopt);
  ~ZavroApiService();
  ZavroApiService(const ZavroApiService&) = delete;
  ZavroApiService& operator=(const ZavroApiService&) = delete;

  // Sets serverHost, username, password, ws_server from the connection file (all null without one).
  void load_config();

  // Stores the token and the API host and expiry read from its claims, all three at once.
  void set_bearer_token(const std::optional<std::string>& bearer_token);
  bool has_server_config() const;
  // The legacy device token, stored as "token" of the server config.
  void set_token(const std::optional<std::string>& token);

  // The server config is shared by threads: read a copy, write keys through these.
  json server_config() const;
  void set_server_config_value(const std::string& key, const json& value);
  void set_server_config_values(const json& values);  // every key of the object
  const json& action_config() const { return action_config_; }
  const fs::path& agent_root_directory() const { return agent_root_; }
  // Set by a transport failure other than a time-out, cleared by a complete success.
  bool ssl_error() const { return ssl_error_.load(); }
  // Reads https_config.ini again for the requests from now on (after the
  // trust store was switched); kept connections made under other settings
  // are dropped by the next request.
  void reload_https_config();
  // TCP connections this client has opened so far (kept-alive ones count once).
  long connections_opened() const { return connections_opened_.load(); }
  // Closes the kept connections that no request is using (an idle service
  // does not hold them, and their TLS state, across its long pauses).
  void drop_idle_connections() { connections_->clear(); }

  std::optional<std::string> jwt_token() const;
  std::optional<std::string> jwt_token_aud() const;
  std::optional<std::chrono::system_clock::time_point> jwt_token_exp_time() const;

  // The absolute URL of a path template; "" when the template cannot be filled.
  std::string url_expand(const std::string& url, spdlog::level::level_enum log_info_level = spdlog::level::info,
                         const std::optional<std::string>& host = std::nullopt,
                         const std::optional<json>& data_for_url_expand = std::nullopt) const;
  std::string get_server_host() const;
  std::string get_server_host_no_transport() const;
  std::string get_ws_server_no_transport() const;

  // One exchange. type is the HTTP method in any case; url a template or an absolute URL.
  RequestResult request(std::string_view type, const std::string& url, const RequestOptions& options = {});
  // The check of the answer's signature headers against the pinned server keys.
  RequestResult validate_respoinse(HttpResponse response) const;
  // The same check for an answer whose body went elsewhere: body_sha256 is
  // the SHA-256 digest (raw bytes) of the body as it arrived.
  RequestResult validate_respoinse_digest(HttpResponse response, const std::string& body_sha256) const;
  // Fetches the certificate the server of the URL presents (no verification)
  // and stores it as log/extracted_<host>.crt and .pem under the agent root.
  CertificateDump dump_server_certificate(const std::string& url,
                                          double timeout_seconds = CERTIFICATE_DUMP_TIMEOUT_SECONDS) const;

  // Whole seconds until the stored expiry (negative once expired); 0 without one.
  long long get_jwt_remaining_seconds() const;
  // (valid, claims or none) of the stored token; throws std::logic_error without one.
  std::pair<bool, std::optional<json>> parse_and_validate_jwt_token();
  std::optional<long long> get_hardware_id() const;
  std::optional<std::string> get_legacy_hardware_token() const;

 private:
  struct TokenState {
    std::optional<std::string> token;
    std::optional<std::string> aud;
    std::optional<std::chrono::system_clock::time_point> exp;
  };
  TokenState token_state() const;
  std::string expand(const std::string& url, spdlog::level::level_enum log_info_level,
                     const std::optional<std::string>& host, const std::optional<json>& data_for_url_expand,
                     const TokenState& token, const json& server_config) const;
  void log_token_audience(const std::string& aud) const;

  std::shared_ptr<const http_utils::HttpsConfigStore> https_config_store() const EXCLUDES(mutex_);

  const fs::path agent_root_;
  json action_config_;
  std::atomic<bool> ssl_error_{false};
  std::atomic<long> connections_opened_{0};
  const std::unique_ptr<curl_handle::HandlePool> connections_;
  mutable Mutex mutex_;
  json server_config_ GUARDED_BY(mutex_);
  TokenState token_ GUARDED_BY(mutex_);
  // Null when the file could not be read (the safe defaults apply then).
  std::shared_ptr<const http_utils::HttpsConfigStore> https_config_store_ GUARDED_BY(mutex_);
};

}  // namespace zavro_agent::utils::zavro_api_service
