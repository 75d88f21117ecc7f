// What a job thread needs from the service, and nothing more: the polling
// lock and the JobKey list, the token and its renewal, the server
// configuration and identity for a launch, the watchdog file, the waiting
// time and the platform hooks that service commands call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/service_state.h"
#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/utils/thread_annotations.h"

namespace zavro_agent::zavro_service {

class JobHandler;

class JobServices {
 public:
  virtual ~JobServices() = default;

  virtual const std::filesystem::path& agent_root() const = 0;
  // Serialises the polling requests of all job threads.
  virtual utils::Mutex& next_job_api_lock() = 0;
  // The JobKey of every listed, live job thread that holds a positive job id.
  virtual nlohmann::ordered_json get_all_job_ids() = 0;
  virtual void remove_job_handler(const JobHandler* handler) = 0;

  // Renews the token when less than min_remaining_time seconds of it remain.
  virtual void check_jwt_expired(long long min_remaining_time) = 0;
  virtual std::optional<std::string> bearer_token() = 0;
  virtual std::optional<std::string> current_org_uuid() = 0;
  virtual std::optional<ServerConfig> get_server_config() = 0;
  // The agent's key pair; nothing when start-up could not load one.
  virtual const utils::jwt_utils::AgentIdentity* agent_keys() const = 0;

  virtual void update_watchdog_file(const std::string& action,
                                    std::optional<long long> max_duration_seconds = std::nullopt) = 0;
  virtual long long waiting_time() const = 0;
  virtual void set_waiting_time(long long seconds) = 0;

  virtual void agent_restart() = 0;
  virtual void agent_uninstall() = 0;
  virtual void agent_service_disable() = 0;
  virtual void log_warning_msg_to_syslog(const std::string& message) = 0;
};

}  // namespace zavro_agent::zavro_service
