// The logon-event listener against stand-ins of the event notification
// service and the terminal sessions: the records of each sink, the session
// list, the batching, the end of a run when the token runs out, the removal
// of the subscriptions at the end of every run, and the loop of runs.
#include "zavro_agent/background_processes/logon_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"
#include "zavro_agent/actions/execute/execute_test_support.h"
#include "zavro_agent/platform/system_events.h"

namespace {

namespace le = zavro_agent::background_processes::logon_events;
namespace platform = zavro_agent::platform;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zavro_agent::utils::zavro_api_service::HttpResponse;
using zavro_agent::utils::zavro_api_service::RequestResult;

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

std::vector<std::string> keys(const json& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

TEST(LogonEventRecords, EachSinkRecordsItsKeysInOrder) {
  le::EventQueue queue;
  le::SensLogon(queue).DisplayLock("alice");
  le::SensLogon2(queue).SessionDisconnect("bob", 3);
  le::SensNetwork(queue).DestinationReachableNoQOCInfo("10.0.0.1", "LAN", 1);
  le::SensNetwork(queue).ConnectionMade("WLAN", 2, json{{"dwSpeed", 100}});
  le::SensOnNow(queue).OnACPower();
  le::SensOnNow(queue).BatteryLow(7);
  const std::vector<json> events = queue.take_all();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_THAT(keys(events[0]), ElementsAre("event", "createTimeISO", "username", "strEventType", "eventArgs"));
  EXPECT_EQ(events[0]["strEventType"], "DisplayLock");
  EXPECT_THAT(keys(events[1]),
              ElementsAre("event", "createTimeISO", "sessionId", "username", "strEventType", "eventArgs"));
  EXPECT_EQ(events[1]["event"], "ISensLogon2");
  EXPECT_EQ(events[1]["strEventType"], "StartScreenSaver");
  EXPECT_EQ(events[1]["sessionId"], 3);
  EXPECT_THAT(keys(events[2]), ElementsAre("event", "createTimeISO", "strEventType", "bstrConnection", "ulType",
                                           "bstrDestination", "eventArgs"));
  EXPECT_EQ(events[2]["bstrDestination"], "10.0.0.1");
  EXPECT_EQ(events[2]["eventArgs"], json::array());
  EXPECT_EQ(events[3]["bstrDestination"], nullptr);
  EXPECT_EQ(events[3]["eventArgs"], json::array({{{"dwSpeed", 100}}}));
  EXPECT_THAT(keys(events[4]), ElementsAre("event", "createTimeISO", "strEventType", "dwBatteryLifePercent", "eventArgs"));
  EXPECT_EQ(events[4]["dwBatteryLifePercent"], nullptr);
  EXPECT_EQ(events[5]["dwBatteryLifePercent"], 7);
  EXPECT_TRUE(queue.take_all().empty());
}

void three_sessions(zavro_test::FakeTerminalSessions& s) {
  s.sessions = {{1, 0, "Console"}, {2, 0, "RDP-Tcp#0"}, {3, 4, "Services"}};
  s.info[{1, "WTSUserName"}] = "alice";
  s.info[{1, "WTSDomainName"}] = "OFFICE";
  s.info[{1, "WTSClientProtocolType"}] = 0;
  s.info[{1, "WTSClientAddress"}] = json::object();
  s.info[{1, "WTSClientDisplay"}] = json::object();
  s.info[{2, "WTSUserName"}] = "bob";
  s.info[{2, "WTSClientProtocolType"}] = 2;
  s.info[{2, "WTSClientAddress"}] = {{"AddressFamily", 2}, {"value", "192.168.1.20"}};
  s.info[{2, "WTSClientDisplay"}] = {{"HorizontalResolution", 1920}, {"VerticalResolution", 1080}, {"ColorDepth", 24}};
  s.info[{2, "WTSWinStationName"}] = "RDP-Tcp#0";
  s.failing_session = 3;
}

TEST(LogonSessions, ConsoleAndRemoteSessionsAndAFailingOneLeftOut) {
  zavro_test::CapturedLog log;
  zavro_test::FakeTerminalSessions sessions;
  three_sessions(sessions);
  const std::vector<json> items = le::enum_sessions(sessions);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].size(), 24u);
  EXPECT_TRUE(std::is_sorted(items[0].items().begin(), items[0].items().end(),
                             [](const auto& a, const auto& b) { return a.key() < b.key(); }));
  EXPECT_EQ(items[0]["isRemote"], false);
  EXPECT_EQ(items[0]["clientAddress"], nullptr);
  EXPECT_EQ(items[0]["clientDomain"], "OFFICE");
  EXPECT_EQ(items[1]["isRemote"], true);
  EXPECT_EQ(items[1]["clientAddress"], "192.168.1.20");
  EXPECT_EQ(items[1]["clientHRes"], 1920);
  EXPECT_EQ(items[1]["sessionId"], 2);
  EXPECT_THAT(log.text(), HasSubstr("Unable to get Info for session 3"));

