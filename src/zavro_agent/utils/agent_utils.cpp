#include "zavro_agent/utils/agent_utils.h"

#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/build_settings.h"
#include "zavro_agent/constants/feature_constants.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/rotating_log_sink.h"
#include "zavro_agent/utils/system_info.h"
#include "zavro_agent/utils/thread_name.h"
#include "zavro_agent/utils/json_access.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/url_utils.h"

namespace zavro_agent::utils::agent_utils {

namespace {

using rotating_log_sink::RotatingLogSink;
using sentry_client::SentryClient;
using sentry_client::SentryLogSink;

// Threads that carry the output of executed programs: what they log is the
// program's business, not the agent's, so it never becomes an error report.
const std::set<std::string> THREADS_WITHOUT_REPORTS = {"send_stdout", "stdout_reader", "stderr_reader"};

// Keys whose values never go into a breadcrumb, at any depth.
const std::set<std::string> SECRET_KEYS = {"password", "token", "bearer_token", "key", "init1e", "init2e"};

// One sink for the whole process; it forwards to the client once one is started.
std::shared_ptr<SentryLogSink> sentry_sink() {
  static const std::shared_ptr<SentryLogSink> sink = std::make_shared<SentryLogSink>();
  return sink;
}

// The fallback when no log file could be opened: "LEVEL message" lines.
class PlainStdoutSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = rotating_log_sink::level_name(msg.level);
    line += ' ';
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

void check_process_name(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    throw std::invalid_argument("invalid process name '" + name + "'");
}

// Nobody but the agent's own user (and its group, to read) may use the folder.
void restrict_log_directory(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot stat " + dir.string());
  if ((st.st_mode & 0027) == 0) return;
  if (::chmod(dir.c_str(), st.st_mode & 0750) != 0 && (st.st_mode & S_IWOTH))
    throw std::system_error(errno, std::generic_category(), dir.string() + " is world-writable");
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void report_uncaught_exception() {
  if (auto client = sentry_sink()->client()) {
    auto exception = sentry_client::current_exception_info();
    client->capture_event("fatal", "uncaught",
                          exception ? "Uncaught exception: " + exception->value : "Program terminated", exception);
    client->flush(std::chrono::seconds(2));
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void install_terminate_handler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(report_uncaught_exception); });
}

// Error reporting stays off while version.txt in the agent root is older than 90 days.
bool version_txt_allows_reporting(const fs::path& agent_root) {
  const fs::path version_txt = agent_root / VERSION_TXT;
  struct stat st {};
  if (::stat(version_txt.c_str(), &st) != 0) {
    spdlog::debug("Sentry init, since {} does not exist", version_txt.string());
    return true;
  }
  const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  const double now = std::chrono::duration<double>(utils::clock().now().time_since_epoch()).count();
  const double age_days = (now - modified) / 86400;
  if (age_days > ERROR_REPORTING_MAX_AGE_DAYS) {
    spdlog::info("Skip Sentry init, since {} is older than 90 days ({:.2f} days)", version_txt.string(), age_days);
    return false;
  }
  spdlog::debug("Sentry init, since {} is newer than 90 days ({:.2f} days)", version_txt.string(), age_days);
  return true;
}

std::string configured_proxy(const fs::path& agent_root) {
  try {
    return http_utils::get_configured_session(agent_root).https_proxy;
  } catch (const std::exception& ex) {
    spdlog::debug("error reporting without proxy: {}", ex.what());
    return "";
  }
}



std::string platform_line(const utsname& u) {
  std::string line = std::string(u.sysname) + "-" + u.release + "-" + u.machine;
  if (std::string(u.sysname) == "Linux") line += std::string("-with-glibc") + gnu_get_libc_version();
  std::string cleaned;
  for (char c : line) {
    if (c == ' ')
      c = '_';
    else if (std::string_view("/\\:;\"()").find(c) != std::string_view::npos)
      c = '-';
    if (c == '-' && !cleaned.empty() && cleaned.back() == '-') continue;
    cleaned += c;
  }
  while (!cleaned.empty() && cleaned.back() == '-') cleaned.pop_back();
  return cleaned;
}

std::string processor_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("model name")) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) break;
    auto start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

json uptime_seconds() {
  return json_access::value_or_null(system_info::uptime_seconds());
}

json executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  return path.string();
}

}  // namespace

