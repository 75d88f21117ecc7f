// The status reporter of a long-running handler in the action child: a
// background thread posts progress, stage and output to the server's status
// path every 10 seconds (60 outside a job) and listens for the server's kill
// flag, upon which the kill event is raised and the whole process ends 30
// seconds later (SIGTERM, then SIGKILL one second after) if it still runs.
//
// Calling order of a handler: GenericStatusUpdate::fresh(), set_api_service,
// start_periodic_send, progress/stage/part/speed updates, append_stdout and
// got_kill_from_server while it works, then stop_periodic_send before it returns.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/wake_event.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::utils::generic_status_update {

using json = nlohmann::ordered_json;
using zavro_api_service::ZavroApiService;

inline constexpr double SEND_INTERVAL_SECONDS = 10;
inline constexpr double SEND_INTERVAL_OUTSIDE_JOB_SECONDS = 60;  // job data with a negative jobId
inline constexpr double REQUEST_TIMEOUT_SECONDS = 10;
inline constexpr double KILL_DELAY_SECONDS = 30;        // from the kill flag to SIGTERM
inline constexpr double FORCED_KILL_DELAY_SECONDS = 1;  // from SIGTERM to SIGKILL
inline constexpr double STDOUT_TIME_PREFIX_GAP_SECONDS = 10;

class GenericStatusUpdate {
 public:
  // Sends a signal to the own process; tests install a recorder.
  using SignalSender = std::function<void(int signal)>;

  // The process's one reporter, reset: sequence number 0, no client, empty
  // output, events cleared, interval 10 s. A sender thread or kill timer that
  // an earlier user left running is not stopped (it goes on with the new fields).
  static GenericStatusUpdate& fresh();

  // The client (kept by reference: it must outlive the sending), the keys
  // merged into every update (the handler's action), and whether a kill flag is ignored.
  void set_api_service(ZavroApiService* api_service, const json& job_data, bool no_kill);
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
  void kill_me();

  int sequence_number() const { return sequence_number_.load(); }
  Seconds periodic_send_interval() const { return Seconds(interval_seconds_.load()); }

  static void set_signal_sender(SignalSender sender);  // empty: the real ::kill of the own process

 private:
  GenericStatusUpdate() = default;
  void reset();
  void periodic_loop();
  bool has_buffered_output();
  json build_update(const std::string& output);
  void post(ZavroApiService& api, const json& body);

  std::mutex fields_mutex_;  // client, job data, no_kill and the progress fields
  ZavroApiService* api_service_ = nullptr;
  json job_data_ = json::object();
  bool no_kill_ = false;
  json current_, total_, speed_, part_, stage_;

  std::timed_mutex http_send_lock_;
  std::timed_mutex setter_lock_;  // output buffer and last output time
  std::deque<std::string> stdout_buffer_;
  double last_stdout_time_ = 0;

  std::atomic<bool> kill_event_{false};
  WakeEvent background_thread_event_;
  std::atomic<int> sequence_number_{0};
  std::atomic<double> interval_seconds_{SEND_INTERVAL_SECONDS};

  std::mutex threads_mutex_;
  std::thread background_thread_;
  bool kill_me_timer_armed_ = false;
};

}  // namespace zavro_agent::utils::generic_status_update