  sessions.fail_enumeration = true;
  EXPECT_THROW(le::enum_sessions(sessions), std::runtime_error);
}

class ListenerTest : public ::testing::Test {
 protected:
  le::LogonInfoApi api() {
    return {[this](const json& container) {
              std::lock_guard lock(mutex_);
              posts_.push_back(container);
              HttpResponse response;
              response.status_code = fail_next_ ? 500 : 200;
              const bool ok = !fail_next_;
              fail_next_ = false;
              return RequestResult{ok, response, ok ? std::nullopt : std::optional<std::string>("HTTP 500")};
            },
            [this] {
              const long long seconds = remaining_.load();
              ++remaining_checks_;
              return seconds;
            }};
  }
  std::vector<json> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  // Runs one listener run in a thread of its own.
  std::thread run(std::atomic<int>& result) {
    return std::thread([this, &result] {
      try {
        result = le::start_listener(api(), source_, sessions_) ? 1 : 0;
      } catch (const std::exception&) {
        result = 2;
      }
    });
  }

  zavro_test::ScaledClock clock_{0.01};
  zavro_test::ScopedClock scoped_{clock_};
  std::shared_ptr<FakeEventSource> source_ = std::make_shared<FakeEventSource>();
  zavro_test::FakeTerminalSessions sessions_;
  void SetUp() override { three_sessions(sessions_); }
  std::mutex mutex_;
  std::vector<json> posts_;
  bool fail_next_ = false;
  std::atomic<long long> remaining_{3600};
  std::atomic<int> remaining_checks_{0};  // one after each send
};

TEST_F(ListenerTest, EventsOfOneWaitGoOutInOneRequestAndTheRunEndsWhenTheTokenRunsOut) {
  std::atomic<int> result{-1};
  std::thread listener = run(result);
  ASSERT_TRUE(source_->wait_idle(4));
  EXPECT_THAT(source_->subscribed().at(0).subscription_name, "ZAVRO Logon subscription");
  EXPECT_EQ(source_->subscribed().at(3).event_class_id, le::SENSGUID_EVENTCLASS_ONNOW);
  EXPECT_EQ(source_->subscribed().at(1).publisher_id, le::SENSGUID_PUBLISHER);

  source_->deliver("ZAVRO Logon subscription", [](platform::EventSink& s) {
    dynamic_cast<le::SensLogon&>(s).Logon("alice");
    dynamic_cast<le::SensLogon&>(s).DisplayLock("alice");
  });
  source_->deliver("ZAVRO Network subscription",
                   [](platform::EventSink& s) { dynamic_cast<le::SensNetwork&>(s).ConnectionLost("LAN", 1); });
  ASSERT_TRUE(zavro_test::eventually([&] { return posts().size() == 1; }));
  const json first = posts()[0];
  ASSERT_EQ(first["logonEvents"].size(), 3u);
  EXPECT_EQ(first["logonEvents"][0]["strEventType"], "Logon");
  EXPECT_EQ(first["logonEvents"][1]["strEventType"], "DisplayLock");
  EXPECT_EQ(first["logonEvents"][2]["strEventType"], "ConnectionLost");
  EXPECT_EQ(first["logonInfoItems"].size(), 2u);

  // Quiet waits send nothing; a failed batch is dropped, the next goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(posts().size(), 1u);
  {
    std::lock_guard lock(mutex_);
    fail_next_ = true;
  }
  source_->deliver("ZAVRO OnNow subscription",
                   [](platform::EventSink& s) { dynamic_cast<le::SensOnNow&>(s).OnBatteryPower(80); });
  ASSERT_TRUE(zavro_test::eventually([&] { return posts().size() == 2; }));
  // The token runs out only after that send has looked at it.
  ASSERT_TRUE(zavro_test::eventually([&] { return remaining_checks_.load() == 2; }));
  remaining_ = 59;
  source_->deliver("ZAVRO Logon2 subscription",
                   [](platform::EventSink& s) { dynamic_cast<le::SensLogon2&>(s).Logoff("bob", 2); });
  ASSERT_TRUE(zavro_test::eventually([&] { return result.load() != -1; }));
  listener.join();
  EXPECT_EQ(result, 0);  // the token runs out
  ASSERT_EQ(posts().size(), 3u);
  EXPECT_EQ(posts()[2]["logonEvents"][0]["event"], "ISensLogon2");
  EXPECT_THAT(source_->quit_targets(), ElementsAre(4242u));
  // The subscriptions of the run are gone again.
  EXPECT_EQ(source_->stored(), 0u);
  EXPECT_EQ(source_->removed().size(), 4u);
  EXPECT_EQ(source_->calls("end_thread"), 1);
}

