// The reboot and logoff_user commands against stand-ins: the shutdown command
// is recorded, never run; the Windows session facility is a recorder.
#include <poll.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zavro_agent/actions/system/logoff_user.h"
#include "zavro_agent/actions/system/reboot.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::system_actions {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using utils::zavro_api_service::HttpResponse;
using utils::zavro_api_service::RequestResult;

// Pauses of the handler are recorded and pass at once; the status reporter's
// own waits are real (its thread is woken when sending stops). A hook can act
// at a pause of the handler.
class PauseClock : public zavro_test::RecordingClock {
 public:
  bool wait_readable(int fd, utils::Seconds timeout) override {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count() * 1000)) > 0;
  }
  void sleep_for(utils::Seconds d) override {
    RecordingClock::sleep_for(d);
    if (on_sleep) on_sleep();
  }
  std::function<void()> on_sleep;
};

class RecordingSessions : public TerminalSessions {
 public:
  void logoff_all_users(GenericStatusUpdate& status, int max_wait, int wait_between) override {
    calls.push_back("logoff_all_users " + std::to_string(max_wait) + " " + std::to_string(wait_between));
    status.append_stdout("sessions ended\n");
  }
  void logoff_users(GenericStatusUpdate&, int max_wait, int wait_between, const std::string& mode,
                    const std::vector<json>& ids) override {
    calls.push_back("logoff_users " + std::to_string(max_wait) + " " + std::to_string(wait_between) + " " + mode +
                    " " + json(ids).dump());
  }
  std::vector<std::string> calls;
};

struct ShutdownRun {
  std::vector<std::string> argv;
  json execute_action;
  int initial_sequence_number;
};

class SystemActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.sessions = sessions_;
    env_.status_post = [this](const json& record) {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
      HttpResponse response;
      response.status_code = 200;
      response.body = json{{"kill", kill_answer_}}.dump();
      return RequestResult{true, response, std::nullopt};
    };
    env_.run_command = [this](const std::vector<std::string>& argv, const json& action, int sequence) {
      runs_.push_back({argv, action, sequence});
      return execute_engine::ExecutionResult{true, 0, std::nullopt, std::nullopt};
    };
  }
  void TearDown() override {
    GenericStatusUpdate::current().shutdown();
    GenericStatusUpdate::set_signal_sender(nullptr);
    utils::platform::set_system_name_for_tests("");
  }

  static json action(const std::string& command, json extra = json::object()) {
    json a{{"jobId", 7},         {"jobTaskId", 8},      {"jobTaskHardwareId", 9}, {"actionId", 10},
           {"stackPosition", 0}, {"command", command}, {"actor", "service"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  // Everything the status reporter posted as output, in order.
  std::string output() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const json& r : records_)
      if (r.contains("stdout")) text += r["stdout"].get<std::string>();
    return text;
  }

  PauseClock clock_;
  zavro_test::ScopedClock scoped_{clock_};
  std::shared_ptr<RecordingSessions> sessions_ = std::make_shared<RecordingSessions>();
  SystemActionsEnvironment env_;
  std::vector<ShutdownRun> runs_;
  std::mutex mutex_;
  std::vector<json> records_;
  bool kill_answer_ = false;
};

TEST(ShutdownCommand, PerSystem) {
  EXPECT_EQ(shutdown_command("Linux"), (std::vector<std::string>{"/sbin/shutdown", "-r", "now"}));
  EXPECT_EQ(shutdown_command("Darwin"), (std::vector<std::string>{"/sbin/shutdown", "-r", "now"}));
  EXPECT_EQ(shutdown_command("Windows"),
            (std::vector<std::string>{"C:\\Windows\\System32\\shutdown.exe", "-t", "10", "-r", "-f"}));
  EXPECT_THAT(shutdown_command("SunOS"), IsEmpty());
}

