#include "zavro_agent/job_handler.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/service_time.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/system_info.h"
#include "zavro_agent/utils/thread_name.h"
#include "zavro_agent/job_services.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::zavro_service {

namespace api = utils::zavro_api_service;

namespace {

std::atomic<int> g_job_handler_counter{0};

// Text fields as the log lines show them: missing or null as "".
using utils::json_access::text_or_empty;
using utils::json_access::value_or_null;

// An id of the record: its value when it is a JSON integer, else 0 (also
// for a missing or null one), so only integers are ever compared or put into
// a path.
long long id_value(const json& record, const char* key) {
  return utils::json_access::integer_value(record, key).value_or(0);
}

std::string action_line(const json& action) {
  return fmt::format("{}/{}/{}: {}: {} {} {} {} {}", id_value(action, "jobId"), id_value(action, "jobTaskId"),
                     id_value(action, "jobTaskHardwareId"), text_or_empty(action, "guiAction"),
                     text_or_empty(action, "command"), text_or_empty(action, "arg1"), text_or_empty(action, "arg2"),
                     text_or_empty(action, "arg3"), text_or_empty(action, "maxRuntime"));
}

long long clamp_duration(double seconds) {
  const double max = static_cast<double>(MAX_DURATION_SECONDS);
  return static_cast<long long>(std::clamp(seconds, -max, max));
}

// The action's maxRuntime in whole seconds; the default when it has none.
long long run_time_of(const json& action) {
  const json value = value_or_null(action, "maxRuntime");
  if (value.is_null()) return constants::action_constants::DEFAULT_MAX_RUNTIME_SECONDS;
  if (value.is_number()) return clamp_duration(value.get<double>());
  spdlog::error("maxRuntime {} is not a number, using {} seconds", value.dump(),
                constants::action_constants::DEFAULT_MAX_RUNTIME_SECONDS);
  return constants::action_constants::DEFAULT_MAX_RUNTIME_SECONDS;
}

// A date-time of the action; a missing one is now. Throws for one that cannot be read.
TimePoint time_of(const json& action, const char* key) {
  const json value = value_or_null(action, key);
  if (value.is_null()) return utils::clock().now();
  const auto parsed = value.is_string() ? parse_iso8601(value.get<std::string>()) : std::nullopt;
  if (!parsed) throw std::runtime_error(fmt::format("unable to read {} {}", key, value.dump()));
  return *parsed;
}

// The answer as JSON; nothing (after a clear log line) when it cannot be read,
// for instance because it nests deeper than any action record.
std::optional<json> read_answer(const api::RequestResult& response, const char* request) {
  try {
    // Depth-limited: an action is copied and dumped recursively later on.
    return utils::json_utils::parse_json(response.response->text());
  } catch (const std::exception& ex) {
    spdlog::error("{} answer cannot be read: {}", request, ex.what());
    return std::nullopt;
  }
}

const char* true_false(bool value) { return value ? "True" : "False"; }

}  // namespace

JobHandler::JobHandler(api::ZavroApiService& api_service, std::string agent_uuid, JobServices& service)
    : api_service_(api_service),
      agent_uuid_(std::move(agent_uuid)),
      service_(service),
      name_("JobHandler-" + std::to_string(++g_job_handler_counter)) {}

JobHandler::~JobHandler() { join(); }

void JobHandler::start() {
  alive_ = true;
  try {
    thread_ = std::thread([this] {
      utils::set_current_thread_name(name_);
      try {
        run();
      } catch (const std::exception& ex) {
        spdlog::error("JobHandler {} ended by an error: {}", name_, ex.what());
      } catch (...) {
        spdlog::error("JobHandler {} ended by an unknown error", name_);
      }
      service_.remove_job_handler(this);
      alive_ = false;
    });
  } catch (...) {
    alive_ = false;
    throw;
  }
}

void JobHandler::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // the thread's own last reference: it is about to end
  else
    thread_.join();
}

void JobHandler::run() {
  finish_job_ = false;
  NextJob next = call_get_next_job();
  if (next.already_handled) {
    spdlog::info("JobHandler: job {} is already processed by another thread", id_value(next.action, "jobId"));
    return;
  }
  if (!next.ok) {
    spdlog::error("Error in call_get_next_job");
    return;
  }
  json current = std::move(next.action);
  take_ids(current);
  while (!finish_job_) {
    const long long seconds = process(current);
    if (finish_job_) break;
    utils::clock().sleep_for(utils::Seconds(static_cast<double>(seconds)));
    auto following = call_get_next_action_for_job();
    if (!following) {
      spdlog::error("Error in call_get_next_action_for_job");
      break;
    }
    current = std::move(*following);
  }
  spdlog::info("JobHandler finished");
}

NextJob JobHandler::call_get_next_job() {
  const double uptime = utils::system_info::uptime_seconds().value_or(0);
  service_.check_jwt_expired(1200);
  api_service_.set_server_config_value("uptimeInMs", static_cast<long long>(uptime * 1000));
  json others;
  api::RequestResult response;
  {
    utils::MutexLock lock(service_.next_job_api_lock());
    others = service_.get_all_job_ids();
    spdlog::info("call getNextJob: other jobs: {}", others.dump());
    api::RequestOptions options;
    options.json = others;
    response = api_service_.request("post", api::ZAVRO_API_GETNEXTJOB, options);
  }
  if (!response.ok) {
    spdlog::error("{}", response.error.value_or("getNextJob failed"));
    return {};
  }
  const auto answer_or_error = read_answer(response, "getNextJob");
  if (!answer_or_error) return {};
  json answer = std::move(*answer_or_error);
  service_.update_watchdog_file("get_next job");
  if (!answer.is_object() || !answer.contains("jobId")) {
    spdlog::error("getNextJob response does not contain jobId {}", answer.dump());
    return {};
  }
  spdlog::info("getNextJob returned: {}", action_line(answer));
  const json hardware_id = value_or_null(answer, "jobTaskHardwareId");
  const bool already = id_value(answer, "jobId") >= 0 && std::any_of(others.begin(), others.end(), [&](const json& k) {
                         return value_or_null(k, "jobTaskHardwareId") == hardware_id;
                       });
  if (already) spdlog::info("getNextJob: jobId {} already in other jobs: True", value_or_null(answer, "jobId").dump());
  return {true, std::move(answer), already};
}

