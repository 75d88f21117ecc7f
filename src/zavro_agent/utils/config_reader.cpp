#include "zavro_agent/utils/config_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/build_settings.h"
#include "zavro_agent/code_version.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/utf8.h"
#include "zavro_agent/utils/string_utils.h"

namespace zavro_agent::utils::config_reader {

namespace {

constexpr std::array<const char*, 6> kConnectionFileNames = {
    "ZAVRO_Agent_Config.ini",     "zavro_agent_config.ini",     "server.ini",
    "ZAVRO_Agent_Config.ini.txt", "zavro_agent_config.ini.txt", "server.ini.txt"};
constexpr const char* kServerSection = "Server";
constexpr const char* kUnknown = "unknown";
constexpr const char* kFeaturesFileName = "zavro_agent_features.ini";
constexpr const char* kFeaturesSection = "features";
constexpr const char* kRestrictedExecuteSection = "restricted_execute";

// The whole file; throws when the path does not lead to a readable regular file.
std::string read_text_file(const fs::path& file) {
  const auto text = fs_utils::read_file(file);
  if (!text) throw std::runtime_error("cannot read " + file.string());
  return *text;
}


using string_utils::to_lower;

// A [Server] value; a missing key and an empty value both give "unknown".
std::string server_value(const IniData& ini, const std::string& key) {
  const std::optional<std::string> value = ini.get(kServerSection, key);
  return value && !value->empty() ? *value : kUnknown;
}

std::string sections_text(const IniData& ini) {
  std::vector<std::string> quoted;
  for (const std::string& name : ini.sections()) quoted.push_back("'" + name + "'");
  return "[" + fmt::format("{}", fmt::join(quoted, ", ")) + "]";
}

// The features file parsed, or nothing when there is none (logged as the
// readers of that file expect). Throws on a file that cannot be read or parsed.
std::optional<IniData> read_features_file(const fs::path& agent_root_directory) {
  const std::optional<fs::path> file = get_feature_filename(agent_root_directory);
  if (!file) {
    spdlog::debug("Configfile {} not found. Allow all features", (agent_root_directory / kFeaturesFileName).string());
    return std::nullopt;
  }
  return IniData::parse(read_text_file(*file), false);
}

void log_unreadable_features_file(const fs::path& agent_root_directory, const std::exception& ex) {
  spdlog::info("Configfile {} is not a ini file. Got {}", (agent_root_directory / kFeaturesFileName).string(),
               ex.what());
}

}  // namespace

std::optional<std::string> get_config_filename(const fs::path& agent_root) {
  for (const char* name : kConnectionFileNames) {
    std::error_code ec;
    if (fs::exists(agent_root / name, ec)) return std::string(name);
  }
  return std::nullopt;
}

std::optional<IniData> get_config_file_content(const fs::path& file, bool no_logging_on_error) {
  try {
    return IniData::parse(read_text_file(file), false);
  } catch (const std::exception& ex) {
    if (!no_logging_on_error) spdlog::info("Configfile {} is not a ini file. Got {}", file.string(), ex.what());
    return std::nullopt;
  }
}

IniData decode_config_file_content_base64(const std::string& text) {
  std::string base32;
  for (char c : text) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if ((upper >= 'A' && upper <= 'Z') || (upper >= '2' && upper <= '7') || upper == '=') base32.push_back(upper);
  }
  const std::string ini_text = crypto_utils::zlib_inflate(crypto_utils::base32_decode(base32));
  if (!utf8::is_valid_utf8(ini_text)) throw std::runtime_error("decoded connection file is not UTF-8 text");
  return IniData::parse(ini_text, false);
}

std::optional<IniData> get_config_file_content_base64(const fs::path& file) {
  try {
    return decode_config_file_content_base64(read_text_file(file));
  } catch (const std::exception& ex) {
    spdlog::info("could not decode configfile {} got {}", file.string(), ex.what());
    return std::nullopt;
  }
}

std::string decrypt_agent_init_value(const std::string& base64_text) {
  const std::string key = crypto_utils::base64_decode(build_settings::CONNECTION_FILE_KEY);
  if (key.size() != 16) throw std::runtime_error("the connection file key is not a 16-byte AES key");
  const std::string plain =
      crypto_utils::aes128_ecb_decrypt_pkcs7(key, crypto_utils::base64_decode_lenient(base64_text));
  if (!utf8::is_valid_utf8(plain)) throw std::runtime_error("decrypted value is not UTF-8 text");
  return plain;
}

