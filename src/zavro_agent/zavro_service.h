// The service: its state, start-up, the wake-event sleep, stop, the identity
// files, the login data file and the watchdog file.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/utils/wake_event.h"

namespace zavro_agent::zavro_service {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline constexpr const char* WATCHDOG_FILE = "current_action_json.txt";
inline constexpr const char* AGENT_SELF_TEST_FILE = "agent_self_test_json.txt";
inline constexpr const char* AGENT_UUID_FILE = "certs/agent_uuid.txt";
inline constexpr const char* LAST_LOGIN_DATA_FILE = "certs/last_login_data.json";
inline constexpr const char* NIL_UUID = "00000000-0000-0000-0000-000000000000";

// The text logged when the agent has no usable connection file.
extern const char* const NO_CONNECTION_FILE_TEXT;

class ZavroService {
 public:
  explicit ZavroService(fs::path agent_root);
  virtual ~ZavroService();
  ZavroService(const ZavroService&) = delete;
  ZavroService& operator=(const ZavroService&) = delete;

  // Start-up, first login and main loop. Throws ConnectionFileRejected when
  // the connection file fails its checks (the entry ends with status 99).
  void run();
  void start() { isrunning = true; }
  void stop();
  void sleep_till_event(double seconds);

  // Identity.
  void init_jwt_data();
  bool load_agent_uuid_and_cert();
  bool create_agent_uuid_and_cert(const std::string& host_name, const std::string& org_uuid,
                                  const std::string& machine_digest);
  void create_agent_uuid();
  void delete_agent_uuid_and_cert();
  std::optional<json> get_server_config();

  // Last login data.
  std::optional<json> load_last_login_data();
  std::optional<std::string> get_jwt_login_server_from_last_login_data();

  // Watchdog file.
  bool do_not_touch_watchdog_file();
  void update_watchdog_file(const std::string& action, std::optional<long long> max_duration_seconds = std::nullopt);
  void delete_watchdog_file();

  // Platform hooks.
  virtual std::string get_machine_guid_hash();
  virtual std::optional<std::string> get_register_json();
  virtual std::optional<std::string> get_token_from_registry() { return std::nullopt; }
  virtual void store_token_in_registry(const std::string&) {}
  virtual void update_agent_self_test_file();
  virtual void agent_restart();
  virtual void agent_uninstall();
  virtual void agent_service_disable();
  virtual void log_error_msg_to_syslog(const std::string&) {}
  virtual void log_info_msg_to_syslog(const std::string&) {}
  virtual void log_warning_msg_to_syslog(const std::string&) {}

  const fs::path& agent_root() const { return agent_root_; }

  // State (see the field table of the service).
  std::atomic<bool> isrunning{false};
  std::atomic<bool> loggedin{false};
  std::unique_ptr<utils::WakeEvent> sleep_event;
  std::string agentVersion = "1.0.0.0";
  std::optional<std::string> agent_uuid;
  std::optional<std::string> org_uuid;
  std::optional<utils::jwt_utils::AgentIdentity> identity;  // key pair and certificate
  std::optional<std::string> jwt_token;
  std::optional<std::string> legacy_token;
  std::optional<json> nonce;
  std::optional<std::string> next_step;
  std::string jwt_login_server;
  std::optional<std::chrono::system_clock::time_point> server_time;
  std::atomic<bool> ssl_error{false};
  int register_try_count = 0;
  std::atomic<bool> serviceStartup{true};
  std::chrono::system_clock::time_point agentStartupTimestampUTC;
  std::atomic<long long> waiting_time{60};
  std::mutex next_job_api_lock;

 protected:
  // The first login; returns when logged in or stopped.
  virtual void first_login();
  // The polling loop after the first login; ends run().
  virtual void main_loop();

 private:
  fs::path agent_root_;
  std::mutex watchdog_mutex_;  // the watchdog's test-then-write happens as one step
  bool watchdog_protected_locked();
};

// The computer's host name.
std::string host_name();

}  // namespace zavro_agent::zavro_service
