// The action child's life and the clean-up of stale work directories.
#include "zavro_agent/actions/action_processor.h"

#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/constants/actor_constants.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/bench_probe.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/last_action_result.h"
#include "zavro_agent/utils/system_info.h"
#include "zavro_agent/utils/thread_annotations.h"
#include "zavro_agent/utils/time_utils.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::actions::action_processor {

namespace {

namespace ac = constants::action_constants;

const char* const NEW_ACTION_BANNER[] = {
    "#     # ####### #     #        #     #####  ####### ### ####### #     #",
    "##    # #       #  #  #       # #   #     #    #     #  #     # ##    #",
    "# #   # #       #  #  #      #   #  #          #     #  #     # # #   #",
    "#  #  # #####   #  #  #     #     # #          #     #  #     # #  #  #",
    "#   # # #       #  #  #     ####### #          #     #  #     # #   # #",
    "#    ## #       #  #  #     #     # #     #    #     #  #     # #    ##",
    "#     # #######  ## ##      #     #  #####     #    ### ####### #     #",
};

std::string loggable(const json& value) {
  return utils::agent_utils::without_secrets(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

using utils::json_access::text_or_empty;
using utils::json_access::truthy;

double age_seconds(fs::file_time_type modified) {
  const auto modified_sys = std::chrono::file_clock::to_sys(modified);
  return std::chrono::duration<double>(utils::clock().now() - modified_sys).count();
}

// Every level below CRITICAL is dropped in the whole process, in the files and
// for error reporting alike.
class LoggingReduction {
 public:
  void reduce() {
    active_ = true;
    spdlog::default_logger()->set_level(spdlog::level::critical);
  }
  // Logs one info record through the reduction.
  void log_through(const std::string& text) {
    if (!active_) {
      spdlog::info("{}", text);
      return;
    }
    spdlog::default_logger()->set_level(spdlog::level::debug);
    spdlog::info("{}", text);
    spdlog::default_logger()->set_level(spdlog::level::critical);
  }

 private:
  bool active_ = false;
};

void reduce_logging_for_secrets(const fs::path& agent_root, const json& action, LoggingReduction& reduction) {
  if (!truthy(action, "encrypted_payload") && !truthy(action, "disable_logging")) return;
  const fs::path force_file = agent_root / FORCE_LOGGING_FILE;
  if (fs::exists(force_file)) {
    spdlog::info("Force logging enabled file found: {}, logging not disabled", force_file.string());
    return;
  }
  spdlog::info("Action: {}/{} {} has encrypted payload or disable_logging set. Disabling logging for security reasons.",
               text_or_empty(action, "actor"), text_or_empty(action, "command"), text_or_empty(action, "guiAction"));
  reduction.reduce();
}

fs::path job_work_directory(const fs::path& work_root, const json& job) {
  const auto id = utils::action_utils::positive_id(job, "jobTaskHardwareId");
  return work_root / (id ? std::to_string(*id) : std::string(MONITORING_WORK_DIRECTORY));
}

std::string hardware_id_text(const json& job) {
  if (!job.is_object() || !job.contains("jobTaskHardwareId")) return "None";
  return job["jobTaskHardwareId"].dump();
}

bool used_by_other_job(const fs::path& dir, const json& other_jobs) {
  if (!other_jobs.is_array()) return false;
  bool used = false;
  for (const json& job : other_jobs) {
    if (job_work_directory(dir.parent_path(), job) != dir) continue;
    spdlog::info("Skip Directory {}, used by other job {}", dir.string(), hardware_id_text(job));
    used = true;
  }
  return used;
}

bool ttl_in_future(const fs::path& dir) {
  const fs::path ttl_file = dir / TTL_FILE;
  if (!fs::exists(ttl_file)) return false;
  const std::string text = utils::fs_utils::read_file(ttl_file).value_or("");
  spdlog::debug("TTL File found, {}", text);
  const auto ttl = utils::time_utils::parse_local_iso(text);
  if (!ttl) {
    spdlog::error("Unable to parse TTL File {} {}", text, "not a local ISO 8601 date-time");
    return false;
  }
  if (*ttl <= utils::clock().now()) return false;
  spdlog::info("Skip Directory {}, TTL in the future", dir.string());
  return true;
}

bool directory_changed_recently(const fs::path& dir) {
  std::error_code ec;
  const auto modified = fs::last_write_time(dir, ec);
  if (ec || age_seconds(modified) >= VERY_OLD_DIRECTORY_SECONDS) return false;
  spdlog::info("Skip Directory {}, modified less than 24 hours ago", dir.string());
  return true;
}

bool contains_recent_file(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec)) continue;
    const auto modified = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) {
      spdlog::warn("Unable to get modification time for {}: {}", it->path().string(), entry_ec.message());
      continue;
    }
    const double age = age_seconds(modified);
    if (age < RECENT_FILE_SECONDS) {
      spdlog::info("Skip Directory {}, contains file {} newer than 60 minutes (age: {:.0f} seconds)", dir.string(),
                   it->path().string(), age);
      return true;
    }
  }
  if (ec) spdlog::warn("Unable to check files in directory {}: {}", dir.string(), ec.message());
  return false;
}

