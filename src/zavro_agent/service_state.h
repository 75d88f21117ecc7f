// The typed parts of the service's state: the identity fixed at start-up, the
// login session, the server configuration handed to action children and the
// watchdog file. Each part says which threads use it and how it is guarded.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/locked_value.h"
#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/utils/thread_annotations.h"

namespace zavro_agent::zavro_service {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Who the agent is. Written by the main thread during start-up (init_jwt_data)
// before any job thread exists, and only read afterwards, so it needs no lock.
struct ServiceIdentity {
  std::optional<std::string> agent_uuid;
  std::optional<utils::jwt_utils::AgentIdentity> keys;  // key pair and certificate
  std::string jwt_login_server;
  std::string agent_version = "1.0.0.0";
  std::chrono::system_clock::time_point startup_utc;  // program start, sent at login
};

// The login session. The login attempt under way (the main thread's first
// login, or a job thread's token renewal; attempt_mutex keeps them apart)
// writes it; job threads read the token and the organisation at each launch.
struct LoginSession {
  LockedValue<std::optional<std::string>> jwt_token;     // the bearer token
  LockedValue<std::optional<std::string>> legacy_token;  // the legacy device token of the token's claims
  LockedValue<std::optional<std::string>> org_uuid;
  LockedValue<std::optional<std::string>> next_step;  // the current next-step word
  LockedValue<std::optional<json>> nonce;             // the last nonce answer
  LockedValue<std::optional<std::chrono::system_clock::time_point>> server_time;  // after a time-stamp error
  std::atomic<bool> ssl_error{false};
  std::atomic<int> register_try_count{0};
  std::atomic<bool> serviceStartup{true};  // on until the first successful login
  utils::Mutex attempt_mutex;              // held for the whole of a login attempt
};

// The server configuration an action child gets: the connection file's
// server and credentials with the service's current token and identity.
struct ServerConfig {
  std::string serverHost;
  std::string username;
  std::string password;
  std::optional<std::string> token;  // the legacy token
  std::optional<std::string> agent_uuid;
  std::optional<std::string> org_uuid;

  // The record as the child reads it: the keys in this order, none as null.
  json to_json() const;
};

// The watchdog file: what the service does and until when. Written by the
// main thread and every job thread; the lock makes each test-then-write one step.
class WatchdogFile {
 public:
  explicit WatchdogFile(fs::path agent_root) : agent_root_(std::move(agent_root)) {}

  // Whether the present entry is an update, reboot or restart still in its time.
  bool do_not_touch() EXCLUDES(mutex_);
  // Writes the entry (0600) unless the present one is protected.
  void update(const std::string& action, long long duration_seconds) EXCLUDES(mutex_);
  // Deletes the file unless its entry is protected.
  void remove() EXCLUDES(mutex_);

 private:
  bool protected_locked() REQUIRES(mutex_);

  const fs::path agent_root_;
  utils::Mutex mutex_;
};

}  // namespace zavro_agent::zavro_service
