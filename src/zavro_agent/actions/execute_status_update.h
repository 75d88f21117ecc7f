// The execution status of a running program: every post of a run goes
// through its ExecuteStatusUpdate, which numbers the records, posts them to
// the status-update path, and carries out what the server answers: a kill of
// the program's whole process tree (after which the action child ends 10
// seconds later), or a text for the program's standard input. The output
// sender is the thread that posts the collected output every 5 seconds.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "zavro_agent/actions/execute_output.h"
#include "zavro_agent/actions/execute_program.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/wake_event.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::execute_status_update {

using json = nlohmann::ordered_json;
using execute_program::Program;
using utils::zavro_api_service::RequestResult;

inline constexpr double STATUS_INTERVAL_SECONDS = 5;
inline constexpr double STATUS_POST_TIMEOUT_SECONDS = 10;
inline constexpr double SEND_LOCK_TIMEOUT_SECONDS = 30;
inline constexpr double SELF_KILL_DELAY_SECONDS = 10;
inline constexpr int KILL_PASSES = 59;
inline constexpr double KILL_PASS_PAUSE_SECONDS = 1;
// Longest wait for room in the input pipe of a program that does not read.
inline constexpr double STDIN_WRITE_BOUND_SECONDS = 5;

// Posts one status record and returns the server's answer. An empty function
// stands for a run without an API client: nothing is posted.
using StatusPost = std::function<RequestResult(const json& record)>;

// Posts to the status-update path of the API client (request logging at
// debug level, 10-second time-out); empty without a client.
StatusPost api_status_post(utils::zavro_api_service::ZavroApiService* api);

class ExecuteStatusUpdate {
 public:
  ExecuteStatusUpdate(StatusPost post, std::shared_ptr<utils::WakeEvent> kill_event, bool no_kill,
                      int initial_sequence_number = 0);

  // Builds, posts and answers one record: sequenceNumber, stdout, stderr,
  // executeInfo, then every key of job_data. Posts of a run are serialised;
  // a post that cannot get its turn within 30 seconds is skipped. Failures
  // are logged, never thrown. program is the kill and input target (may be null).
  void send(const std::optional<std::string>& stdout_text, const std::optional<std::string>& stderr_text,
            const json& execute_info, const json& job_data, const std::shared_ptr<Program>& program);

  // The number the next record gets.
  int sequence_number() const { return sequence_number_.load(); }

 private:
  void answer(const json& reply, const std::shared_ptr<Program>& program);
  void kill_process_tree(const std::shared_ptr<Program>& program);

  StatusPost post_;
  std::shared_ptr<utils::WakeEvent> kill_event_;
  bool no_kill_;
  std::atomic<int> sequence_number_;
  std::timed_mutex lock_;
};

// The thread "send_stdout": every 5 seconds, and once more when the finish
// event is set, posts what the readers collected (null for nothing). Everything
// it uses is shared, so it may outlive the run when it is not joined.
class OutputSender {
 public:
  OutputSender(std::shared_ptr<execute_output::LineQueue> stdout_queue,
               std::shared_ptr<execute_output::LineQueue> stderr_queue, std::shared_ptr<utils::WakeEvent> finish_event,
               std::shared_ptr<ExecuteStatusUpdate> status, json job_data, std::shared_ptr<Program> program);
  ~OutputSender();  // leaves a thread that was not joined to end on its own
  OutputSender(const OutputSender&) = delete;
  OutputSender& operator=(const OutputSender&) = delete;

  // Waits through the clock at most limit for the thread's end; joins it and
  // returns true when it ended.
  bool join_within(utils::Seconds limit);

 private:
  std::shared_ptr<utils::WakeEvent> done_;
  std::thread thread_;
};

// Ends the own process: SIGTERM, one second later SIGKILL.
void kill_me(const std::string& message);

// Starts the process-wide self-kill timer that calls kill_me 10 seconds
// later, unless it was started before: a second kill order starts none.
void start_self_kill_timer();

// Tests: the timer calls action in place of kill_me, and may start again.
void set_self_kill_for_tests(std::function<void()> action);

}  // namespace zavro_agent::actions::execute_status_update