void cleanup_one(const fs::path& dir, const json& other_jobs, bool only_very_old) {
  spdlog::info("cleanup work directory {}", dir.string());
  if (used_by_other_job(dir, other_jobs) || ttl_in_future(dir) || (only_very_old && directory_changed_recently(dir)) ||
      contains_recent_file(dir))
    return;
  spdlog::info("recursive delete directory {}", dir.string());
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) spdlog::info("Unable to delete directory {} {}", dir.string(), ec.message());
}

void log_remaining_threads() {
  const std::string own = std::to_string(::syscall(SYS_gettid));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == own) continue;
    std::string name = utils::fs_utils::read_file(task.path() / "comm").value_or("?");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    spdlog::debug("there are still threads running: {}", name);
  }
}

// Steps with the shared integers and the final log lines around them.
class ChildProgress {
 public:
  explicit ChildProgress(ActionChildSharedInts& shared) : shared_(shared) {}
  void running() { shared_.action_subprocess_state = ac::ACTION_SUBPROCESS_STATE_RUNNING; }
  void result_sent() {
    shared_.send_action_result_ok = ac::SEND_ACTION_RESULT_OK;
    shared_.action_subprocess_state = ac::ACTION_SUBPROCESS_STATE_SEND_RESULT_OK;
  }
  void finished() {
    spdlog::info("bye bye");
    shared_.action_subprocess_state = ac::ACTION_SUBPROCESS_STATE_FINISHED;
  }

 private:
  ActionChildSharedInts& shared_;
};

}  // namespace

namespace {
utils::Mutex running_jobs_mutex;
json running_jobs GUARDED_BY(running_jobs_mutex) = json::array();
}  // namespace

json running_job_keys() {
  utils::MutexLock lock(running_jobs_mutex);
  return running_jobs;
}

void set_running_job_keys(const json& jobs) {
  utils::MutexLock lock(running_jobs_mutex);
  running_jobs = jobs.is_array() ? jobs : json::array();
}

fs::path work_directory(const fs::path& agent_root, const json& action_config) {
  return job_work_directory(agent_root / WORK_DIRECTORY, action_config);
}

bool skip_cleanup_working_directory(const json& action_config, double uptime_seconds) {
  if (!utils::action_utils::positive_id(action_config, "jobTaskHardwareId")) {
    spdlog::info("Skip cleanup of working directory because jobTaskHardwareId is {}", hardware_id_text(action_config));
    return true;
  }
  if (uptime_seconds < SHORT_UPTIME_SECONDS) {
    spdlog::info("Uptime is only {} seconds, skip cleanup of working directory", uptime_seconds);
    return true;
  }
  return false;
}

void cleanup_old_work_directories(const fs::path& work_root, const fs::path& current_work_directory,
                                  const json& other_jobs_running, bool only_very_old) {
  try {
    for (const auto& entry : fs::directory_iterator(work_root)) {
      const fs::path dir = entry.path();
      // A link is never followed: whatever it points to is not the agent's to delete.
      if (!entry.is_directory() || entry.is_symlink()) {
        spdlog::error("{} is not a directory", dir.string());
      } else if (dir == current_work_directory) {
        spdlog::debug("skip current directory {}", dir.string());
      } else {
        cleanup_one(dir, other_jobs_running, only_very_old);
      }
    }
  } catch (const std::exception& ex) {
    spdlog::critical("Unable to cleanup working directory {}", ex.what());
    spdlog::error("{}", ex.what());
  }
}

