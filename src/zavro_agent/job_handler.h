// A job thread: asks the server for a job, handles a few service commands
// itself, runs every other action in an action child with a time limit,
// reports refused, killed and crashed actions, and asks for the job's next
// action until the job ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/thread_annotations.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::zavro_service {

using json = nlohmann::ordered_json;

class JobServices;

// An action due more than this many seconds later is not started: the thread
// sleeps until then and asks again.
inline constexpr long long START_LATER_THRESHOLD_SECONDS = 10;
// The child gets the action's maxRuntime less this margin.
inline constexpr long long RUNTIME_MARGIN_SECONDS = 30;
// How long a killed child is given to end.
inline constexpr double KILL_WAIT_SECONDS = 10;
// Durations from the server beyond this (about 31 years) are cut to it, so
// no wait overflows the clock.
inline constexpr long long MAX_DURATION_SECONDS = 1'000'000'000;

// A running action child as the job thread sees it. kill() and wait_ended()
// may be called by another thread (the service's stop) while the job thread
// waits in wait_for().
class ActionProcess {
 public:
  virtual ~ActionProcess() = default;
  virtual pid_t pid() const = 0;
  // Job thread only: waits at most the time for the child to end (and reaps it).
  virtual bool wait_for(utils::Seconds timeout) = 0;
  // Any thread: kills the child (never another process); nothing once it has ended.
  virtual void kill() = 0;
  // Job thread: kills the child with every process below it (its time is up).
  virtual void kill_tree() { kill(); }
  // Any thread: waits at most the time for the child to end, without reaping it.
  virtual bool wait_ended(utils::Seconds timeout) = 0;
  // After the end: the exit status, or the negative signal number.
  virtual int exit_code() const = 0;
  virtual int send_action_result_ok() const = 0;
  virtual int action_subprocess_state() const = 0;
};

// The result of getNextJob.
struct NextJob {
  bool ok = false;
  json action;                   // the first action
  bool already_handled = false;  // another thread of this service handles the job
};

class JobHandler {
 public:
  JobHandler(utils::zavro_api_service::ZavroApiService& api_service, std::string agent_uuid, JobServices& service);
  virtual ~JobHandler();
  JobHandler(const JobHandler&) = delete;
  JobHandler& operator=(const JobHandler&) = delete;

  // Runs the job on a thread of its own; join() waits for it.
  void start();
  void join();
  bool is_alive() const { return alive_.load(); }
  const std::string& name() const { return name_; }

  // The job: first poll, then process, wait and ask for the next action
  // until the job ends. Catches and logs every error.
  virtual void run();
  // Handles one action; returns the seconds to wait before asking for the
  // job's next action.
  long long process(const json& action);
  NextJob call_get_next_job();
  std::optional<json> call_get_next_action_for_job();
  // Kills the running action child and waits up to 10 seconds for its end.
  void kill_action_subprocess() EXCLUDES(child_mutex_);

  // {jobId, jobTaskId, jobTaskHardwareId} while the job id is set and positive.
  std::optional<json> job_key() const EXCLUDES(ids_mutex_);
  bool finish_job() const { return finish_job_; }

 protected:
  // Starts the action child (the agent's own program in its child mode).
  virtual std::unique_ptr<ActionProcess> start_action_child(const actions::ActionChildArgs& args);

 private:
  void run_job();
  bool take_ids(const json& action) EXCLUDES(ids_mutex_);  // true when all three are positive
  void clear_ids() EXCLUDES(ids_mutex_);
  long long launch_action(const json& action, long long run_time) EXCLUDES(child_mutex_);
  bool decrypt_payload(json& action_config);
  long long report(json& action, const std::string& message, const char* error_code, long long seconds);

  utils::zavro_api_service::ZavroApiService& api_service_;
  const std::string agent_uuid_;
  JobServices& service_;
  const std::string name_;
  std::thread thread_;
  std::atomic<bool> alive_{false};
  bool finish_job_ = false;  // the job thread's own

  mutable utils::Mutex ids_mutex_;  // other threads read the ids for their JobKey lists
  std::optional<long long> job_id_ GUARDED_BY(ids_mutex_);
  std::optional<long long> job_task_id_ GUARDED_BY(ids_mutex_);
  std::optional<long long> job_task_hardware_id_ GUARDED_BY(ids_mutex_);

  utils::Mutex child_mutex_;  // the running child, killed from other threads
  std::unique_ptr<ActionProcess> action_subprocess_ GUARDED_BY(child_mutex_);
};

}  // namespace zavro_agent::zavro_service
