// The service: its state, start-up, the wake-event sleep, stop, the identity
// files, the login handshake (zavro_service_login.cpp), the main loop with its
// job threads (zavro_service_loop.cpp, job_handler.h), the last login data
// and the watchdog file.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/locked_value.h"
#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/utils/wake_event.h"
#include "zavro_agent/utils/zavro_api_service.h"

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

// Job threads listed beyond this number keep the main loop from starting another.
inline constexpr size_t MAX_LISTED_JOB_HANDLERS = 10;

class JobHandler;

// (success, message) of one request step of the login handshake.
struct StepResult {
  bool ok = false;
  std::string message;
};

// What process_next_step tells the login attempt.
struct StepOutcome {
  bool attempt_over = false;
  bool logged_in = false;
};

// One request of the login handshake as the server answered it.
struct LoginStepAnswer {
  utils::zavro_api_service::RequestResult result;
  bool transport_failure = false;  // a connection or TLS failure other than a time-out
};

class ZavroService {
 public:
  explicit ZavroService(fs::path agent_root);
  virtual ~ZavroService();
  ZavroService(const ZavroService&) = delete;
  ZavroService& operator=(const ZavroService&) = delete;

  // Start-up, first login and main loop; returns when the main loop has
  // ended and the last job thread has finished. Throws ConnectionFileRejected
  // when the connection file fails its checks in the main thread (the entry
  // ends with status 99).
  void run();
  void start() { isrunning = true; }
  // Clears the running flag, sets the wake event and kills the action
  // children of the listed job threads (each job thread goes on with its job).
  void stop();
  void sleep_till_event(double seconds);

  // Login handshake. Attempts never overlap: try_to_login and
  // check_jwt_expired wait for an attempt under way to end.
  bool try_to_login(bool force);
  StepOutcome process_next_step();
  StepResult update_nonce();
  StepResult login();
  StepResult jwt_register_agent();
  bool validate_register_json(const std::optional<std::string>& register_json);
  // Renews the token when less than min_remaining_time seconds of it remain.
  void check_jwt_expired(long long min_remaining_time = 1200);
  void sleep_waiting_for_server_progressiv(double minimumtime = 60);
  void reset_sleep_progress_try_count();
  // Runs the first login loop (toggling the trust store after transport failures).
  void first_login();

  // Main loop and job threads.
  void main_loop();
  double call_server_for_next_job();
  void remove_job_handler(const JobHandler* handler);
  // The JobKey of every listed, live job thread that holds a positive job id.
  nlohmann::ordered_json get_all_job_ids();
  size_t listed_job_handlers();
  void websocket_loop();
  void logon_event_loop();
  void verify_websocket_is_running();
  void verify_event_process_running();

  // Identity.
  void init_jwt_data();
  bool load_agent_uuid_and_cert();
  bool create_agent_uuid_and_cert(const std::string& host_name, const std::string& org_uuid,
                                  const std::string& machine_digest);
  void create_agent_uuid();
  void delete_agent_uuid_and_cert();
  std::optional<json> get_server_config();

  // Last login data.
  void store_login_data(const json& last_jwt_login_timestamp, const json& jwt_login_count);
  std::optional<json> load_last_login_data();
  std::optional<std::string> get_jwt_login_server_from_last_login_data();
  void delete_last_login_data();
  // Puts agent_uuid, host_name, version and org_uuid into the client's server config.
  void _update_server_config(utils::zavro_api_service::ZavroApiService& client);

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
  // The agent's self-update on the server's word; this program has none yet.
  virtual void agent_update();

  const fs::path& agent_root() const { return agent_root_; }

  // State (see the field table of the service). Fields that job threads
  // read or write while others use them are atomic or LockedValue; agent_uuid,
  // identity and jwt_login_server are set at start-up before any job thread
  // exists; nonce and server_time belong to the login attempt under way.
  std::atomic<bool> isrunning{false};
  std::atomic<bool> loggedin{false};
  std::unique_ptr<utils::WakeEvent> sleep_event;
  // The service's own API client, shared by the main loop and all job threads.
  std::unique_ptr<utils::zavro_api_service::ZavroApiService> apiService;
  std::string agentVersion = "1.0.0.0";
  std::optional<std::string> agent_uuid;
  LockedValue<std::optional<std::string>> org_uuid;
  std::optional<utils::jwt_utils::AgentIdentity> identity;  // key pair and certificate
  LockedValue<std::optional<std::string>> jwt_token;
  LockedValue<std::optional<std::string>> legacy_token;
  std::optional<json> nonce;
  LockedValue<std::optional<std::string>> next_step;
  std::string jwt_login_server;
  std::optional<std::chrono::system_clock::time_point> server_time;
  std::atomic<bool> ssl_error{false};
  std::atomic<int> register_try_count{0};
  std::atomic<bool> serviceStartup{true};
  std::chrono::system_clock::time_point agentStartupTimestampUTC;
  std::atomic<long long> waiting_time{60};
  std::mutex next_job_api_lock;

 protected:
  // One request of the login handshake: a fresh client of the agent root
  // (it reads the connection file and the HTTPS settings anew), filled by
  // _update_server_config, posting the body to the login server.
  virtual LoginStepAnswer login_step_request(const std::string& path, const json& body);
  // Makes a job thread for the main loop (not started).
  virtual std::shared_ptr<JobHandler> make_job_handler();

 private:
  StepOutcome act_on_next_step(const std::optional<std::string>& previous_word);
  bool login_attempt(bool force);  // with login_attempt_mutex_ held
  std::string login_timestamp();
  void take_bearer_token(const std::string& token);
  void warn_when_api_host_outside_domain();
  void reap_finished_job_threads(bool wait_for_all);

  fs::path agent_root_;
  std::mutex watchdog_mutex_;  // the watchdog's test-then-write happens as one step
  bool watchdog_protected_locked();
  std::mutex login_attempt_mutex_;  // held for the whole of a login attempt
  std::mutex job_handlers_mutex_;
  std::vector<std::shared_ptr<JobHandler>> job_handlers_;  // listed job threads, in order of start
  std::vector<std::shared_ptr<JobHandler>> job_threads_;   // every started thread until it is joined
};

// The computer's host name.
std::string host_name();

}  // namespace zavro_agent::zavro_service
