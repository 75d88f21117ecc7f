// HTTPS settings (https_config.ini in the agent root) and the session options
// built from them for every request, download and wake-up connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/config_store.h"

typedef void CURL;

namespace zavro_agent::utils::http_utils {

namespace fs = std::filesystem;

inline constexpr const char* HTTPS_CONFIG_FILE = "https_config.ini";
inline constexpr const char* CERT_STORE_CERTIFI = "certifi";
inline constexpr const char* CERT_STORE_SYSTEM = "system";

// The settings store of https_config.ini in a directory.
class HttpsConfigStore : public config_store::ConfigStore {
 public:
  explicit HttpsConfigStore(const fs::path& directory);
  // {"DEFAULT": {http_proxy: null, https_proxy: null, verify: true, cert_store: "certifi"} + stored texts}
  nlohmann::ordered_json get_all() const;
};

// Which certificates a session trusts.
enum class Trust {
  AgentCaFile,  // only the agent's own CA certificate file
  SystemStore,  // the operating system's store
};

// What one HTTP session is built from.
struct SessionOptions {
  std::string https_proxy;  // proxy for https:// URLs; empty: none (environment variables are never read)
  bool verify = true;       // certificate and host-name verification
  Trust trust = Trust::AgentCaFile;
  fs::path ca_file;         // the agent's own CA certificate file
};

// The agent's own CA certificate file in the agent root.
fs::path agent_ca_file(const fs::path& rootdir);

// Session options from the settings. Without a store one is read from rootdir
// now. ignore_certificate true turns verification off, false on; nothing
// leaves the file in charge.
SessionOptions get_configured_session(const fs::path& rootdir, const HttpsConfigStore* store = nullptr,
                                      std::optional<bool> ignore_certificate = std::nullopt);

// Applies the options to one libcurl handle for the given URL.
void apply_session_options(CURL* curl, const SessionOptions& options, const std::string& url);

// Reads verify as the settings file has it: "True" and the usual spellings
// of true/false in any case; any other text keeps verification on.
bool parse_verify(const std::optional<std::string>& text);

// Sets cert_store to the given value, or toggles system <-> certifi.
// Returns (previous, new). Throws when the file cannot be written.
std::pair<std::string, std::string> change_cert_store(const fs::path& rootdir,
                                                      const std::optional<std::string>& cert_store = std::nullopt);

// Writes cert_store = certifi when https_config.ini does not exist yet.
bool change_cert_store_if_no_value_set(const fs::path& rootdir);

// On Windows refreshes the system's root certificates and switches to the
// system store; elsewhere only logs.
void force_cert_store_update(const fs::path& rootdir);

}  // namespace zavro_agent::utils::http_utils
