#include "zavro_agent/utils/generic_status_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::utils::generic_status_update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zavro_test::CapturedLog;
using zavro_test::Fault;
using zavro_test::RecordingClock;
using zavro_test::ScopedClock;
using zavro_test::TempDir;
using zavro_test::TestServer;

// A recording clock whose descriptor waits hold until the descriptor becomes
// readable or the test lets one interval pass with step(); waits() lists the
// pauses that ran out.
class SteppingClock : public RecordingClock {
 public:
  bool wait_readable(int fd, Seconds timeout) override {
    std::unique_lock lock(mutex_);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return true;
      if (steps_ > 0) {
        --steps_;
        waits_.push_back(timeout.count());
        advance(timeout);
        return false;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  void step() {
    std::lock_guard lock(mutex_);
    ++steps_;
    cv_.notify_all();
  }
  std::vector<double> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int steps_ = 0;
  std::vector<double> waits_;
};

// Records the signals the reporter sends to its own process.
class SignalRecorder {
 public:
  SignalRecorder() {
    GenericStatusUpdate::set_signal_sender([this](int signal) {
      std::lock_guard lock(mutex_);
      signals_.push_back(signal);
      cv_.notify_all();
    });
  }
  ~SignalRecorder() { GenericStatusUpdate::set_signal_sender(nullptr); }
  std::vector<int> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return signals_.size() >= count; });
    return signals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> signals_;
};

class GenericStatusUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.write_agent_root(root_.path());
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    api_ = std::make_unique<zavro_api_service::ZavroApiService>(
        root_.path(), json{{"serverHost", server_.base_url()}, {"org_uuid", "org-1"}, {"agent_uuid", "agent-1"}});
  }

  static json job(int job_id = 11) {
    return {{"jobId", job_id},    {"jobTaskId", 12},        {"jobTaskHardwareId", 13}, {"actionId", 14},
            {"stackPosition", 1}, {"command", "download2"}, {"actor", "service"}};
  }

  std::vector<json> updates() const {
    std::vector<json> bodies;
    for (const auto& r : server_.requests_to("action_statusupdate")) bodies.push_back(r.json_body());
    return bodies;
  }

  // No sender or timer thread outlives the test's server and clock.
  void TearDown() override { GenericStatusUpdate::current().shutdown(); }

  std::string hms() { return time_utils::local_iso(clock_.now()).substr(11, 8); }

  TempDir root_;
  TestServer server_{{.require_token = false}};
  std::unique_ptr<zavro_api_service::ZavroApiService> api_;
  SteppingClock clock_;
  ScopedClock scoped_{clock_};
};

TEST_F(GenericStatusUpdateTest, PeriodicUpdatesEveryTenSecondsAndOneMoreAtStopForBufferedOutput) {
  auto& reporter = GenericStatusUpdate::fresh();
  reporter.set_api_service(api_.get(), job(), false);
  reporter.update_stage("download");
  reporter.start_periodic_send();
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(10)));
  clock_.step();
  ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(10)));
  clock_.step();
  ASSERT_TRUE(server_.wait_for_requests(3, std::chrono::seconds(10)));
  reporter.append_stdout("last words");
  reporter.stop_periodic_send();

  const auto bodies = updates();
  ASSERT_EQ(bodies.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bodies[i]["sequenceNumber"], i);
  EXPECT_FALSE(bodies[2].contains("stdout"));
  EXPECT_THAT(bodies[3]["stdout"].get<std::string>(), HasSubstr("] last words"));
  EXPECT_EQ(clock_.waits(), (std::vector<double>{10, 10}));  // the third pause was cut short by the stop
  // field order, then the job data
  std::vector<std::string> keys;
  for (auto& [key, value] : bodies[0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("sequenceNumber", "current", "speed", "total", "part", "stage", "jobId", "jobTaskId",
                                "jobTaskHardwareId", "actionId", "stackPosition", "command", "actor"));
  EXPECT_EQ(bodies[0]["stage"], "download");
}

TEST_F(GenericStatusUpdateTest, StopWithoutBufferedOutputSendsNothingMore) {
  auto& reporter = GenericStatusUpdate::fresh();
  reporter.set_api_service(api_.get(), job(-1), false);
  EXPECT_EQ(reporter.periodic_send_interval().count(), 60);
  reporter.start_periodic_send();
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(10)));
  clock_.step();
  ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(10)));
  reporter.stop_periodic_send();
  EXPECT_EQ(updates().size(), 2u);
  EXPECT_EQ(clock_.waits(), (std::vector<double>{60}));
}

TEST_F(GenericStatusUpdateTest, JobDataReplacesFieldsOfTheSameName) {
  auto& reporter = GenericStatusUpdate::fresh();
  json data = job();
  data["stage"] = "from the job";
  reporter.set_api_service(api_.get(), data, false);
  reporter.update_stage("mine");
  reporter.update_progress(5, 10);
  reporter.update_speed(1.5);
  reporter.update_part("https://a.example/file");
  ASSERT_TRUE(reporter.send());
  const json body = updates().at(0);
  EXPECT_EQ(body["stage"], "from the job");
  EXPECT_EQ(body["current"], 5);
  EXPECT_EQ(body["total"], 10);
  EXPECT_EQ(body["speed"], 1.5);
  EXPECT_EQ(body["part"], "https://a.example/file");
  reporter.clear_progress();
  ASSERT_TRUE(reporter.send());
  EXPECT_TRUE(updates().at(1)["current"].is_null());
  EXPECT_TRUE(updates().at(1)["total"].is_null());
}

