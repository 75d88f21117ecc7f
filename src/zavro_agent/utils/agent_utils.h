// The common start of every agent process (its two rotating log files and its
// error-reporting client), the feature gate, and the records with which the
// inventory describes the agent itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/sentry_client.h"

namespace zavro_agent::utils::agent_utils {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline constexpr const char* LOG_DIRECTORY = "log";
inline constexpr const char* VERSION_TXT = "version.txt";
inline constexpr double ERROR_REPORTING_MAX_AGE_DAYS = 90;

// Sets up log/<process_name>-INFO.log (INFO and up) and
// log/<process_name>-DEBUG.log (everything, with thread names) under the agent
// root as the process's default logger. When the folder or the files cannot
// be made, records go to standard output instead ("LEVEL message") and the
// error is logged. A second call replaces the first set of files.
void init_logging(const fs::path& agent_root, const std::string& process_name);
// Flushes the log and stops the error-reporting client (sending what it holds).
void shutdown_logging();

// Starts the process's error-reporting client with the built-in endpoint
// (none: error reporting is off). Never fails towards the caller, except that
// a rejected connection file (ConnectionFileRejected) is passed on.
void init_sentry(const fs::path& agent_root);
// As above with an explicit endpoint and transport (an empty transport posts with libcurl).
void init_sentry(const fs::path& agent_root, const std::string& dsn, sentry_client::Transport transport);

// User id = SHA-256 of the token (the token itself is never sent); null or empty sets none.
void sentry_set_hardware_token(const std::optional<std::string>& token);
void sentry_set_server(const std::optional<std::string>& server);
// Tags actor and command and an "action" breadcrumb with action_breadcrumb().
void sentry_set_action_config(const json& action_config);

// A copy without the keys that hold secrets (password, token, bearer_token,
// key, init1e, init2e), at any depth: what a record may show in a log line.
json without_secrets(const json& value);

// The copy of an action that may go into a breadcrumb: for an action with an
// encrypted payload or disable_logging only its identity keys, actor and
// command; otherwise the whole record without passwords, tokens and keys at any depth.
json action_breadcrumb(const json& action_config);
// The event filter: drops events raised on the output threads of executed
// programs and tags the others with the thread's name.
bool sentry_before_send_callback(json& event);

bool has_feature_enabled(const fs::path& agent_root, const std::string& feature);
// AgentInfo: version, os_name, os_platform, os_release, os_version, os_system,
// os_machine, os_processor, os_cpu_count, uptime, os_executable.
json get_agent_info(const fs::path& agent_root);
// RestrictedFeatures: features, secure_execute_directories.
json get_restricted_features(const fs::path& agent_root);

}  // namespace zavro_agent::utils::agent_utils
