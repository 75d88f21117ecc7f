// The connection file, package.ini and the features file, read afresh at
// every call from the agent root that the caller passes.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "zavro_agent/utils/ini_parser.h"

namespace zavro_agent::utils::config_reader {

namespace fs = std::filesystem;

// Thrown when the connection file fails its checksum or domain test. It ends
// the process with exit status 99 at the program's entry (a job thread that
// meets it ends only itself).
class ConnectionFileRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int CONNECTION_FILE_EXIT_STATUS = 99;

// The connection record. Every field is absent when there is no readable file.
struct ConnectionConfig {
  std::optional<std::string> serverHost;  // "https://" + api_server
  std::optional<std::string> username;    // organisation id (decrypted init1e)
  std::optional<std::string> password;    // decrypted init2e
  std::optional<std::string> ws_server;
  std::optional<std::string> key;  // join key (hex of DER EC private key), may be absent
};

// The first existing connection-file name in the agent root, or nothing.
std::optional<std::string> get_config_filename(const fs::path& agent_root);
// The five-item record. Throws ConnectionFileRejected on checksum/domain failure.
ConnectionConfig get_config_with_key(const fs::path& agent_root);
// As above without the join key.
ConnectionConfig get_config(const fs::path& agent_root);

// Plain INI parse (key case kept), or nothing when the text is not valid INI.
std::optional<IniData> get_config_file_content(const fs::path& file, bool no_logging_on_error = true);
// The armoured form (base32 of zlib of INI), or nothing (logged at info level).
std::optional<IniData> get_config_file_content_base64(const fs::path& file);
// Decodes the armoured form; throws std::runtime_error on failure.
IniData decode_config_file_content_base64(const std::string& text);
// Decrypts one init value with the build setting connection_file_key; throws on failure.
std::string decrypt_agent_init_value(const std::string& base64_text);

// Agent version text, e.g. "2.4.2.87". Without a root, package.ini is not read
// (the service never relies on its working directory).
std::string get_agent_version(const std::optional<fs::path>& agent_root_directory, bool no_package_ini = false);

std::optional<fs::path> get_feature_filename(const fs::path& agent_root_directory);
std::set<std::string> get_enabled_features(const fs::path& agent_root_directory);
std::vector<std::string> get_secure_execute_directory(const fs::path& agent_root_directory);

}  // namespace zavro_agent::utils::config_reader
