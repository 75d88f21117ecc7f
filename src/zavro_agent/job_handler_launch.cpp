// The launch of an action child: decryption of an encrypted payload, the time
// limit, the start of the child, the wait and the kill, and the results the
// thread sends itself for actions that were refused, killed or crashed.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/job_handler.h"
#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/utils/last_action_result.h"
#include "zavro_agent/utils/pidfd.h"
#include "zavro_agent/job_services.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::zavro_service {

namespace error_codes = constants::error_codes;

namespace {


// An action child started through ActionChild. The child's own pidfd serves
// the job thread's wait; a second pidfd lets other threads kill the child
// and wait for its end without touching the ActionChild.
class SpawnedActionChild final : public ActionProcess {
 public:
  explicit SpawnedActionChild(actions::ActionChild child)
      : child_(std::move(child)), pidfd_(utils::pidfd::open(child_.pid())) {
    if (!pidfd_) spdlog::error("unable to open a pidfd for action subprocess {}", child_.pid());
  }
  pid_t pid() const override { return child_.pid(); }
  bool wait_for(utils::Seconds timeout) override { return child_.wait_for(timeout); }
  void kill() override {
    if (pidfd_) utils::pidfd::kill(pidfd_.get());
  }
  void kill_tree() override { child_.kill_tree(); }
  bool wait_ended(utils::Seconds timeout) override {
    return pidfd_ && utils::pidfd::wait_exited(pidfd_.get(), timeout);
  }
  int exit_code() const override { return child_.exit_code(); }
  int send_action_result_ok() const override { return child_.send_action_result_ok(); }
  int action_subprocess_state() const override { return child_.action_subprocess_state(); }

 private:
  actions::ActionChild child_;
  utils::UniqueFd pidfd_;
};

}  // namespace

std::unique_ptr<ActionProcess> JobHandler::start_action_child(const actions::ActionChildArgs& args) {
  return std::make_unique<SpawnedActionChild>(actions::ActionChild::spawn(service_.agent_root(), args, nullptr));
}

long long JobHandler::report(json& action_config, const std::string& message, const char* error_code,
                             long long seconds) {
  try {
    utils::last_action_result::send_last_action_result(api_service_, action_config, message, error_code);
  } catch (const std::exception& ex) {
    spdlog::critical("unable to send sendLastActionResult {}", ex.what());
  }
  return seconds;
}

bool JobHandler::decrypt_payload(json& action_config) {
  spdlog::info("Decrypting action_config");
  std::optional<json> values;
  try {
    const auto* keys = service_.agent_keys();
    const auto plain =
        utils::jwt_utils::decrypt(action_config["encrypted_payload"], keys ? keys->private_key.get() : nullptr);
    if (plain) values = utils::json_utils::parse_json(*plain);
  } catch (const std::exception& ex) {
    spdlog::error("unable to decrypt or read the payload: {}", ex.what());
  }
  if (!values || !values->is_object()) {
    spdlog::error("Failed to decrypt action_config['encrypted_payload']");
    return false;
  }
  for (const char* key : utils::action_utils::PAYLOAD_PROTECTED_KEYS) values->erase(key);
  for (auto& [key, value] : values->items()) action_config[key] = value;
  // Set after the merge: a payload cannot switch off the reduced logging that protects its secrets.
  action_config["encrypted_payload"] = json::object();
  action_config["disable_logging"] = true;
  spdlog::info("action_config updated with decrypted values");
  return true;
}

long long JobHandler::launch_action(const json& action, long long run_time) {
  service_.check_jwt_expired(run_time);
  auto server_config = service_.get_server_config();
  if (!server_config) {
    spdlog::error("JobHandler: no server config, the action is not started and the job ends here");
    finish_job_ = true;
    return 0;
  }
  server_config->agent_uuid = agent_uuid_;
  server_config->org_uuid = service_.current_org_uuid();

  json action_config = action;
  if (utils::json_access::truthy(action_config, "encrypted_payload") && !decrypt_payload(action_config))
    return report(action_config, "Failed to decrypt action payload", error_codes::ACTION_DECRYPTION_FAILED, 60);

  const std::string actor = utils::json_access::text_or_empty(action_config, "actor");
  const std::string command = utils::json_access::text_or_empty(action_config, "command");
  const long long limit = run_time - RUNTIME_MARGIN_SECONDS;
  if (limit < 0) {
    spdlog::error("Action {}/{} got too less duration {} => skip it", actor, command, limit);
    return report(action_config, fmt::format("Action got too less duration {}", limit), error_codes::ACTION_TIMEOUT,
                  60);
  }
  action_config["maxRuntime"] = limit;
  const actions::ActionChildArgs args{server_config->to_json(), action_config, service_.bearer_token(),
                                      service_.get_all_job_ids()};
  if (actor == "service" && (command == "reboot" || command == "update")) service_.update_watchdog_file(command, limit);

  std::unique_ptr<ActionProcess> started;
  try {
    started = start_action_child(args);
  } catch (const std::exception& ex) {
    const std::string message = fmt::format("Unable to start action subprocess: {}", ex.what());
    spdlog::error("{}", message);
    return report(action_config, message, error_codes::ACTION_CRASHED, 10);
  }
  ActionProcess* child = started.get();
  const pid_t pid = child->pid();
  {
    utils::MutexLock lock(child_mutex_);
    action_subprocess_ = std::move(started);
  }
  const double hours = static_cast<double>(limit) / 3600;
  spdlog::info("action_subprocess started, pid={}, waiting for finish", pid);
  spdlog::debug("Limit Action Subprocess to {} hours / {} seconds", hours, limit);

  long long seconds = 0;
  bool killed = false;
  if (!child->wait_for(utils::Seconds(static_cast<double>(limit)))) {
    const std::string message =
        fmt::format("ZAVRO Agent subprocess {}:{}/{} running for more than {} hours / {} seconds. will kill it", pid,
                    actor, command, hours, limit);
    spdlog::critical("{}", message);
    service_.log_warning_msg_to_syslog(message);
    // The program below the child runs in a process group (or session) of
    // its own: the whole tree goes, not only the child.
    child->kill_tree();
    child->wait_for(utils::Seconds(KILL_WAIT_SECONDS));
    seconds = 60;
    killed = true;
  }
  const int exit_code = child->exit_code();
  const int result_sent = child->send_action_result_ok();
  const int state = child->action_subprocess_state();
  {
    utils::MutexLock lock(child_mutex_);
    action_subprocess_.reset();
  }
  spdlog::info("subprocess {}:{}/{} returned with exitcode: {}", pid, actor, command, exit_code);
  if (result_sent == constants::action_constants::SEND_ACTION_RESULT_OK) {
    spdlog::debug("sendLastActionResult send by subprocess");
    return seconds;
  }
  const std::string message =
      fmt::format("Action Subprocess {}:{}/{} exited with {} without sending sendLastActionResult. State {}", pid,
                  actor, command, exit_code, state);
  spdlog::error("{}", message);
  return report(action_config, message, killed ? error_codes::ACTION_KILLED : error_codes::ACTION_CRASHED, 10);
}

void JobHandler::kill_action_subprocess() {
  utils::MutexLock lock(child_mutex_);
  if (!action_subprocess_) {
    spdlog::info("JobHandler: no action subprocess to kill");
    return;
  }
  spdlog::info("JobHandler: kill action subprocess {}", action_subprocess_->pid());
  action_subprocess_->kill();
  action_subprocess_->wait_ended(utils::Seconds(KILL_WAIT_SECONDS));
}

}  // namespace zavro_agent::zavro_service
