// In-memory stand-ins for the platform facilities of Windows, shared by the
// tests that drive the Windows branches on this host. Each records how it
// was called and can be told to fail.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "zavro_agent/platform/system_events.h"
#include "zavro_agent/platform/terminal_sessions.h"
#include "zavro_agent/platform/user_process_start.h"
#include "zavro_agent/platform/window_list.h"

namespace zavro_test {

namespace platform = zavro_agent::platform;

// Records every start; answers by the action when one is set (it runs in
// place of the program, e.g. writing the dialog's answer), else with result.
class FakeUserProcessStarter : public platform::UserProcessStarter {
 public:
  platform::UserProcessResult start_as_user(const platform::UserProcessStart& start) override {
    std::function<void(const platform::UserProcessStart&)> act;
    {
      std::lock_guard lock(mutex_);
      starts_.push_back(start);
      act = action;
    }
    if (act) act(start);
    return result;
  }
  std::vector<platform::UserProcessStart> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  platform::UserProcessResult result{true, 0, std::nullopt, std::nullopt};
  std::function<void(const platform::UserProcessStart&)> action;

 private:
  std::mutex mutex_;
  std::vector<platform::UserProcessStart> starts_;
};

// Answers the n-th listing with the n-th entry (the last one from then on).
class FakeWindowList : public platform::WindowList {
 public:
  explicit FakeWindowList(std::vector<std::vector<nlohmann::ordered_json>> listings) : listings_(std::move(listings)) {}
  std::vector<nlohmann::ordered_json> top_level_windows() override {
    std::lock_guard lock(mutex_);
    const size_t i = std::min(calls_++, listings_.size() - 1);
    return listings_[i];
  }
  size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<nlohmann::ordered_json>> listings_;
  size_t calls_ = 0;
};

// The event notification service: keeps the stored subscriptions, delivers
// the events a test queues (on the pump thread, to the sink of the named
// subscription) and ends the loop when a quit is posted.
class FakeEventSource : public platform::SystemEventSource {
 public:
  using Delivery = std::function<void(platform::EventSink&)>;

  void begin_thread() override { count("begin_thread"); }
  void end_thread() override { count("end_thread"); }
  std::uint64_t current_thread_id() override { return 4242; }
  std::string subscribe(const platform::EventSubscription& s, platform::EventSink& sink) override {
    std::lock_guard lock(mutex_);
    if (subscribe_calls_++ == refuse_subscription_at) throw std::runtime_error("subscription refused");
    const std::string id = "sub-" + std::to_string(next_id_++);
    stored_[id] = {s, &sink};
    subscribed_.push_back(s);
    cv_.notify_all();
    return id;
  }
  void unsubscribe(const std::string& id) override {
    std::lock_guard lock(mutex_);
    removed_.push_back(stored_.at(id).first.subscription_name);
    stored_.erase(id);
  }
  void pump_messages() override {
    std::unique_lock lock(mutex_);
    ++pumps_;
    for (;;) {
      while (!deliveries_.empty()) {
        auto [name, delivery] = deliveries_.front();
        deliveries_.erase(deliveries_.begin());
        for (auto& [id, entry] : stored_)
          if (entry.first.subscription_name == name) {
            platform::EventSink* sink = entry.second;
            lock.unlock();
            delivery(*sink);
            lock.lock();
          }
        cv_.notify_all();
      }
      if (quit_) break;
      cv_.wait(lock);
    }
    quit_ = false;
  }
  void post_quit(std::uint64_t thread_id) override {
    std::lock_guard lock(mutex_);
    quit_targets_.push_back(thread_id);
    quit_ = true;
    cv_.notify_all();
  }

  // Queues an event for the sink of the subscription of that name.
  void deliver(const std::string& subscription_name, Delivery delivery) {
    std::lock_guard lock(mutex_);
    deliveries_.emplace_back(subscription_name, std::move(delivery));
    cv_.notify_all();
  }
  // Waits (really) until the subscriptions are stored and queued events delivered.
  bool wait_idle(size_t subscriptions) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return stored_.size() >= subscriptions && deliveries_.empty(); });
  }
  size_t stored() {
    std::lock_guard lock(mutex_);
    return stored_.size();
  }
  std::vector<platform::EventSubscription> subscribed() {
    std::lock_guard lock(mutex_);
    return subscribed_;
  }
  std::vector<std::string> removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }
  std::vector<std::uint64_t> quit_targets() {
    std::lock_guard lock(mutex_);
    return quit_targets_;
  }
  int calls(const std::string& name) {
    std::lock_guard lock(mutex_);
    return counts_[name];
  }

  int refuse_subscription_at = -1;  // the index of the subscribe call that fails

 private:
  void count(const std::string& name) {
    std::lock_guard lock(mutex_);
    ++counts_[name];
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<platform::EventSubscription, platform::EventSink*>> stored_;
  std::vector<platform::EventSubscription> subscribed_;
  std::vector<std::string> removed_;
  std::vector<std::pair<std::string, Delivery>> deliveries_;
  std::vector<std::uint64_t> quit_targets_;
  std::map<std::string, int> counts_;
  int subscribe_calls_ = 0;
  int next_id_ = 1;
  int pumps_ = 0;
  bool quit_ = false;
};

// Sessions with their information classes; a session whose queries fail,
// and an enumeration that fails, on request. A session logged off leaves the
// list at the next enumeration, or after as many more as linger says (-1:
// never); a logoff of a session in refuse_logoff fails.
class FakeTerminalSessions : public platform::TerminalSessions {
 public:
  std::vector<platform::TerminalSession> enumerate() override {
    std::lock_guard lock(mutex_);
    ++enumerations;
    if (fail_enumeration || failing_enumerations.count(enumerations)) throw std::runtime_error("enumeration failed");
    for (auto it = ending_.begin(); it != ending_.end();) {
      if (it->second == 0) {
        std::erase_if(sessions, [id = it->first](const platform::TerminalSession& s) { return s.session_id == id; });
        it = ending_.erase(it);
      } else {
        if (it->second > 0) --it->second;
        ++it;
      }
    }
    return sessions;
  }
  void logoff(int session_id) override {
    std::lock_guard lock(mutex_);
    logged_off.push_back(session_id);
    if (refuse_logoff.count(session_id)) throw std::runtime_error("access denied");
    const auto it = linger.find(session_id);
    ending_[session_id] = it == linger.end() ? 0 : it->second;
  }
  nlohmann::ordered_json query(int session_id, const std::string& info_class) override {
    std::lock_guard lock(mutex_);
    if (session_id == failing_session) throw std::runtime_error("query failed");
    const auto it = info.find({session_id, info_class});
    return it == info.end() ? nlohmann::ordered_json(nullptr) : it->second;
  }

  std::vector<platform::TerminalSession> sessions;
  std::map<std::pair<int, std::string>, nlohmann::ordered_json> info;
  int failing_session = -1;
  bool fail_enumeration = false;
  std::set<int> failing_enumerations;  // the numbers (from 1) of the enumerations that fail
  std::map<int, int> linger;
  std::set<int> refuse_logoff;
  std::vector<int> logged_off;  // every logoff asked for, in order
  int enumerations = 0;

 private:
  std::mutex mutex_;
  std::map<int, int> ending_;  // session id -> enumerations it still appears in
};

}  // namespace zavro_test