ConnectionConfig get_config_with_key(const fs::path& agent_root) {
  const std::optional<std::string> name = get_config_filename(agent_root);
  if (!name) {
    spdlog::error("could not find a config file");
    return {};
  }
  const fs::path file = agent_root / *name;
  std::optional<IniData> ini = get_config_file_content(file);
  if (!ini) ini = get_config_file_content_base64(file);
  if (!ini) {
    spdlog::error("could not read configfile {}", file.string());
    return {};
  }

  std::string api_server, ws_server, domain, username, password, checksum;
  std::optional<std::string> key;
  try {
    if (!ini->has_section(kServerSection)) throw std::runtime_error("No section: 'Server'");
    api_server = server_value(*ini, "api_server");
    ws_server = server_value(*ini, "ws_server");
    domain = server_value(*ini, "domain");
    const std::string init1e = server_value(*ini, "init1e");
    const std::string init2e = server_value(*ini, "init2e");
    checksum = server_value(*ini, "checksum");
    key = ini->get(kServerSection, "key");
    username = decrypt_agent_init_value(init1e);
    password = decrypt_agent_init_value(init2e);
  } catch (const std::exception& ex) {
    spdlog::error("could not read config {}", ex.what());
    std::cout << "could not read config " << ex.what() << " " << sections_text(*ini) << std::endl;
    return {};
  }

  const std::string calculated_checksum = crypto_utils::sha256_hex(domain + username + password);
  spdlog::debug("checksum {} / {}", checksum, calculated_checksum);
  if (to_lower(checksum) != calculated_checksum) {
    spdlog::error("checksum missmatch {} {}", checksum, calculated_checksum);
    throw ConnectionFileRejected("checksum missmatch " + checksum + " " + calculated_checksum);
  }
  if (!api_server.ends_with(domain) || !ws_server.ends_with(domain)) {
    const std::string message =
        fmt::format("api server {} and ws server {} must be on the right domain {}", api_server, ws_server, domain);
    spdlog::error("{}", message);
    throw ConnectionFileRejected(message);
  }
  return ConnectionConfig{"https://" + api_server, username, password, ws_server, key};
}

ConnectionConfig get_config(const fs::path& agent_root) {
  ConnectionConfig config = get_config_with_key(agent_root);
  config.key.reset();
  return config;
}

std::string get_agent_version(const std::optional<fs::path>& agent_root_directory, bool no_package_ini) {
  using namespace code_version;
  const std::string code = std::to_string(get_code_version());
  const std::string built_in_package = fmt::format("{}.{}.{}", get_version1(), get_version2(), get_version3());
  if (no_package_ini || !agent_root_directory) return built_in_package + "." + code;
  try {
    const IniData ini =
        IniData::parse("[dummy_section]\n" + read_text_file(*agent_root_directory / "package.ini"), false);
    const std::optional<std::string> version = ini.get("dummy_section", "version");
    if (!version || version->empty()) throw std::runtime_error("no version in package.ini");
    return *version + "." + code;
  } catch (const std::exception& ex) {
    spdlog::error("could not read package version {}", ex.what());
    return built_in_package + "." + code;
  }
}

std::optional<fs::path> get_feature_filename(const fs::path& agent_root_directory) {
  const fs::path fullpath = agent_root_directory / kFeaturesFileName;
  spdlog::debug("check if {} exists", fullpath.string());
  std::error_code ec;
  if (!fs::exists(fullpath, ec)) return std::nullopt;
  spdlog::info("found {}", fullpath.string());
  return fullpath;
}

std::set<std::string> get_enabled_features(const fs::path& agent_root_directory) {
  try {
    const std::optional<IniData> ini = read_features_file(agent_root_directory);
    if (!ini) return {"all"};
    std::set<std::string> features;
    if (!ini->has_section(kFeaturesSection)) return features;
    const std::string enabled_features = ini->get(kFeaturesSection, "enabled_features").value_or("");
    if (!enabled_features.empty()) {
      spdlog::debug("enabled_features found: {}", enabled_features);
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = enabled_features.find(',', start);
        std::string item = string_utils::trim(enabled_features.substr(start, comma - start));
        std::replace(item.begin(), item.end(), ' ', '_');
        features.insert(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return features;
    }
    for (const std::string& k : ini->keys(kFeaturesSection)) {
      spdlog::debug("feature {} found", k);
      const std::string value = to_lower(ini->get(kFeaturesSection, k).value_or(""));
      if (value == "true" || value == "1") features.insert(k);
    }
    return features;
  } catch (const std::exception& ex) {
    log_unreadable_features_file(agent_root_directory, ex);
    return {};
  }
}

std::vector<std::string> get_secure_execute_directory(const fs::path& agent_root_directory) {
  try {
    const std::optional<IniData> ini = read_features_file(agent_root_directory);
    std::vector<std::string> directories;
    if (!ini || !ini->has_section(kRestrictedExecuteSection)) return directories;
    for (const std::string& k : ini->keys(kRestrictedExecuteSection)) {
      std::string value = ini->get(kRestrictedExecuteSection, k).value_or("");
      if (!value.empty()) directories.push_back(std::move(value));
    }
    return directories;
  } catch (const std::exception& ex) {
    log_unreadable_features_file(agent_root_directory, ex);
    return {};
  }
}

}  // namespace zavro_agent::utils::config_reader