void init_logging(const fs::path& agent_root, const std::string& process_name) {
  std::vector<spdlog::sink_ptr> sinks;
  std::optional<std::string> failure;
  try {
    check_process_name(process_name);
    const fs::path dir = agent_root / LOG_DIRECTORY;
    fs_utils::create_directory_if_not_exists(dir);
    restrict_log_directory(dir);
    auto info = std::make_shared<RotatingLogSink>(dir / (process_name + "-INFO.log"), false);
    info->set_level(spdlog::level::info);
    sinks.push_back(info);
    auto debug = std::make_shared<RotatingLogSink>(dir / (process_name + "-DEBUG.log"), true);
    debug->set_level(spdlog::level::debug);
    sinks.push_back(debug);
  } catch (const std::exception& ex) {
    failure = ex.what();
    if (sinks.empty()) sinks.push_back(std::make_shared<PlainStdoutSink>());
  }
  // Last, so that what the event filter logs has been written by the files before.
  auto reporting = sentry_sink();
  reporting->set_level(spdlog::level::info);
  sinks.push_back(reporting);
  auto logger = std::make_shared<spdlog::logger>(process_name, sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  if (failure) spdlog::error("Unable to init logging {}", *failure);
}

void shutdown_logging() {
  spdlog::default_logger_raw()->flush();
  if (auto client = sentry_sink()->client()) {
    client->close();
    sentry_sink()->attach(nullptr);
  }
}

void init_sentry(const fs::path& agent_root) { init_sentry(agent_root, build_settings::ERROR_REPORTING_DSN, {}); }

void init_sentry(const fs::path& agent_root, const std::string& dsn, sentry_client::Transport transport) {
  try {
    if (dsn.empty()) {
      spdlog::debug("Error reporting is off: no endpoint is configured");
      return;
    }
    if (!version_txt_allows_reporting(agent_root)) return;
    const std::string version = config_reader::get_agent_version(agent_root);
    sentry_client::Options options;
    options.dsn = sentry_client::Dsn::parse(dsn);
    options.release = version;
    options.transport = transport ? std::move(transport) : sentry_client::curl_transport(configured_proxy(agent_root));
    options.before_send = sentry_before_send_callback;
    auto client = std::make_shared<SentryClient>(std::move(options));
    client->set_tag("agent_version", version);
    auto previous = sentry_sink()->client();
    sentry_sink()->attach(client);
    if (previous) previous->close();
    install_terminate_handler();
    const auto config = config_reader::get_config(agent_root);
    client->set_tag("org_username", config.username);
    client->set_tag("agent_server", config.serverHost);
    client->set_tag("ws_server", config.ws_server);
  } catch (const config_reader::ConnectionFileRejected&) {
    throw;
  } catch (const std::exception& ex) {
    spdlog::error("Unable to init Sentry {}", ex.what());
  }
}

void sentry_set_hardware_token(const std::optional<std::string>& token) {
  try {
    auto client = sentry_sink()->client();
    if (!client || !token || token->empty()) return;
    client->set_user_id(crypto_utils::sha256_hex(*token));
  } catch (const std::exception& ex) {
    spdlog::error("Unable to sentry_set_hardware_token {}", ex.what());
  }
}

void sentry_set_server(const std::optional<std::string>& server) {
  try {
    if (auto client = sentry_sink()->client()) client->set_tag("server", server);
  } catch (const std::exception& ex) {
    spdlog::error("Unable to sentry_set_server {}", ex.what());
  }
}

void sentry_set_action_config(const json& action_config) {
  try {
    auto client = sentry_sink()->client();
    if (!client) return;
    client->set_tag("actor", json_access::optional_text(action_config, "actor"));
    client->set_tag("command", json_access::optional_text(action_config, "command"));
    client->add_breadcrumb("action", "action", "info",
                           action_breadcrumb(action_config).dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception& ex) {
    spdlog::error("Unable to sentry_set_action_config {}", ex.what());
  }
}

namespace {
// Request headers whose values are credentials.
bool is_credential_header(const std::string& name) {
  const std::string n = string_utils::to_lower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "x-api-key" ||
         n == "x-auth-token";
}
}  // namespace

json without_secrets(const json& value) {
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(without_secrets(item));
    return out;
  }
  // URLs lose their user information and their (possibly signed) query.
  if (value.is_string() && value.get_ref<const std::string&>().find("://") != std::string::npos)
    return url_utils::loggable_url(value.get_ref<const std::string&>());
  if (!value.is_object()) return value;
  json out = json::object();
  for (const auto& [k, v] : value.items()) {
    if (SECRET_KEYS.count(k)) continue;
    if (k == "extend_headers" && v.is_object()) {
      json headers = json::object();
      for (const auto& [name, header] : v.items())
        headers[name] = is_credential_header(name) ? json("***") : without_secrets(header);
      out[k] = std::move(headers);
    } else {
      out[k] = without_secrets(v);
    }
  }
  return out;
}

json action_breadcrumb(const json& action_config) {
  if (!action_config.is_object()) return without_secrets(action_config);
  if (json_access::truthy(action_config, "encrypted_payload") ||
      json_access::truthy(action_config, "disable_logging")) {
    json reduced = action_utils::filter_action_config_for_server(action_config);
    reduced["actor"] = action_config.value("actor", json(nullptr));
    return reduced;
  }
  return without_secrets(action_config);
}

bool sentry_before_send_callback(json& event) {
  const std::string& thread_name = current_thread_name();
  if (THREADS_WITHOUT_REPORTS.count(thread_name)) {
    spdlog::debug("Ignore Sentry Event, since its on Thread {}", thread_name);
    return false;
  }
  event["tags"]["thread_name"] = thread_name;
  return true;
}

bool has_feature_enabled(const fs::path& agent_root, const std::string& feature) {
  const auto features = config_reader::get_enabled_features(agent_root);
  if (features.count(constants::feature_constants::FEATURE_ALL)) {
    spdlog::info("all Feature enabled");
    return true;
  }
  if (features.count(feature)) return true;
  spdlog::warn("Feature {} not enabled", feature);
  return false;
}

json get_agent_info(const fs::path& agent_root) {
  utsname u{};
  ::uname(&u);
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  json info = json::object();
  info["version"] = config_reader::get_agent_version(agent_root);
  info["os_name"] = platform::is_windows() ? "nt" : "posix";
  info["os_platform"] = platform_line(u);
  info["os_release"] = u.release;
  info["os_version"] = u.version;
  info["os_system"] = platform::system_name();
  info["os_machine"] = u.machine;
  info["os_processor"] = processor_name();
  info["os_cpu_count"] = cpus > 0 ? json(cpus) : json(nullptr);
  info["uptime"] = uptime_seconds();
  info["os_executable"] = executable_path();
  return info;
}

json get_restricted_features(const fs::path& agent_root) {
  const auto features = config_reader::get_enabled_features(agent_root);
  const json feature_list = features;
  spdlog::info("enabled features: {}", feature_list.dump());
  json record = json::object();
  record["features"] = feature_list;
  record["secure_execute_directories"] = config_reader::get_secure_execute_directory(agent_root);
  return record;
}

}  // namespace zavro_agent::utils::agent_utils
