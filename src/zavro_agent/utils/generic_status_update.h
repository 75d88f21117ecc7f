// The status reporting of the action child, in two layers.
//
// The status protocol, shared by every sender of status records (this
// reporter and the execution engine's sender): records numbered from a
// starting number and posted one at a time to the server's status path,
// the answer read for the kill flag and a stdin text, and the self-kill
// timer that ends the process a fixed time after the server's kill order.
//
// GenericStatusUpdate, the status reporter of a long-running handler: a
// background thread posts progress, stage and output every 10 seconds (60
// outside a job) and listens for the server's kill flag, upon which the kill
// event is raised and the whole process ends 30 seconds later (SIGTERM, then
// SIGKILL one second after) if it still runs.
//
// Calling order of a handler: GenericStatusUpdate::fresh(), set_api_service,
// start_periodic_send, progress/stage/part/speed updates, append_stdout and
// got_kill_from_server while it works, then stop_periodic_send before it returns.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/wake_event.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::utils::generic_status_update {

using json = nlohmann::ordered_json;
using zavro_api_service::RequestResult;
using zavro_api_service::ZavroApiService;

// ---- the status protocol ----

inline constexpr double STATUS_POST_TIMEOUT_SECONDS = 10;
inline constexpr double FORCED_KILL_DELAY_SECONDS = 1;  // from SIGTERM to SIGKILL

// Posts one status record and returns the server's answer. An empty function
// stands for a sender without an API client: nothing is posted.
using StatusPost = std::function<RequestResult(const json& record)>;

// Posts to the status-update path of the API client (request logging at
// debug level, 10-second time-out); empty without a client. The client must
// outlive the function.
StatusPost api_status_post(ZavroApiService* api);

// What the server's answer to a status record asks for.
struct StatusAnswer {
  bool kill = false;                      // the kill flag holds a true value
  std::optional<std::string> stdin_text;  // a text for the program's input (white space included)
};

// A lock whose turn can be waited for with a limit, measured on the clock's
// monotonic time (std::timed_mutex cannot be modelled by ThreadSanitizer).
class TimedLock {
 public:
  bool try_lock_for(Seconds limit);
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// The numbering and posting of one sender's records. Posts are taken in turn
// through lock(); the record's debug lines pass the secret filter.
class StatusChannel {
 public:
  explicit StatusChannel(StatusPost post = {}, int initial_sequence_number = 0);

  void set_post(StatusPost post);
  bool has_post();
  // The number the next record gets.
  int sequence_number() const { return sequence_number_.load(); }
  void reset_sequence_number(int number) { sequence_number_ = number; }
  // Takes the current number for a record and counts up.
  int take_sequence_number() { return sequence_number_.fetch_add(1); }

  TimedLock& lock() { return lock_; }

  // Posts the record. Nothing without a post function (the warning "no api
  // service") or when the request failed (the error "got ... from server").
  // Throws std::runtime_error when the answer is not a JSON object.
  std::optional<StatusAnswer> post(json record);

 private:
  std::mutex post_mutex_;
  StatusPost post_;
  std::atomic<int> sequence_number_;
  TimedLock lock_;
};

// Ends the own process: SIGTERM, one second later SIGKILL.
void kill_me();

// Sends a signal to the own process; tests install a recorder.
using SignalSender = std::function<void(int signal)>;
void set_signal_sender(SignalSender sender);  // empty: the real ::kill of the own process

// Runs kill_me a fixed time after it is started, once: a second kill order
// starts no second timer. The wait is cancellable and the thread is joined,
// never left behind: cancel() (and the destructor) end a wait at once.
class SelfKillTimer {
 public:
  explicit SelfKillTimer(double delay_seconds) : delay_seconds_(delay_seconds) {}
  ~SelfKillTimer() { cancel(); }
  SelfKillTimer(const SelfKillTimer&) = delete;
  SelfKillTimer& operator=(const SelfKillTimer&) = delete;

