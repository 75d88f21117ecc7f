#include "zavro_agent/utils/generic_status_update.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/thread_name.h"
#include "zavro_agent/utils/time_utils.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::utils::generic_status_update {

namespace {

std::mutex g_signal_sender_mutex;
SignalSender g_signal_sender;

void send_own_signal(int signal) {
  SignalSender sender;
  {
    std::lock_guard lock(g_signal_sender_mutex);
    sender = g_signal_sender;
  }
  if (sender)
    sender(signal);
  else
    ::kill(::getpid(), signal);
}

// A record as it may appear in a log line: without passwords, tokens and keys.
std::string loggable(const json& value) {
  return agent_utils::without_secrets(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string describe_failure(const RequestResult& result) {
  return result.response ? std::to_string(result.response->status_code) : std::string("no response");
}

}  // namespace

// ---- the status protocol ----

StatusPost api_status_post(ZavroApiService* api) {
  if (!api) return {};
  return [api](const json& record) {
    zavro_api_service::RequestOptions options;
    // Serialised once, straight into the body.
    options.data = record.dump(-1, ' ', false, json::error_handler_t::strict);
    options.headers.emplace_back("Content-Type", "application/json");
    options.log_info_level = spdlog::level::debug;
    options.timeout = STATUS_POST_TIMEOUT_SECONDS;
    return api->request("post", zavro_api_service::ZAVRO_API_ACTIOIN_STATUSUPDATE, options);
  };
}

bool TimedLock::try_lock_for(Seconds limit) {
  const auto deadline = clock().steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  std::unique_lock lock(mutex_);
  while (held_) {
    const auto left = deadline - clock().steady_now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    released_.wait_for(lock, left);
  }
  held_ = true;
  return true;
}

void TimedLock::lock() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return !held_; });
  held_ = true;
}

bool TimedLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void TimedLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

StatusChannel::StatusChannel(StatusPost post, int initial_sequence_number)
    : post_(std::move(post)), sequence_number_(initial_sequence_number) {}

void StatusChannel::set_post(StatusPost post) {
  std::lock_guard lock(post_mutex_);
  post_ = std::move(post);
}

bool StatusChannel::has_post() {
  std::lock_guard lock(post_mutex_);
  return static_cast<bool>(post_);
}

std::optional<StatusAnswer> StatusChannel::post(json record) {
  StatusPost post;
  {
    std::lock_guard lock(post_mutex_);
    post = post_;
  }
  if (!post) {
    spdlog::warn("send_action_statusupdate: no api service");
    return std::nullopt;
  }
  if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("send_action_statusupdate {}", loggable(record));
  const RequestResult result = post(record);
  record = nullptr;  // the output it carried is not needed any more
  if (!result.ok || !result.response) {
    spdlog::error("got {} from server, {}", describe_failure(result), result.error.value_or(""));
    return std::nullopt;
  }
  std::string parse_error;
  const auto parsed = json_utils::try_parse_json(result.response->body, &parse_error);
  if (!parsed) throw std::runtime_error("the answer cannot be read: " + parse_error);
  const json& reply = *parsed;
  if (!reply.is_object()) throw std::runtime_error("the answer is not a JSON object");
  if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("status update answer {}", loggable(reply));
  StatusAnswer answer;
  answer.kill = json_access::truthy(reply, "kill");
  const auto stdin_value = reply.find("stdin");
  if (stdin_value != reply.end() && stdin_value->is_string()) answer.stdin_text = stdin_value->get<std::string>();
  return answer;
}

void kill_me() {
  const pid_t pid = ::getpid();
  spdlog::warn("Killme timer reached.");
  spdlog::info("My PID: {}. Send SIGTERM", pid);
  send_own_signal(SIGTERM);
  clock().sleep_for(Seconds(FORCED_KILL_DELAY_SECONDS));
  spdlog::info("My PID: {}. Send SIGKILL", pid);
  send_own_signal(SIGKILL);
  spdlog::info("kill of {} has not worked", pid);
}

void set_signal_sender(SignalSender sender) {
  std::lock_guard lock(g_signal_sender_mutex);
  g_signal_sender = std::move(sender);
}

bool SelfKillTimer::start() {
  std::lock_guard lock(mutex_);
  if (started_) return false;
  started_ = true;
  cancel_event_ = std::make_unique<WakeEvent>();
  thread_ = std::thread([delay = delay_seconds_, cancelled = cancel_event_.get(), action = action_] {
    set_current_thread_name("kill_me_timer");
    if (cancelled->wait(Seconds(delay))) return;
    if (action)
      action();
    else
      kill_me();
  });
  return true;
}

bool SelfKillTimer::started() {
  std::lock_guard lock(mutex_);
  return started_;
}

void SelfKillTimer::cancel() {
  std::thread thread;
  std::unique_ptr<WakeEvent> event;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
    event = std::move(cancel_event_);
    started_ = false;
  }
  if (event) event->set();
  if (thread.joinable()) thread.join();
}

void SelfKillTimer::set_action(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  action_ = std::move(action);
}

// ---- GenericStatusUpdate ----

GenericStatusUpdate& GenericStatusUpdate::current() {
  // Destroyed at the end of the process, which stops its threads first.
  static GenericStatusUpdate instance;
  return instance;
}

GenericStatusUpdate& GenericStatusUpdate::fresh() {
  GenericStatusUpdate& instance = current();
  instance.stop_periodic_send();
  instance.reset();
  return instance;
}