std::optional<json> JobHandler::call_get_next_action_for_job() {
  service_.check_jwt_expired(1200);
  api::RequestResult response;
  {
    utils::MutexLock lock(service_.next_job_api_lock());
    utils::MutexLock ids(ids_mutex_);
    api::RequestOptions options;
    options.data_for_url_expand = json{{"jobId", value_or_null(job_id_)},
                                       {"jobTaskId", value_or_null(job_task_id_)},
                                       {"jobTaskHardwareId", value_or_null(job_task_hardware_id_)}};
    response = api_service_.request("post", api::ZAVRO_API_GETNEXTACTIONFORJOB, options);
  }
  if (!response.ok) {
    spdlog::error("{}", response.error.value_or("getNextActionForJob failed"));
    return std::nullopt;
  }
  auto answer_or_error = read_answer(response, "getNextActionForJob");
  if (!answer_or_error) return std::nullopt;
  json answer = std::move(*answer_or_error);
  if (!answer.is_object()) {
    spdlog::error("getNextActionForJob answer is not an action: {}", answer.dump());
    return std::nullopt;
  }
  spdlog::info("getNextActionForJob returned: {}", action_line(answer));
  return answer;
}

bool JobHandler::take_ids(const json& action) {
  utils::MutexLock lock(ids_mutex_);
  job_id_ = id_value(action, "jobId");
  job_task_id_ = id_value(action, "jobTaskId");
  job_task_hardware_id_ = id_value(action, "jobTaskHardwareId");
  return *job_id_ > 0 && *job_task_id_ > 0 && *job_task_hardware_id_ > 0;
}

void JobHandler::clear_ids() {
  utils::MutexLock lock(ids_mutex_);
  job_id_.reset();
  job_task_id_.reset();
  job_task_hardware_id_.reset();
}

std::optional<json> JobHandler::job_key() const {
  utils::MutexLock lock(ids_mutex_);
  if (!job_id_ || *job_id_ <= 0) return std::nullopt;
  return json{{"jobId", *job_id_},
              {"jobTaskId", value_or_null(job_task_id_)},
              {"jobTaskHardwareId", value_or_null(job_task_hardware_id_)}};
}

long long JobHandler::process(const json& action) {
  long long seconds = 60;
  if (!take_ids(action)) finish_job_ = true;  // this action is the job's last
  const long long delay = clamp_duration(
      std::chrono::duration_cast<std::chrono::seconds>(time_of(action, "executeAt") - time_of(action, "serverTime"))
          .count());
  const long long run_time = run_time_of(action);
  const std::string actor = text_or_empty(action, "actor");
  const std::string command = text_or_empty(action, "command");
  spdlog::info("new action: {} {}", actor, command);
  auto ids_text = [&] {
    return fmt::format("{}/{}/{} finish: {}", id_value(action, "jobId"), id_value(action, "jobTaskId"),
                       id_value(action, "jobTaskHardwareId"), true_false(finish_job_));
  };
  const bool service = actor == "service";
  if (command == "nothing todo") {
    spdlog::info("nothing todo, wait {} seconds {}", delay, ids_text());
    seconds = std::max(delay, 1LL);
  } else if (service && command == "set_waiting_time") {
    spdlog::info("set_waiting_time, wait {} seconds {}", delay, ids_text());
    const json value = value_or_null(action, "maxRuntime");
    if (value.is_number() && value.get<double>() >= 0)
      service_.set_waiting_time(clamp_duration(value.get<double>()));
    else
      spdlog::error("set_waiting_time without a usable maxRuntime {}: the waiting time stays {} seconds", value.dump(),
                    service_.waiting_time());
    seconds = 0;
  } else if (service && command == "sleep") {
    spdlog::info("sleep, wait {} seconds {}", delay, ids_text());
    seconds = std::max(delay, 1LL);
  } else if (delay > START_LATER_THRESHOLD_SECONDS) {
    spdlog::info("command {}/{} start in {} - sleep first", actor, command, delay);
    seconds = delay;
  } else if (service && command == "restart") {
    spdlog::critical("{}/{} call in thread", actor, command);
    service_.update_watchdog_file("restart", 300);
    service_.agent_restart();
    seconds = 60;
  } else if (service && command == "reauth") {
    spdlog::critical("{}/{} call in thread", actor, command);
    service_.update_watchdog_file("reauth", 120);
    service_.check_jwt_expired(-1);
    seconds = 60;
  } else if (service && (command == "disable" || command == "uninstall")) {
    spdlog::critical("{}/{} call in thread", actor, command);
    if (command == "disable")
      service_.agent_service_disable();
    else
      service_.agent_uninstall();
    seconds = 1;
  } else if (actor == "finish" && command == "finish") {
    spdlog::info("finish command received");
    clear_ids();
    finish_job_ = true;
  } else {
    seconds = launch_action(action, run_time);
  }
  return seconds;
}

}  // namespace zavro_agent::zavro_service
