// The service: its state (service_state.h), start-up, the wake-event sleep, stop, the identity
// files, the login handshake (zavro_service_login.cpp), the main loop with its
// job threads (zavro_service_loop.cpp, job_handler.h), the last login data
// and the watchdog file.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/background_processes/wakeup_process.h"
#include "zavro_agent/job_services.h"
#include "zavro_agent/service_state.h"
#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/utils/thread_annotations.h"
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

// The service. Its state lives in typed parts: `identity` (fixed after
// start-up), `session` (the login session), the watchdog file and the list
// of job threads; job threads see the service only through JobServices.
class ZavroService : public JobServices {
 public:
  explicit ZavroService(fs::path agent_root);
  ~ZavroService() override;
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
  bool try_to_login(bool force) EXCLUDES(session.attempt_mutex);
  StepOutcome process_next_step();
  StepResult update_nonce();
  StepResult login();
  StepResult jwt_register_agent();
  bool validate_register_json(const std::optional<std::string>& register_json);
  // Renews the token when less than min_remaining_time seconds of it remain.
  void check_jwt_expired(long long min_remaining_time = 1200) override EXCLUDES(session.attempt_mutex);
  void sleep_waiting_for_server_progressiv(double minimumtime = 60);
  void reset_sleep_progress_try_count();
  // Runs the first login loop (toggling the trust store after transport failures).
  void first_login();

  // Main loop and job threads.
  void main_loop();
  double call_server_for_next_job();
  void remove_job_handler(const JobHandler* handler) override EXCLUDES(job_handlers_mutex_);
  // The JobKey of every listed, live job thread that holds a positive job id.
  nlohmann::ordered_json get_all_job_ids() override EXCLUDES(job_handlers_mutex_);
  size_t listed_job_handlers() EXCLUDES(job_handlers_mutex_);
  // Waits for every started job thread to end. A subclass whose object may
  // go while job threads run (they were started outside run) calls it in its
  // destructor, before the job threads could call into a half-destroyed object.
  void join_job_threads() EXCLUDES(job_handlers_mutex_) { reap_finished_job_threads(true); }
  utils::Mutex& next_job_api_lock() override { return next_job_api_lock_; }
  long long waiting_time() const override { return waiting_time_.load(); }
  void set_waiting_time(long long seconds) override { waiting_time_ = seconds; }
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
  std::optional<ServerConfig> get_server_config() override;
  std::optional<std::string> bearer_token() override { return session.jwt_token.get(); }
  std::optional<std::string> current_org_uuid() override { return session.org_uuid.get(); }
  const utils::jwt_utils::AgentIdentity* agent_keys() const override {
    return identity.keys ? &*identity.keys : nullptr;
  }

  // Last login data.
  void store_login_data(const json& last_jwt_login_timestamp, const json& jwt_login_count);
  std::optional<json> load_last_login_data();
  std::optional<std::string> get_jwt_login_server_from_last_login_data();
  void delete_last_login_data();
  // Puts agent_uuid, host_name, version and org_uuid into the client's server config.
  void _update_server_config(utils::zavro_api_service::ZavroApiService& client);

  // Watchdog file.
  bool do_not_touch_watchdog_file();
  void update_watchdog_file(const std::string& action,
                            std::optional<long long> max_duration_seconds = std::nullopt) override;
  void delete_watchdog_file();

  // Platform hooks.
  virtual std::string get_machine_guid_hash();
  virtual std::optional<std::string> get_register_json();
  virtual std::optional<std::string> get_token_from_registry() { return std::nullopt; }
  virtual void store_token_in_registry(const std::string&) {}
  virtual void update_agent_self_test_file();
  void agent_restart() override;
  void agent_uninstall() override;
  void agent_service_disable() override;
  virtual void log_error_msg_to_syslog(const std::string&) {}
  virtual void log_info_msg_to_syslog(const std::string&) {}
  void log_warning_msg_to_syslog(const std::string&) override {}
  // The agent's self-update on the server's word: asks the server for the
  // latest version and, when an update is required, hands the installer's
  // address and digest to the installer operation of this system.
  virtual void agent_update();

  // The installer operations that agent_update hands over to, by system.
  using AgentInstaller =
      std::function<bool(utils::zavro_api_service::ZavroApiService& api, json& update, const fs::path& agent_root)>;
  struct AgentInstallers {
    AgentInstaller windows_update;
    AgentInstaller mac_os_update;
    AgentInstaller linux_update;
  };
  AgentInstallers agent_installers = default_agent_installers();
  static AgentInstallers default_agent_installers();

  const fs::path& agent_root() const override { return agent_root_; }

  // The flags are atomic: the main thread, job threads (stop during a
  // renewal) and the entry use them.
  std::atomic<bool> isrunning{false};
  std::atomic<bool> loggedin{false};
  // Made by run before any job thread exists; set from any thread.
  std::unique_ptr<utils::WakeEvent> sleep_event;
  // The service's own API client, shared by the main loop and all job
  // threads. Made by run and replaced only by the first login loop, before
  // any job thread exists.
  std::unique_ptr<utils::zavro_api_service::ZavroApiService> apiService;
  // The wake-up process once started (main thread only); ended with the service.
  std::unique_ptr<background_processes::BackgroundProcess> websocket_loop_process;
  // The logon-event process once started (Windows; main thread only); ended with the service.
  std::unique_ptr<background_processes::BackgroundProcess> logon_event_process;
  ServiceIdentity identity;
  LoginSession session;

 protected:
  // One request of the login handshake: a fresh client of the agent root
  // (it reads the connection file and the HTTPS settings anew), filled by
  // _update_server_config, posting the body to the login server.
  virtual LoginStepAnswer login_step_request(const std::string& path, const json& body);
  // Makes a job thread for the main loop (not started).
  virtual std::shared_ptr<JobHandler> make_job_handler();
  // Starts the wake-up process with the legacy token and the wake event.
  virtual std::unique_ptr<background_processes::BackgroundProcess> start_wakeup_process(const std::string& token);
  // Starts the logon-event process with the ServerConfig's JSON text ("null"
  // when there is none) and the bearer token.
  virtual std::unique_ptr<background_processes::BackgroundProcess> start_logon_event_process(
      const std::string& server_config_json, const std::optional<std::string>& bearer_token);

 private:
  StepOutcome act_on_next_step(const std::optional<std::string>& previous_word);
  bool login_attempt(bool force) REQUIRES(session.attempt_mutex);
  std::string login_timestamp();
  void take_bearer_token(const std::string& token);
  void warn_when_api_host_outside_domain();
  void reap_finished_job_threads(bool wait_for_all) EXCLUDES(job_handlers_mutex_);
  // Between polls with no job running: kept connections closed, freed heap
  // given back to the system.
  void release_idle_resources() EXCLUDES(job_handlers_mutex_);

  const fs::path agent_root_;
  WatchdogFile watchdog_;
  std::atomic<long long> waiting_time_{60};  // written by job threads, read by the main loop
  utils::Mutex next_job_api_lock_;
  utils::Mutex job_handlers_mutex_;
  // Listed job threads, in order of start.
  std::vector<std::shared_ptr<JobHandler>> job_handlers_ GUARDED_BY(job_handlers_mutex_);
  // Every started thread until it is joined.
  std::vector<std::shared_ptr<JobHandler>> job_threads_ GUARDED_BY(job_handlers_mutex_);
};

// The computer's host name.
std::string host_name();

}  // namespace zavro_agent::zavro_service