TEST(RebootDelay, WholeSecondsOnly) {
  struct Case {
    json arg1;
    std::optional<long long> seconds;
  };
  const std::vector<Case> cases = {
      {nullptr, 0},     {"", 0},          {30, 30},           {"30", 30},        {" 45 ", 45},
      {"+5", 5},        {-5, 0},          {"-5", 0},          {30.0, 30},        {30.5, std::nullopt},
      {"30.5", std::nullopt}, {"soon", std::nullopt}, {"30s", std::nullopt}, {true, std::nullopt},
      {json::array(), std::nullopt}, {1e30, std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reboot_delay_seconds(c.arg1), c.seconds) << c.arg1.dump();
}

TEST(RebootDelay, LogoffWaitsFallBackForZeroAbsentOrUnreadable) {
  EXPECT_EQ(positive_seconds_or(json::object(), "max_logoff_wait_sec", 900), 900);
  EXPECT_EQ(positive_seconds_or({{"max_logoff_wait_sec", 0}}, "max_logoff_wait_sec", 900), 900);
  EXPECT_EQ(positive_seconds_or({{"max_logoff_wait_sec", -3}}, "max_logoff_wait_sec", 900), 900);
  EXPECT_EQ(positive_seconds_or({{"max_logoff_wait_sec", "x"}}, "max_logoff_wait_sec", 900), 900);
  EXPECT_EQ(positive_seconds_or({{"max_logoff_wait_sec", "120"}}, "max_logoff_wait_sec", 900), 120);
}

TEST_F(SystemActionsTest, RebootThatNeverHappensTriesTenTimesWithTheDelayedPauses) {
  utils::platform::set_system_name_for_tests("Linux");
  json a = action("reboot", {{"arg1", "30"}});
  EXPECT_FALSE(run_reboot(a, env_));

  std::vector<double> expected{30, 90};
  expected.insert(expected.end(), 9, 60);
  EXPECT_EQ(clock_.sleeps(), expected);
  ASSERT_EQ(runs_.size(), 10u);
  for (const auto& run : runs_) {
    EXPECT_EQ(run.argv, (std::vector<std::string>{"/sbin/shutdown", "-r", "now"}));
    EXPECT_EQ(run.execute_action, (json{{"jobId", 7},
                                        {"jobTaskId", 8},
                                        {"jobTaskHardwareId", 9},
                                        {"actionId", 10},
                                        {"stackPosition", 0},
                                        {"command", "reboot"},
                                        {"arg1", "/sbin/shutdown -r now"},
                                        {"options", "NO_KILL"},
                                        {"maxRuntime", SHUTDOWN_COMMAND_TIME_LIMIT_SECONDS}}));
  }
  // The engine's numbers go on from the reporter's, which sent everything before the first command.
  EXPECT_GT(runs_[0].initial_sequence_number, 0);
  EXPECT_EQ(runs_[0].initial_sequence_number, GenericStatusUpdate::current().sequence_number());
  EXPECT_THAT(output(), HasSubstr("Rebooting system in 30 seconds...\n"));
  EXPECT_THAT(output(), HasSubstr("will now reboot.\n"));
  EXPECT_EQ(a.value("ok", json(nullptr)), nullptr) << "the dispatcher records the flag";
}

TEST_F(SystemActionsTest, RebootWithoutDelayAndWithLogoffPerSystem) {
  for (const char* system : {"Linux", "Windows"}) {
    utils::platform::set_system_name_for_tests(system);
    runs_.clear();
    sessions_->calls.clear();
    json a = action("reboot", {{"logoff_users", true}, {"max_logoff_wait_sec", 0}});
    EXPECT_FALSE(run_reboot(a, env_));
    ASSERT_FALSE(runs_.empty());
    EXPECT_EQ(runs_[0].argv, shutdown_command(system));
    if (std::string(system) == "Windows") {
      EXPECT_THAT(sessions_->calls, ElementsAre("logoff_all_users 900 5"));
      EXPECT_THAT(output(), HasSubstr("sessions ended\nUser logoff completed.\nwill now reboot.\n"));
    } else {
      EXPECT_THAT(sessions_->calls, IsEmpty()) << "logoff is ignored on " << system;
    }
  }
  EXPECT_EQ(clock_.sleeps().front(), 60) << "no delay: the first pause is 60 seconds";
}

TEST_F(SystemActionsTest, RebootRefusals) {
  utils::platform::set_system_name_for_tests("Linux");
  json bad_delay = action("reboot", {{"arg1", "in a minute"}});
  EXPECT_FALSE(run_reboot(bad_delay, env_));
  EXPECT_THAT(output(), HasSubstr("Error: invalid reboot delay \"in a minute\""));

  utils::platform::set_system_name_for_tests("SunOS");
  json other_system = action("reboot");
  EXPECT_FALSE(run_reboot(other_system, env_));

  EXPECT_THAT(runs_, IsEmpty());
  EXPECT_THAT(clock_.sleeps(), IsEmpty());
}

TEST_F(SystemActionsTest, KillFromTheServerDuringTheDelayCancelsTheReboot) {
  utils::platform::set_system_name_for_tests("Linux");
  GenericStatusUpdate::set_signal_sender([](int) {});
  kill_answer_ = true;
  clock_.on_sleep = [] { GenericStatusUpdate::current().send(); };
  json a = action("reboot", {{"arg1", 120}});
  EXPECT_FALSE(run_reboot(a, env_));
  EXPECT_THAT(runs_, IsEmpty());
  EXPECT_THAT(output(), HasSubstr("Reboot cancelled"));
  EXPECT_THAT(output(), Not(HasSubstr("will now reboot.")));
}

TEST_F(SystemActionsTest, LogoffPerSystemAndMode) {
  struct Case {
    std::string system;
    json keys;
    bool ok;
    std::vector<std::string> calls;
    std::string output_line;
  };
  const std::vector<Case> cases = {
      {"Linux", json::object(), false, {}, "User logoff is only supported on Windows\n"},
      {"Darwin", {{"logoff", "all"}}, false, {}, "User logoff is only supported on Windows\n"},
      {"Windows", json::object(), true, {"logoff_users 900 5 all []"}, "User logoff completed.\n"},
      {"Windows",
       {{"logoff", "remote"}, {"max_logoff_wait_sec", 60}, {"wait_between_logoff_sec", 2}},
       true,
       {"logoff_users 60 2 remote []"},
       "User logoff completed.\n"},
      {"Windows", {{"logoff", "sessionId"}, {"sessionIds", {3, 5}}}, true, {"logoff_users 900 5 sessionId [3,5]"}, ""},
      {"Windows", {{"logoff", "sessionId"}}, false, {}, "Error: sessionIds parameter is required\n"},
      {"Windows", {{"logoff", "sessionId"}, {"sessionIds", json::array()}}, false, {}, "sessionIds parameter"},
      {"Windows", {{"logoff", "everyone"}}, false, {}, "Error: Invalid logoff mode: everyone\n"},
  };
  for (const auto& c : cases) {
    utils::platform::set_system_name_for_tests(c.system);
    sessions_->calls.clear();
    {
      std::lock_guard lock(mutex_);
      records_.clear();
    }
    json a = action("logoff_user", c.keys);
    EXPECT_EQ(run_logoff_user(a, env_), c.ok) << c.system << " " << c.keys.dump();
    EXPECT_EQ(sessions_->calls, c.calls) << c.keys.dump();
    EXPECT_THAT(output(), HasSubstr("Starting user logoff with mode: "));
    EXPECT_THAT(output(), HasSubstr(c.output_line)) << c.keys.dump();
  }
}

}  // namespace
}  // namespace zavro_agent::actions::system_actions
