// Shared by the execution tests: a clock that runs every wait of the engine
// at a hundredth of its length (so the 5-second posts, the time limits and
// the wind-down bounds happen for real, in milliseconds), and a status sink
// that records the posted records and answers them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zavro_agent/actions/execute/execute_status_update.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/fs_utils.h"

namespace zavro_test {

using json = nlohmann::ordered_json;

class ScaledClock : public zavro_agent::utils::Clock {
 public:
  explicit ScaledClock(double factor = 0.01) : factor_(factor) {}
  void sleep_for(zavro_agent::utils::Seconds d) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d.count());
    }
    Clock::sleep_for(d * factor_);
  }
  bool wait_readable(int fd, zavro_agent::utils::Seconds timeout) override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(timeout.count());
    }
    return Clock::wait_readable(fd, timeout * factor_);
  }
  std::vector<double> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // The limits of every wait for a descriptor (events, programs, timers).
  std::vector<double> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  double factor_;
  std::mutex mutex_;
  std::vector<double> sleeps_;
  std::vector<double> waits_;
};

// A clock under which no wait for a descriptor ever runs out: only the
// descriptor ends it. What happens then happens for another reason than a
// time limit (an event set, a program ended).
class BlockingClock : public zavro_agent::utils::Clock {
 public:
  bool wait_readable(int fd, zavro_agent::utils::Seconds) override {
    return Clock::wait_readable(fd, zavro_agent::utils::Seconds(1e6));
  }
};

// Records every status record and answers it: by the responder when one is
// set, else by the next queued reply, else {"kill": false}.
class StatusSink {
 public:
  using Responder = std::function<json(const json& record, size_t index)>;

  static std::shared_ptr<StatusSink> make() { return std::make_shared<StatusSink>(); }

  // The post function of a run; it keeps the sink alive as long as the run needs it.
  static zavro_agent::actions::execute_status_update::StatusPost post_to(const std::shared_ptr<StatusSink>& sink) {
    return [sink](const json& record) { return sink->answer(record); };
  }

  void queue_reply(json reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  void set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  std::vector<json> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // stdout (or stderr) of all records joined in order.
  std::string joined(const char* stream) {
    std::string text;
    for (const json& r : records())
      if (r.contains(stream) && r[stream].is_string()) text += r[stream].get<std::string>();
    return text;
  }

  zavro_agent::utils::zavro_api_service::RequestResult answer(const json& record) {
    json reply = {{"kill", false}};
    {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
      if (responder_) {
        reply = responder_(record, records_.size() - 1);
      } else if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      }
    }
    zavro_agent::utils::zavro_api_service::HttpResponse response;
    response.status_code = 200;
    response.body = reply.dump();
    return {true, response, std::nullopt};
  }

 private:
  std::mutex mutex_;
  std::vector<json> records_;
  std::deque<json> replies_;
  Responder responder_;
};

// A process that still runs (a zombie counts as ended).
inline bool process_running(pid_t pid) {
  const auto stat = zavro_agent::utils::fs_utils::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Waits (really) until the condition holds; false after the timeout.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zavro_test