bool dispatch_action(json& action, const fs::path& agent_root, Api& api, const fs::path& work_dir) {
  if (action.at("actor") != constants::actor_constants::ACTION_ACTOR_MULTIPLE_ACTIONS)
    return process_action(action, agent_root, api, work_dir);
  spdlog::info("multiple actions");
  bool overall = true;
  for (json& sub_action : action.at("actions")) {
    spdlog::info("sub action: {}", loggable(sub_action));
    if (!process_action(sub_action, agent_root, api, work_dir)) overall = false;
  }
  utils::action_utils::update_action_config_return_code(action, overall, overall ? 0 : 1, "Multiple actions finished");
  return overall;
}

void action_subprocess(const fs::path& agent_root, ActionChildArgs args, ActionChildSharedInts& shared) {
  ChildProgress progress(shared);
  LoggingReduction reduction;
  json& action = args.action_config;
  try {
    std::cout << "action_subprocess " << ::getpid() << "\ncurrent directory: " << agent_root.string() << std::endl;
    utils::agent_utils::init_logging(agent_root, SUBPROCESS_LOG_NAME);
    utils::bench_probe::mark("logging");
    for (const char* line : NEW_ACTION_BANNER) spdlog::info("{}", line);
    spdlog::info("new action_subprocess pid: {}, cwd: {}", ::getpid(), agent_root.string());
    reduce_logging_for_secrets(agent_root, action, reduction);
    utils::bench_probe::mark("banner");

    utils::agent_utils::init_sentry(agent_root);
    json& server_config = args.server_config;
    utils::agent_utils::sentry_set_hardware_token(server_config.value("token", json(nullptr)).is_string()
                                                      ? std::optional(server_config["token"].get<std::string>())
                                                      : std::nullopt);
    utils::agent_utils::sentry_set_server(server_config.value("serverHost", json(nullptr)).is_string()
                                              ? std::optional(server_config["serverHost"].get<std::string>())
                                              : std::nullopt);
    utils::agent_utils::sentry_set_action_config(action);
    server_config["agent_root_directory"] = agent_root.string();
    utils::bench_probe::mark("reporting");
    spdlog::info("new action: {}", loggable(action));
    progress.running();

    const fs::path work_root = agent_root / WORK_DIRECTORY;
    fs::create_directories(work_root);
    const fs::path work_dir = work_directory(agent_root, action);
    spdlog::info("work directory: {}", work_dir.string());
    const bool only_very_old = skip_cleanup_working_directory(action, utils::system_info::uptime_seconds().value_or(0));
    cleanup_old_work_directories(work_root, work_dir, args.other_jobs_running, only_very_old);
    set_running_job_keys(args.other_jobs_running);
    fs::create_directories(work_dir);
    // Handlers find their files relative to the job's work directory; this
    // process exists for this one action, so its working directory is its own.
    fs::current_path(work_dir);
    utils::bench_probe::mark("work-directory");

    const std::string actor = action.at("actor").get<std::string>();
    Api api(agent_root, server_config, action);
    api.set_bearer_token(args.bearer_token);
    utils::bench_probe::mark("api-client");
    const bool ok = dispatch_action(action, agent_root, api, work_dir);

    if (utils::last_action_result::send_last_action_result(api, action)) progress.result_sent();
    spdlog::info("finish action subprocess");
    reduction.log_through(
        fmt::format("Action: {}/{} finished with result {}", actor, text_or_empty(action, "command"), ok));
    log_remaining_threads();
  } catch (const utils::config_reader::ConnectionFileRejected&) {
    throw;
  } catch (const std::exception& ex) {
    spdlog::critical("Error in action_subprocess {}", ex.what());
  } catch (...) {
    spdlog::critical("Error in action_subprocess (unknown error)");
  }
  progress.finished();
}

}  // namespace zavro_agent::actions::action_processor
