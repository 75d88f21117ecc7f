#include "zavro_agent/actions/execute_status_update.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <stdexcept>

#include "zavro_agent/actions/execute_command_line.h"
#include "zavro_agent/actions/execute_process_tree.h"
#include "zavro_agent/utils/thread_name.h"

namespace zavro_agent::actions::execute_status_update {

namespace {

using execute_process_tree::Member;
using execute_program::pidfd_exited;
using execute_program::UniqueFd;

// A true value the way the server means it: true, a number other than 0, a
// non-empty text, list or object.
bool truthy(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

struct SelfKill {
  std::mutex mutex;
  bool started = false;
  std::function<void()> test_action;
};

SelfKill& self_kill() {
  static SelfKill state;
  return state;
}

}  // namespace

StatusPost api_status_post(utils::zavro_api_service::ZavroApiService* api) {
  if (!api) return {};
  return [api](const json& record) {
    utils::zavro_api_service::RequestOptions options;
    options.json = record;
    options.log_info_level = spdlog::level::debug;
    options.timeout = STATUS_POST_TIMEOUT_SECONDS;
    return api->request("post", utils::zavro_api_service::ZAVRO_API_ACTION_STATUSUPDATE, options);
  };
}

// ---- ExecuteStatusUpdate ----

ExecuteStatusUpdate::ExecuteStatusUpdate(StatusPost post, std::shared_ptr<utils::WakeEvent> kill_event, bool no_kill,
                                         int initial_sequence_number)
    : post_(std::move(post)),
      kill_event_(std::move(kill_event)),
      no_kill_(no_kill),
      sequence_number_(initial_sequence_number) {}

void ExecuteStatusUpdate::send(const std::optional<std::string>& stdout_text,
                               const std::optional<std::string>& stderr_text, const json& execute_info,
                               const json& job_data, const std::shared_ptr<Program>& program) {
  std::unique_lock lock(lock_, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::duration<double>(SEND_LOCK_TIMEOUT_SECONDS))) {
    spdlog::error("unable to get lock for Action_Statusupdate.send");
    return;
  }
  try {
    json record = {{"sequenceNumber", sequence_number_.load()},
                   {"stdout", stdout_text ? json(*stdout_text) : json(nullptr)},
                   {"stderr", stderr_text ? json(*stderr_text) : json(nullptr)},
                   {"executeInfo", execute_info}};
    ++sequence_number_;
    if (job_data.is_object())
      for (const auto& [key, value] : job_data.items()) record[key] = value;
    if (!post_) {
      spdlog::warn("send_action_statusupdate: no api service");
      return;
    }
    const RequestResult result = post_(record);
    if (!result.ok || !result.response) {
      spdlog::error("got {} from server, {}", result.ok, result.error.value_or("no response"));
      return;
    }
    const json reply = json::parse(result.response->body, nullptr, false);
    if (!reply.is_object()) {
      spdlog::warn("status update answer is not a JSON object, ignored");
      return;
    }
    answer(reply, program);
  } catch (const std::exception& e) {
    spdlog::error("send_action_statusupdate failed: {}", e.what());
  }
}

void ExecuteStatusUpdate::answer(const json& reply, const std::shared_ptr<Program>& program) {
  if (!no_kill_ && truthy(reply.value("kill", json(nullptr)))) {
    kill_process_tree(program);
    return;
  }
  const json stdin_value = reply.value("stdin", json(nullptr));
  if (!stdin_value.is_string() || execute_command_line::is_white_space(stdin_value.get_ref<const std::string&>()))
    return;
  const std::string& text = stdin_value.get_ref<const std::string&>();
  if (!program) {
    spdlog::error("no process found to send stdin");
  } else if (!program->has_stdin()) {
    spdlog::error("got STDIN but process has no STDIN");
  } else {
    // The text itself may be a secret typed into the program: only its size is logged.
    const std::string error = program->write_stdin(text, utils::Seconds(STDIN_WRITE_BOUND_SECONDS));
    if (!error.empty())
      spdlog::error("Unable to send stdin ({} bytes) to process {}, gotv {}", text.size(), program->pid(), error);
  }
}

void ExecuteStatusUpdate::kill_process_tree(const std::shared_ptr<Program>& program) {
  spdlog::info("KILL Flag from Server; try to kill subprocess");
  start_self_kill_timer();
  if (!program) {
    spdlog::error("no process id to kill");
  } else {
    try {
      const pid_t target = program->pid();
      UniqueFd own(::fcntl(program->pidfd(), F_DUPFD_CLOEXEC, 0));
      if (!own) throw std::runtime_error(std::string("dup of the pidfd: ") + std::strerror(errno));
      std::list<Member> members;
      members.push_back({target, std::move(own)});
      if (program->has_exited()) {
        spdlog::info("process {} already terminated", target);
      } else {
        for (Member& m : execute_process_tree::list_descendants(target)) members.push_back(std::move(m));
      }
      spdlog::info("processes to kill: {}", members.size());
      const int error = program->has_exited() ? ESRCH : program->kill();
      if (error == ESRCH)
        members.pop_front();
      else if (error != 0)
        spdlog::error("unable to kill process {}: {}", target, std::strerror(error));
      if (members.size() > 1) utils::clock().sleep_for(utils::Seconds(KILL_PASS_PAUSE_SECONDS));

      for (int pass = 0; pass < KILL_PASSES && !members.empty(); ++pass) {
        for (auto it = members.begin(); it != members.end();) {
          const bool exited = pidfd_exited(it->pidfd.get());
          const int kill_error = exited ? 0 : execute_program::kill_by_pidfd(it->pidfd.get());
          if (exited || kill_error == ESRCH) {
            spdlog::info("process {} already terminated", it->pid);
            it = members.erase(it);
            continue;
          }
          if (kill_error != 0) spdlog::error("unable to kill process {}: {}", it->pid, std::strerror(kill_error));
          ++it;
        }
        if (!members.empty()) utils::clock().sleep_for(utils::Seconds(KILL_PASS_PAUSE_SECONDS));
      }
      if (!members.empty()) spdlog::error("{} processes still alive after {} kill passes", members.size(), KILL_PASSES);
      spdlog::info("exit status of process {} {}", target, program->has_exited() ? "is known" : "is not known");
    } catch (const std::exception& e) {
      spdlog::error("unable to kill process {}", e.what());
    }
  }
  spdlog::info("KILL Flag from Server => subprocess killed, send kill event to other threads");
  kill_event_->set();
}

// ---- OutputSender ----

OutputSender::OutputSender(std::shared_ptr<execute_output::LineQueue> stdout_queue,
                           std::shared_ptr<execute_output::LineQueue> stderr_queue,
                           std::shared_ptr<utils::WakeEvent> finish_event, std::shared_ptr<ExecuteStatusUpdate> status,
                           json job_data, std::shared_ptr<Program> program)
    : done_(std::make_shared<utils::WakeEvent>()) {
  thread_ = std::thread([=, job_data = std::move(job_data), done = done_] {
    utils::set_current_thread_name("send_stdout");
    try {
      for (;;) {
        const bool finished = finish_event->wait(utils::Seconds(STATUS_INTERVAL_SECONDS));
        status->send(stdout_queue->take_all(), stderr_queue->take_all(), nullptr, job_data, program);
        if (finished) break;
      }
    } catch (const std::exception& e) {
      spdlog::error("send_stdout: {}", e.what());
    }
    done->set();
  });
}

OutputSender::~OutputSender() {
  if (thread_.joinable()) thread_.detach();
}

bool OutputSender::join_within(utils::Seconds limit) {
  if (!thread_.joinable()) return true;
  if (!done_->wait(limit)) return false;
  thread_.join();
  return true;
}

// ---- self-kill ----

void kill_me(const std::string& /*message*/) {
  const pid_t pid = ::getpid();
  spdlog::warn("Killme timer reached.");
  spdlog::warn("My PID: {}. Send SIGTERM", pid);
  ::kill(pid, SIGTERM);
  utils::clock().sleep_for(utils::Seconds(1));
  spdlog::warn("My PID: {}. Send SIGKILL", pid);
  ::kill(pid, SIGKILL);
  spdlog::error("kill of {} has not worked", pid);
}

void start_self_kill_timer() {
  SelfKill& state = self_kill();
  std::function<void()> action;
  {
    std::lock_guard lock(state.mutex);
    if (state.started) return;
    state.started = true;
    action = state.test_action;
  }
  std::thread([action] {
    utils::set_current_thread_name("kill_me_timer");
    utils::clock().sleep_for(utils::Seconds(SELF_KILL_DELAY_SECONDS));
    if (action)
      action();
    else
      kill_me("kill from server");
  }).detach();
}

void set_self_kill_for_tests(std::function<void()> action) {
  SelfKill& state = self_kill();
  std::lock_guard lock(state.mutex);
  state.started = false;
  state.test_action = std::move(action);
}

}  // namespace zavro_agent::actions::execute_status_update
