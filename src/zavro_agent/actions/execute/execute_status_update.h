// The execution status of a running program: every post of a run goes
// through its ExecuteStatusUpdate, which numbers the records, posts them to
// the status-update path (the status protocol of generic_status_update), and
// carries out what the server answers: a kill of the program's whole process
// tree (after which the action child ends 10 seconds later), or a text for
// the program's standard input. The output sender is the thread that posts
// the collected output every 5 seconds, and at once when a stream's buffer
// passes its flush threshold.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "zavro_agent/actions/execute/execute_output.h"
#include "zavro_agent/actions/execute/execute_program.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/generic_status_update.h"
#include "zavro_agent/utils/wake_event.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::execute_status_update {

using json = nlohmann::ordered_json;
using execute_program::Program;
using utils::zavro_api_service::RequestResult;

inline constexpr double STATUS_INTERVAL_SECONDS = 5;
inline constexpr double STATUS_POST_TIMEOUT_SECONDS = utils::generic_status_update::STATUS_POST_TIMEOUT_SECONDS;
inline constexpr double SEND_LOCK_TIMEOUT_SECONDS = 30;
inline constexpr double SELF_KILL_DELAY_SECONDS = 10;
inline constexpr int KILL_PASSES = 59;
inline constexpr double KILL_PASS_PAUSE_SECONDS = 1;
// Longest wait for room in the input pipe of a program that does not read.
inline constexpr double STDIN_WRITE_BOUND_SECONDS = 5;

// Posts one status record and returns the server's answer. An empty function
// stands for a run without an API client: nothing is posted.
using StatusPost = utils::generic_status_update::StatusPost;
using utils::generic_status_update::api_status_post;

class ExecuteStatusUpdate {
 public:
  ExecuteStatusUpdate(StatusPost post, std::shared_ptr<utils::WakeEvent> kill_event, bool no_kill,
                      int initial_sequence_number = 0);

  // Builds, posts and answers one record: sequenceNumber, stdout, stderr,
  // executeInfo, then every key of job_data. Posts of a run are serialised;
  // a post that cannot get its turn within 30 seconds is skipped. Failures
  // are logged, never thrown. program is the kill and input target (may be null).
  void send(std::optional<std::string> stdout_text, std::optional<std::string> stderr_text, json execute_info,
            const json& job_data, const std::shared_ptr<Program>& program);

  // The number the next record gets.
  int sequence_number() const { return channel_.sequence_number(); }

 private:
  void answer(const utils::generic_status_update::StatusAnswer& reply, const std::shared_ptr<Program>& program);
  void kill_process_tree(const std::shared_ptr<Program>& program);

  utils::generic_status_update::StatusChannel channel_;
  std::shared_ptr<utils::WakeEvent> kill_event_;
  bool no_kill_;
};

// The thread "send_stdout": posts what the readers collected (null for
// nothing) every 5 seconds, at once when the wake event is set (a buffer
// passed its flush threshold), and once more after finish().
class OutputSender {
 public:
  OutputSender(std::shared_ptr<execute_output::OutputBuffer> stdout_buffer,
               std::shared_ptr<execute_output::OutputBuffer> stderr_buffer, std::shared_ptr<utils::WakeEvent> wake,
               std::shared_ptr<ExecuteStatusUpdate> status, json job_data, std::shared_ptr<Program> program);
  ~OutputSender();  // finishes and joins
  OutputSender(const OutputSender&) = delete;
  OutputSender& operator=(const OutputSender&) = delete;

  // The program has ended: the thread posts what is left and ends.
  void finish();
  // Waits through the clock at most limit for the thread's end; joins it and
  // returns true when it ended.
  bool join_within(utils::Seconds limit);
  // Waits for the thread's end without a limit.
  void join();

 private:
  std::shared_ptr<utils::WakeEvent> wake_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::shared_ptr<utils::WakeEvent> done_;
  std::thread thread_;
};

// Ends the own process: SIGTERM, one second later SIGKILL.
void kill_me(const std::string& message);

// Starts the process-wide self-kill timer that calls kill_me 10 seconds
// later, unless it was started before: a second kill order starts none.
void start_self_kill_timer();
// Ends a self-kill timer that still waits, without killing, and joins it.
void cancel_self_kill_timer();

// Tests: the timer calls action in place of kill_me, and may start again
// (a timer still waiting is cancelled first).
void set_self_kill_for_tests(std::function<void()> action);

}  // namespace zavro_agent::actions::execute_status_update