TEST_F(ListenerTest, ARefusedSubscriptionRemovesTheOnesStoredBefore) {
  source_->refuse_subscription_at = 2;
  zavro_test::CapturedLog log;
  le::EventQueue queue;
  std::uint64_t thread_id = 0;
  zavro_agent::utils::WakeEvent ready;
  le::register_sinks(queue, *source_, thread_id, ready);  // returns: the pump thread ends
  EXPECT_TRUE(ready.is_set());
  EXPECT_THAT(source_->removed(), ElementsAre("ZAVRO Logon2 subscription", "ZAVRO Logon subscription"));
  EXPECT_EQ(source_->stored(), 0u);
  EXPECT_EQ(source_->calls("end_thread"), 1);
  EXPECT_THAT(log.text(), HasSubstr("subscription refused"));
}

TEST_F(ListenerTest, ARunThatFailsStillStopsItsThreadAndRemovesItsSubscriptions) {
  sessions_.fail_enumeration = true;
  std::atomic<int> result{-1};
  std::thread listener = run(result);
  ASSERT_TRUE(source_->wait_idle(4));
  source_->deliver("ZAVRO Logon subscription",
                   [](platform::EventSink& s) { dynamic_cast<le::SensLogon&>(s).Logon("alice"); });
  ASSERT_TRUE(zavro_test::eventually([&] { return result.load() != -1; }));
  listener.join();
  EXPECT_EQ(result, 2);  // the error reaches the caller
  EXPECT_EQ(source_->stored(), 0u);
  EXPECT_EQ(source_->removed().size(), 4u);
  EXPECT_TRUE(posts().empty());
}

// The outer loop of the listener process: a run that fails is followed at
// once by the next; the run that finds the token running out is followed by
// the pause, and then the loop ends.
class RunsClock : public zavro_test::RecordingClock {
 public:
  // The waits inside a run (the drain interval, the pump thread) are real,
  // scaled down; the loop's pauses are only recorded.
  bool wait_readable(int fd, zavro_agent::utils::Seconds timeout) override {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count() * 20)) > 0;
  }
  void sleep_for(zavro_agent::utils::Seconds d) override {
    RecordingClock::sleep_for(d);
    if (on_sleep) on_sleep();
  }
  std::function<void()> on_sleep;
};

TEST(LogonListenerRuns, AFailedRunIsFollowedAtOnceAndTheLastOneByThePause) {
  RunsClock clock;
  zavro_test::ScopedClock scoped(clock);
  zavro_test::FakeTerminalSessions sessions;
  three_sessions(sessions);
  sessions.failing_enumerations = {1};  // the session list of the first send
  const auto source = std::make_shared<FakeEventSource>();
  std::mutex mutex;
  std::vector<json> posts;
  const le::LogonInfoApi api{[&](const json& container) {
                               std::lock_guard lock(mutex);
                               posts.push_back(container);
                               HttpResponse response;
                               response.status_code = 200;
                               return RequestResult{true, response, std::nullopt};
                             },
                             [] { return 59LL; }};
  std::atomic<int> runs_ended_at_pause{-1};
  clock.on_sleep = [&] { runs_ended_at_pause = source->calls("end_thread"); };

  std::atomic<int> result{-1};
  std::thread loop([&] { result = le::run_listener_runs(api, source, sessions) ? 1 : 0; });
  ASSERT_TRUE(source->wait_idle(4));
  source->deliver("ZAVRO Logon subscription",
                  [](platform::EventSink& s) { dynamic_cast<le::SensLogon&>(s).Logon("alice"); });
  // The first run fails at the session list; the second subscribes anew.
  ASSERT_TRUE(zavro_test::eventually([&] { return source->subscribed().size() == 8 && source->stored() == 4; }));
  EXPECT_TRUE(clock.sleeps().empty()) << "no pause after a failed run";
  source->deliver("ZAVRO Logon subscription",
                  [](platform::EventSink& s) { dynamic_cast<le::SensLogon&>(s).Logon("bob"); });
  ASSERT_TRUE(zavro_test::eventually([&] { return result.load() != -1; }));
  loop.join();

  EXPECT_EQ(result, 0);  // the token ran out
  EXPECT_EQ(clock.sleeps(), std::vector<double>{le::PAUSE_AFTER_RUN_SECONDS});
  EXPECT_EQ(runs_ended_at_pause, 2) << "the pause follows the end of the second run";
  std::lock_guard lock(mutex);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["logonEvents"][0]["username"], "bob");
}

TEST(LogonListenerProcess, TheServerConfigIsLoggedWithoutSecrets) {
  const json masked = le::masked_server_config(
      {{"serverHost", "https://s"}, {"username", "u"}, {"password", "pw-123"}, {"token", "tok-456"}});
  EXPECT_EQ(masked["serverHost"], "https://s");
  EXPECT_EQ(masked["username"], "u");
  EXPECT_THAT(masked.dump(), ::testing::Not(HasSubstr("pw-123")));
  EXPECT_THAT(masked.dump(), ::testing::Not(HasSubstr("tok-456")));
}

}  // namespace
