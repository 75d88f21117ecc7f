#include "zavro_agent/utils/generic_status_update.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>

#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::utils::generic_status_update {

namespace {

constexpr std::chrono::seconds LOCK_WAIT{1};

std::mutex g_signal_sender_mutex;
GenericStatusUpdate::SignalSender g_signal_sender;

void send_own_signal(int signal) {
  GenericStatusUpdate::SignalSender sender;
  {
    std::lock_guard lock(g_signal_sender_mutex);
    sender = g_signal_sender;
  }
  if (sender)
    sender(signal);
  else
    ::kill(::getpid(), signal);
}

double now_seconds() { return std::chrono::duration<double>(clock().now().time_since_epoch()).count(); }

// JSON truth: a value is true unless null, false, zero or empty.
bool truthy(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

std::string as_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

GenericStatusUpdate& GenericStatusUpdate::fresh() {
  // Never destroyed: a sender thread or a kill timer may outlive any user.
  static GenericStatusUpdate* const instance = new GenericStatusUpdate();
  instance->reset();
  return *instance;
}

void GenericStatusUpdate::reset() {
  {
    std::lock_guard lock(fields_mutex_);
    api_service_ = nullptr;
    job_data_ = json::object();
    no_kill_ = false;
    current_ = total_ = speed_ = part_ = stage_ = nullptr;
  }
  {
    std::lock_guard lock(setter_lock_);
    stdout_buffer_.clear();
    last_stdout_time_ = 0;
  }
  kill_event_ = false;
  background_thread_event_.clear();
  sequence_number_ = 0;
  interval_seconds_ = SEND_INTERVAL_SECONDS;
  std::lock_guard lock(threads_mutex_);
  if (background_thread_.joinable()) background_thread_.detach();  // forgotten, not stopped
  kill_me_timer_armed_ = false;
}

void GenericStatusUpdate::set_api_service(ZavroApiService* api_service, const json& job_data, bool no_kill) {
  std::lock_guard lock(fields_mutex_);
  api_service_ = api_service;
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
  background_thread_ = std::thread([this] { periodic_loop(); });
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
  std::unique_lock lock(setter_lock_, LOCK_WAIT);
  if (!lock.owns_lock()) {
    spdlog::warn("unable to get lock for append_stdout; skip");
    return;
  }
  const double now = now_seconds();
  std::string piece = text;
  if (now - last_stdout_time_ > STDOUT_TIME_PREFIX_GAP_SECONDS)
    piece = "[" + time_utils::local_iso(clock().now()).substr(11, 8) + "] " + text;
  last_stdout_time_ = now;
  stdout_buffer_.push_back(std::move(piece));
}

json GenericStatusUpdate::build_update(const std::string& output) {
  std::lock_guard lock(fields_mutex_);
  json body = json::object();
  body["sequenceNumber"] = sequence_number_.fetch_add(1);
  body["current"] = current_;
  body["speed"] = speed_;
  body["total"] = total_;
  body["part"] = part_;
  body["stage"] = stage_;
  if (!output.empty()) body["stdout"] = output;
  for (const auto& [key, value] : job_data_.items()) body[key] = value;
  return body;
}

bool GenericStatusUpdate::send() {
  std::unique_lock send_lock(http_send_lock_, LOCK_WAIT);
  if (!send_lock.owns_lock()) {
    spdlog::info("unable to get lock for Generic_Statusupdate.send; skip");
    return false;
  }
  ZavroApiService* api = nullptr;
  try {
    std::string output;
    {
      std::unique_lock setter(setter_lock_, LOCK_WAIT);
      if (!setter.owns_lock()) {
        spdlog::warn("unable to get lock for stdout_buffer; skip sending stdout");
      } else {
        for (const auto& piece : stdout_buffer_) output += piece;
        stdout_buffer_.clear();
      }
    }
    const json body = build_update(output);
    spdlog::debug("{}", as_text(body));
    {
      std::lock_guard lock(fields_mutex_);
      api = api_service_;
    }
    if (!api) {
      spdlog::warn("send_action_statusupdate: no api service");
      return false;
    }
    post(*api, body);
  } catch (const std::exception& ex) {
    spdlog::error("unable to send status update {}", ex.what());
  }
  spdlog::debug("Generic_Statusupdate.send finished");
  return true;
}

void GenericStatusUpdate::post(ZavroApiService& api, const json& body) {
  zavro_api_service::RequestOptions options;
  options.json = body;
  options.timeout = REQUEST_TIMEOUT_SECONDS;
  options.log_info_level = spdlog::level::debug;
  const auto result = api.request("post", zavro_api_service::ZAVRO_API_ACTION_STATUSUPDATE, options);
  spdlog::debug("send_action_statusupdate {}", as_text(body));
  if (!result.ok) {
    spdlog::error("got {} from server, {}",
                  result.response ? std::to_string(result.response->status_code) : std::string("no response"),
                  result.error.value_or(""));
    return;
  }
  spdlog::debug("{}", result.response->text());
  const json answer = result.response->parse_json();
  if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object: " + result.response->text());
  spdlog::debug("{}", as_text(answer));
  bool no_kill = false;
  {
    std::lock_guard lock(fields_mutex_);
    no_kill = no_kill_;
  }
  if (truthy(answer.value("kill", json(nullptr))) && !no_kill) {
    spdlog::warn("KILL Flag from Server");
    process_kill();
  }
}

void GenericStatusUpdate::process_kill() {
  spdlog::info("set kill event");
  kill_event_ = true;
  std::lock_guard lock(threads_mutex_);
  if (kill_me_timer_armed_) return;
  kill_me_timer_armed_ = true;
  // Detached: the timer does not keep the process alive.
  std::thread([this] {
    clock().sleep_for(Seconds(KILL_DELAY_SECONDS));
    kill_me();
  }).detach();
  spdlog::info("Killme timer thread started");
}

void GenericStatusUpdate::kill_me() {
  const pid_t pid = ::getpid();
  spdlog::warn("Killme timer reached.");
  spdlog::info("My PID: {}. Send SIGTERM", pid);
  send_own_signal(SIGTERM);
  clock().sleep_for(Seconds(FORCED_KILL_DELAY_SECONDS));
  spdlog::info("My PID: {}. Send SIGKILL", pid);
  send_own_signal(SIGKILL);
  spdlog::info("kill of {} has not worked", pid);
}

void GenericStatusUpdate::set_signal_sender(SignalSender sender) {
  std::lock_guard lock(g_signal_sender_mutex);
  g_signal_sender = std::move(sender);
}

}  // namespace zavro_agent::utils::generic_status_update