TEST_F(GenericStatusUpdateTest, OutputGetsTheTimeAfterTenSecondsOfSilence) {
  auto& reporter = GenericStatusUpdate::fresh();
  reporter.set_api_service(api_.get(), job(), false);
  const std::string first = hms();
  reporter.append_stdout("a\n");
  clock_.advance(std::chrono::seconds(2));
  reporter.append_stdout("b\n");
  clock_.advance(std::chrono::seconds(11));
  const std::string third = hms();
  reporter.append_stdout("c");
  ASSERT_TRUE(reporter.send());
  EXPECT_EQ(updates().at(0)["stdout"], "[" + first + "] a\nb\n[" + third + "] c");
}

TEST_F(GenericStatusUpdateTest, AFailedRequestLosesItsOutputAndTheNumberingGoesOn) {
  auto& reporter = GenericStatusUpdate::fresh();
  reporter.set_api_service(api_.get(), job(), false);
  server_.set_fault(Fault::kStatus, 1);
  server_.set_fault_status(500);
  CapturedLog log;
  reporter.append_stdout("lost");
  EXPECT_TRUE(reporter.send());
  EXPECT_TRUE(reporter.send());
  const auto bodies = updates();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["sequenceNumber"], 1);
  EXPECT_FALSE(bodies[1].contains("stdout"));
  EXPECT_THAT(log.text(), HasSubstr("error got 500 from server"));
}

TEST_F(GenericStatusUpdateTest, WithoutAClientNothingIsSentAndTheOutputIsLost) {
  auto& reporter = GenericStatusUpdate::fresh();
  CapturedLog log;
  reporter.append_stdout("lost");
  EXPECT_FALSE(reporter.send());
  EXPECT_THAT(log.text(), HasSubstr("warning send_action_statusupdate: no api service"));
  reporter.set_api_service(api_.get(), job(), false);
  EXPECT_TRUE(reporter.send());
  EXPECT_EQ(updates().at(0)["sequenceNumber"], 1);
  EXPECT_FALSE(updates().at(0).contains("stdout"));
}

TEST_F(GenericStatusUpdateTest, AnAnswerThatIsNotAnObjectIsLogged) {
  auto& reporter = GenericStatusUpdate::fresh();
  reporter.set_api_service(api_.get(), job(), false);
  server_.script_status_replies({json::array({1, 2})});
  CapturedLog log;
  EXPECT_TRUE(reporter.send());
  EXPECT_THAT(log.text(), HasSubstr("error unable to send status update"));
  EXPECT_FALSE(reporter.got_kill_from_server());
}

TEST_F(GenericStatusUpdateTest, KillFlagRaisesTheEventAndEndsTheProcessThirtySecondsLater) {
  SignalRecorder signals;
  auto& reporter = GenericStatusUpdate::fresh();
  reporter.set_api_service(api_.get(), job(), false);
  server_.script_status_replies({{{"kill", true}}, {{"kill", 1}}});
  CapturedLog log;
  ASSERT_TRUE(reporter.send());
  EXPECT_TRUE(reporter.got_kill_from_server());
  ASSERT_TRUE(reporter.send());  // a second flag arms no second timer
  clock_.step();                 // the timer's 30 seconds pass
  EXPECT_THAT(signals.wait_for(2), ElementsAre(SIGTERM, SIGKILL));
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("warning KILL Flag from Server"));
  EXPECT_EQ(text.find("Killme timer thread started"), text.rfind("Killme timer thread started"));
  EXPECT_THAT(clock_.waits(), ElementsAre(30));
  EXPECT_THAT(clock_.sleeps(), ElementsAre(1));
}

TEST_F(GenericStatusUpdateTest, KillFlagIsIgnoredWithNoKill) {
  SignalRecorder signals;
  auto& reporter = GenericStatusUpdate::fresh();
  reporter.set_api_service(api_.get(), job(), true);
  server_.script_status_replies({{{"kill", true}}});
  ASSERT_TRUE(reporter.send());
  EXPECT_FALSE(reporter.got_kill_from_server());
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(GenericStatusUpdateTest, EveryCallReturnsTheSameReporterReset) {
  SignalRecorder signals;
  auto& first = GenericStatusUpdate::fresh();
  first.set_api_service(api_.get(), job(-1), false);
  first.append_stdout("old");
  ASSERT_TRUE(first.send());
  first.process_kill();
  clock_.step();
  signals.wait_for(2);  // the timer is not stopped by the reset; let it end here
  auto& second = GenericStatusUpdate::fresh();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.sequence_number(), 0);
  EXPECT_FALSE(second.got_kill_from_server());
  EXPECT_EQ(second.periodic_send_interval().count(), 10);
  EXPECT_FALSE(second.send());  // no client any more
}

}  // namespace
}  // namespace zavro_agent::utils::generic_status_update