void GenericStatusUpdate::reset() {
  {
    std::lock_guard lock(fields_mutex_);
    job_data_ = json::object();
    no_kill_ = false;
    current_ = total_ = speed_ = part_ = stage_ = nullptr;
  }
  channel_.set_post({});
  channel_.reset_sequence_number(0);
  {
    std::lock_guard lock(setter_lock_);
    stdout_buffer_.clear();
    last_stdout_time_.reset();
  }
  kill_event_ = false;
  background_thread_event_.clear();
  interval_seconds_ = SEND_INTERVAL_SECONDS;
}

void GenericStatusUpdate::shutdown() {
  stop_periodic_send();
  kill_me_timer_.cancel();
}

void GenericStatusUpdate::set_api_service(ZavroApiService* api_service, const json& job_data, bool no_kill) {
  set_status_post(api_status_post(api_service), job_data, no_kill);
}

void GenericStatusUpdate::set_status_post(StatusPost post, const json& job_data, bool no_kill) {
  channel_.set_post(std::move(post));
  std::lock_guard lock(fields_mutex_);
  job_data_ = job_data.is_object() ? job_data : json::object();
  no_kill_ = no_kill;
  auto job_id = job_data_.find("jobId");
  if (job_id != job_data_.end() && job_id->is_number() && job_id->get<double>() < 0)
    interval_seconds_ = SEND_INTERVAL_OUTSIDE_JOB_SECONDS;
}

void GenericStatusUpdate::start_periodic_send() {
  std::lock_guard lock(threads_mutex_);
  if (background_thread_.joinable()) return;
  background_thread_event_.clear();
  background_thread_ = std::thread([this] {
    set_current_thread_name("status_update");
    periodic_loop();
  });
}

void GenericStatusUpdate::stop_periodic_send() {
  std::thread thread;
  {
    std::lock_guard lock(threads_mutex_);
    if (!background_thread_.joinable()) return;
    background_thread_event_.set();
    thread = std::move(background_thread_);
  }
  thread.join();
}

void GenericStatusUpdate::periodic_loop() {
  while (!background_thread_event_.is_set()) {
    send();
    background_thread_event_.wait(Seconds(interval_seconds_.load()));
  }
  if (has_buffered_output()) send();
}

bool GenericStatusUpdate::has_buffered_output() {
  std::lock_guard lock(setter_lock_);
  return !stdout_buffer_.empty();
}

void GenericStatusUpdate::update_progress(const json& current, const json& total) {
  std::lock_guard lock(fields_mutex_);
  current_ = current;
  total_ = total;
}

void GenericStatusUpdate::update_speed(const json& speed) {
  std::lock_guard lock(fields_mutex_);
  speed_ = speed;
}

void GenericStatusUpdate::update_part(const json& part) {
  std::lock_guard lock(fields_mutex_);
  part_ = part;
}

void GenericStatusUpdate::update_stage(const json& stage) {
  std::lock_guard lock(fields_mutex_);
  stage_ = stage;
}

void GenericStatusUpdate::clear_progress() { update_progress(nullptr, nullptr); }

void GenericStatusUpdate::append_stdout(const std::string& text) {
  if (!setter_lock_.try_lock_for(Seconds(LOCK_WAIT_SECONDS))) {
    spdlog::warn("unable to get lock for append_stdout; skip");
    return;
  }
  std::lock_guard held(setter_lock_, std::adopt_lock);
  const auto now = clock().steady_now();
  std::string piece;
  if (!last_stdout_time_ || now - *last_stdout_time_ > Seconds(STDOUT_TIME_PREFIX_GAP_SECONDS))
    piece = "[" + time_utils::local_iso(clock().now()).substr(11, 8) + "] " + text;
  else
    piece = text;
  last_stdout_time_ = now;
  stdout_buffer_.push_back(std::move(piece));
}

json GenericStatusUpdate::build_update(std::string output) {
  std::lock_guard lock(fields_mutex_);
  json body = json::object();
  body["sequenceNumber"] = channel_.take_sequence_number();
  body["current"] = current_;
  body["speed"] = speed_;
  body["total"] = total_;
  body["part"] = part_;
  body["stage"] = stage_;
  if (!output.empty()) body["stdout"] = std::move(output);
  for (const auto& [key, value] : job_data_.items()) body[key] = value;
  return body;
}

bool GenericStatusUpdate::send() {
  TimedLock& send_lock = channel_.lock();
  if (!send_lock.try_lock_for(Seconds(LOCK_WAIT_SECONDS))) {
    spdlog::info("unable to get lock for Generic_Statusupdate.send; skip");
    return false;
  }
  std::lock_guard held(send_lock, std::adopt_lock);
  try {
    std::string output;
    if (!setter_lock_.try_lock_for(Seconds(LOCK_WAIT_SECONDS))) {
      spdlog::warn("unable to get lock for stdout_buffer; skip sending stdout");
    } else {
      std::lock_guard setter(setter_lock_, std::adopt_lock);
      for (const auto& piece : stdout_buffer_) output += piece;
      stdout_buffer_.clear();
    }
    json body = build_update(std::move(output));
    if (!channel_.has_post()) {
      spdlog::warn("send_action_statusupdate: no api service");
      return false;
    }
    const auto answer = channel_.post(std::move(body));
    bool no_kill = false;
    {
      std::lock_guard lock(fields_mutex_);
      no_kill = no_kill_;
    }
    if (answer && answer->kill && !no_kill) {
      spdlog::warn("KILL Flag from Server");
      process_kill();
    }
  } catch (const std::exception& ex) {
    spdlog::error("unable to send status update {}", ex.what());
  }
  spdlog::debug("Generic_Statusupdate.send finished");
  return true;
}

void GenericStatusUpdate::process_kill() {
  spdlog::info("set kill event");
  kill_event_ = true;
  if (kill_me_timer_.start()) spdlog::info("Killme timer thread started");
}

}  // namespace zavro_agent::utils::generic_status_update