  // Starts the timer unless it was started before; true when started now.
  bool start();
  bool started();
  // Ends a timer that still waits (it then kills nothing), joins its thread,
  // and lets the timer start again.
  void cancel();
  // Tests: what the timer does when it fires, in place of kill_me (empty: kill_me).
  void set_action(std::function<void()> action);

 private:
  const double delay_seconds_;
  std::mutex mutex_;
  bool started_ = false;
  std::function<void()> action_;
  std::unique_ptr<WakeEvent> cancel_event_;
  std::thread thread_;
};

// ---- the status reporter of a long-running handler ----

inline constexpr double SEND_INTERVAL_SECONDS = 10;
inline constexpr double SEND_INTERVAL_OUTSIDE_JOB_SECONDS = 60;  // job data with a negative jobId
inline constexpr double REQUEST_TIMEOUT_SECONDS = STATUS_POST_TIMEOUT_SECONDS;
inline constexpr double KILL_DELAY_SECONDS = 30;  // from the kill flag to SIGTERM
inline constexpr double STDOUT_TIME_PREFIX_GAP_SECONDS = 10;
inline constexpr double LOCK_WAIT_SECONDS = 1;

class GenericStatusUpdate {
 public:
  // The process's one reporter, reset: sequence number 0, no client, empty
  // output, events cleared, interval 10 s. A sender thread that an earlier
  // user left running is stopped first; an armed kill timer stays armed.
  static GenericStatusUpdate& fresh();
  // The process's reporter as it is (no reset).
  static GenericStatusUpdate& current();

  // The client (kept by reference: it must outlive the sending), the keys
  // merged into every update (the handler's action), and whether a kill flag is ignored.
  void set_api_service(ZavroApiService* api_service, const json& job_data, bool no_kill);
  // The same with the post function itself (an empty one: no client).
  void set_status_post(StatusPost post, const json& job_data, bool no_kill);
  void start_periodic_send();
  // Stops the sender thread and waits for it to end (it sends buffered output once more).
  void stop_periodic_send();

  void update_progress(const json& current = nullptr, const json& total = nullptr);
  void update_speed(const json& speed = nullptr);
  void update_part(const json& part = nullptr);
  void update_stage(const json& stage = nullptr);
  void clear_progress();
  // Queues output for the next update; after 10 s of silence the text gets a "[HH:MM:SS] " prefix.
  void append_stdout(const std::string& text);

  // One update: true when it was built and the request made (whatever the
  // answer), false when another send was under way or no client is set.
  bool send();
  // Raises the kill event and arms the self-termination timer (once).
  void process_kill();
  bool got_kill_from_server() const { return kill_event_.load(); }
  // Ends the own process: SIGTERM, then one second later SIGKILL.
  void kill_me() { generic_status_update::kill_me(); }

  int sequence_number() const { return channel_.sequence_number(); }
  Seconds periodic_send_interval() const { return Seconds(interval_seconds_.load()); }

  static void set_signal_sender(SignalSender sender) { generic_status_update::set_signal_sender(std::move(sender)); }
  // Stops the sender thread and ends an armed kill timer without killing
  // (the end of the process, and tests).
  void shutdown();
  ~GenericStatusUpdate() { shutdown(); }

 private:
  GenericStatusUpdate() = default;
  void reset();
  void periodic_loop();
  bool has_buffered_output();
  json build_update(std::string output);

  std::mutex fields_mutex_;  // job data, no_kill and the progress fields
  json job_data_ = json::object();
  bool no_kill_ = false;
  json current_, total_, speed_, part_, stage_;

  StatusChannel channel_;  // its lock is http_send_lock
  TimedLock setter_lock_;  // output buffer and last output time
  std::deque<std::string> stdout_buffer_;
  std::optional<std::chrono::steady_clock::time_point> last_stdout_time_;

  std::atomic<bool> kill_event_{false};
  WakeEvent background_thread_event_;
  std::atomic<double> interval_seconds_{SEND_INTERVAL_SECONDS};

  std::mutex threads_mutex_;
  std::thread background_thread_;
  SelfKillTimer kill_me_timer_{KILL_DELAY_SECONDS};
};

}  // namespace zavro_agent::utils::generic_status_update
