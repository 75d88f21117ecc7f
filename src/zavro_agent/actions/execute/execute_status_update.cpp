#include "zavro_agent/actions/execute/execute_status_update.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <stdexcept>

#include "zavro_agent/actions/execute/execute_command_line.h"
#include "zavro_agent/actions/execute/execute_process_tree.h"
#include "zavro_agent/utils/pidfd.h"
#include "zavro_agent/utils/thread_name.h"

namespace zavro_agent::actions::execute_status_update {

namespace {

namespace gsu = utils::generic_status_update;
using execute_process_tree::Member;
using utils::UniqueFd;

// The process-wide self-kill timer of the engine; stopped at the end of the process.
gsu::SelfKillTimer& self_kill_timer() {
  static gsu::SelfKillTimer timer(SELF_KILL_DELAY_SECONDS);
  return timer;
}

}  // namespace

// ---- ExecuteStatusUpdate ----

ExecuteStatusUpdate::ExecuteStatusUpdate(StatusPost post, std::shared_ptr<utils::WakeEvent> kill_event, bool no_kill,
                                         int initial_sequence_number)
    : channel_(std::move(post), initial_sequence_number), kill_event_(std::move(kill_event)), no_kill_(no_kill) {}

void ExecuteStatusUpdate::send(std::optional<std::string> stdout_text, std::optional<std::string> stderr_text,
                               json execute_info, const json& job_data, const std::shared_ptr<Program>& program) {
  utils::generic_status_update::TimedLock& lock = channel_.lock();
  if (!lock.try_lock_for(utils::Seconds(SEND_LOCK_TIMEOUT_SECONDS))) {
    spdlog::error("unable to get lock for Action_Statusupdate.send");
    return;
  }
  std::lock_guard held(lock, std::adopt_lock);
  try {
    json record = json::object();
    record["sequenceNumber"] = channel_.take_sequence_number();
    record["stdout"] = stdout_text ? json(std::move(*stdout_text)) : json(nullptr);
    record["stderr"] = stderr_text ? json(std::move(*stderr_text)) : json(nullptr);
    record["executeInfo"] = std::move(execute_info);
    if (job_data.is_object())
      for (const auto& [key, value] : job_data.items()) record[key] = value;
    const auto reply = channel_.post(std::move(record));
    if (reply) answer(*reply, program);
  } catch (const std::exception& e) {
    spdlog::error("send_action_statusupdate failed: {}", e.what());
  }
}

void ExecuteStatusUpdate::answer(const gsu::StatusAnswer& reply, const std::shared_ptr<Program>& program) {
  if (!no_kill_ && reply.kill) {
    kill_process_tree(program);
    return;
  }
  if (!reply.stdin_text || execute_command_line::is_white_space(*reply.stdin_text)) return;
  const std::string& text = *reply.stdin_text;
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
          const bool exited = utils::pidfd::has_exited(it->pidfd.get());
          const int kill_error = exited ? 0 : utils::pidfd::kill(it->pidfd.get());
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

OutputSender::OutputSender(std::shared_ptr<execute_output::OutputBuffer> stdout_buffer,
                           std::shared_ptr<execute_output::OutputBuffer> stderr_buffer,
                           std::shared_ptr<utils::WakeEvent> wake, std::shared_ptr<ExecuteStatusUpdate> status,
                           json job_data, std::shared_ptr<Program> program)
    : wake_(std::move(wake)),
      finished_(std::make_shared<std::atomic<bool>>(false)),
      done_(std::make_shared<utils::WakeEvent>()) {
  thread_ = std::thread([=, job_data = std::move(job_data), wake = wake_, finished = finished_, done = done_] {
    utils::set_current_thread_name("send_stdout");
    try {
      for (;;) {
        wake->wait(utils::Seconds(STATUS_INTERVAL_SECONDS));
        wake->clear();
        const bool last = finished->load();
        status->send(stdout_buffer->take_all(), stderr_buffer->take_all(), nullptr, job_data, program);
        if (last) break;
      }
    } catch (const std::exception& e) {
      spdlog::error("send_stdout: {}", e.what());
    }
    done->set();
  });
}

OutputSender::~OutputSender() {
  finish();
  join();
}

void OutputSender::finish() {
  finished_->store(true);
  wake_->set();
}

bool OutputSender::join_within(utils::Seconds limit) {
  if (!thread_.joinable()) return true;
  if (!done_->wait(limit)) return false;
  thread_.join();
  return true;
}

void OutputSender::join() {
  if (thread_.joinable()) thread_.join();
}

// ---- self-kill ----

void kill_me(const std::string& /*message*/) { gsu::kill_me(); }

void start_self_kill_timer() { self_kill_timer().start(); }

void cancel_self_kill_timer() { self_kill_timer().cancel(); }

void set_self_kill_for_tests(std::function<void()> action) {
  self_kill_timer().cancel();
  self_kill_timer().set_action(std::move(action));
}

}  // namespace zavro_agent::actions::execute_status_update
