// The main loop after the first login: one job thread per cycle while logged
// in, the wake-event sleep, and the background processes.
#include <malloc.h>

#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/background_processes/logon_event_process.h"
#include "zavro_agent/constants/jwt_login_constants.h"
#include "zavro_agent/job_handler.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/zavro_service.h"

namespace zavro_agent::zavro_service {

namespace cr = utils::config_reader;
using constants::jwt_login_constants::NEXT_RUN;

void ZavroService::main_loop() {
  spdlog::info("login done, logged in as agent {}", identity.agent_uuid.value_or("None"));
  std::cout << "begin whatsnext loop" << std::endl;
  spdlog::info("begin whatsnext loop");
  websocket_loop();
  logon_event_loop();
  update_agent_self_test_file();
  while (isrunning) {
    try {
      const double seconds = call_server_for_next_job();
      release_idle_resources();
      sleep_till_event(seconds);
      verify_websocket_is_running();
      verify_event_process_running();
    } catch (const cr::ConnectionFileRejected&) {
      throw;  // the main thread's connection file check ends the program
    } catch (const std::exception& ex) {
      spdlog::error("got exception in main loop {}", ex.what());
      log_warning_msg_to_syslog(fmt::format("ZAVRO Agent got an exception in main loop {}", ex.what()));
      utils::clock().sleep_for(utils::Seconds(60));
    }
  }
  std::cout << "end main loop => bye" << std::endl;
  spdlog::info("end main loop => bye");
  // Job threads finish their jobs and may write the watchdog file until
  // then: the service ends, and deletes the file, after the last one.
  reap_finished_job_threads(true);
  delete_watchdog_file();
}

double ZavroService::call_server_for_next_job() {
  reap_finished_job_threads(false);
  if (session.next_step.get() == NEXT_RUN) {
    {
      utils::MutexLock lock(job_handlers_mutex_);
      if (job_handlers_.size() > MAX_LISTED_JOB_HANDLERS) {
        spdlog::error("call_server: too many job handlers running, waiting for next step");
        std::erase_if(job_handlers_, [](const auto& h) { return !h->is_alive(); });
        return 60;
      }
    }
    // Only this thread adds to the list, so it still has room.
    std::shared_ptr<JobHandler> handler = make_job_handler();
    {
      utils::MutexLock lock(job_handlers_mutex_);
      job_handlers_.push_back(handler);
      job_threads_.push_back(handler);
    }
    spdlog::debug("call_server: starting new JobHandler {} for job_id None", handler->name());
    handler->start();
    utils::clock().sleep_for(utils::Seconds(10));
    return static_cast<double>(waiting_time_.load());
  }
  spdlog::info("call_server: waiting for next step");
  if (session.attempt_mutex.try_lock()) {
    // No attempt is under way (a renewal failed and left this state): the
    // service logs in again itself instead of waiting for ever.
    spdlog::info("call_server: no login attempt under way, starting one");
    bool logged_in = false;
    try {
      logged_in = login_attempt(true);
    } catch (...) {
      session.attempt_mutex.unlock();
      throw;
    }
    session.attempt_mutex.unlock();
    if (logged_in) return 0;
  }
  utils::clock().sleep_for(utils::Seconds(60));
  return 60;
}

void ZavroService::release_idle_resources() {
  {
    utils::MutexLock lock(job_handlers_mutex_);
    if (std::any_of(job_handlers_.begin(), job_handlers_.end(), [](const auto& h) { return h->is_alive(); })) return;
  }
  // No job runs: the pause until the next poll is long, and a kept connection
  // would most likely be closed by the server before it is used again.
  if (apiService) apiService->drop_idle_connections();
  ::malloc_trim(0);
}

std::shared_ptr<JobHandler> ZavroService::make_job_handler() {
  return std::make_shared<JobHandler>(*apiService, identity.agent_uuid.value_or(""), *this);
}

void ZavroService::remove_job_handler(const JobHandler* handler) {
  utils::MutexLock lock(job_handlers_mutex_);
  auto it = std::find_if(job_handlers_.begin(), job_handlers_.end(),
                         [handler](const auto& listed) { return listed.get() == handler; });
  if (it == job_handlers_.end()) return;
  job_handlers_.erase(it);
  spdlog::debug("JobHandler {} removed from the list.", handler->name());
}

nlohmann::ordered_json ZavroService::get_all_job_ids() {
  utils::MutexLock lock(job_handlers_mutex_);
  json keys = json::array();
  for (const auto& handler : job_handlers_) {
    if (!handler->is_alive()) continue;
    if (auto key = handler->job_key()) keys.push_back(std::move(*key));
  }
  return keys;
}

size_t ZavroService::listed_job_handlers() {
  utils::MutexLock lock(job_handlers_mutex_);
  return job_handlers_.size();
}

void ZavroService::reap_finished_job_threads(bool wait_for_all) {
  std::vector<std::shared_ptr<JobHandler>> finished;
  {
    utils::MutexLock lock(job_handlers_mutex_);
    if (wait_for_all) {
      finished.swap(job_threads_);
    } else {
      auto live =
          std::stable_partition(job_threads_.begin(), job_threads_.end(), [](const auto& h) { return h->is_alive(); });
      finished.assign(live, job_threads_.end());
      job_threads_.erase(live, job_threads_.end());
    }
  }
  for (const auto& handler : finished) handler->join();
}

std::unique_ptr<background_processes::BackgroundProcess> ZavroService::start_wakeup_process(const std::string& token) {
  return background_processes::WakeupProcess::spawn(agent_root_, token, *sleep_event);
}

void ZavroService::websocket_loop() {
  const auto token = session.legacy_token.get();
  if (!token) {
    spdlog::error("No legacy token found, cannot start websocket loop");
    return;
  }
  spdlog::debug("websocket_loop creating");
  spdlog::debug("websocket_loop starting");
  try {
    auto process = start_wakeup_process(*token);
    spdlog::info("websocket_loop started (process {})", process->pid());
    websocket_loop_process = std::move(process);
  } catch (const std::exception& ex) {
    // A dead process stays recorded, so the next cycle tries again.
    spdlog::error("websocket_loop: unable to start the wake-up process: {}", ex.what());
  }
}

void ZavroService::verify_websocket_is_running() {
  if (!isrunning || !websocket_loop_process) return;
  const bool alive = websocket_loop_process->is_alive();
  spdlog::debug("Websocket Subprocess alive: {}", alive);
  if (alive) return;
  spdlog::info("Websocket Subprocess is not alive");
  websocket_loop();
}

std::unique_ptr<background_processes::BackgroundProcess> ZavroService::start_logon_event_process(
    const std::string& server_config_json, const std::optional<std::string>& bearer_token) {
  return background_processes::LogonEventProcess::spawn(agent_root_, server_config_json, bearer_token);
}

void ZavroService::logon_event_loop() {
  if (!utils::platform::is_windows()) {
    spdlog::info("Login Event logger not supported yet on posix");
    return;
  }
  spdlog::info("We are on Windows => import windows login event logger code");
  const std::optional<ServerConfig> config = get_server_config();
  const std::string config_json =
      config ? config->to_json().dump(-1, ' ', false, json::error_handler_t::replace) : std::string("null");
  spdlog::debug("logon_event_loop creating");
  spdlog::debug("logon_event_loop starting");
  try {
    auto process = start_logon_event_process(config_json, bearer_token());
    spdlog::info("logon_event_loop started (process {})", process->pid());
    logon_event_process = std::move(process);
  } catch (const std::exception& ex) {
    // A dead process stays recorded, so the next cycle tries again.
    spdlog::error("logon_event_loop: unable to start the logon-event process: {}", ex.what());
  }
}

void ZavroService::verify_event_process_running() {
  if (!isrunning || !logon_event_process) return;
  const bool alive = logon_event_process->is_alive();
  spdlog::debug("Logon Event Subprocess alive: {}", alive);
  if (alive) return;
  spdlog::info("Logon Event Subprocess is not alive");
  // The new process gets the bearer token of this moment (a renewed one
  // when the old process ended because its token ran out).
  logon_event_loop();
}

}  // namespace zavro_agent::zavro_service
