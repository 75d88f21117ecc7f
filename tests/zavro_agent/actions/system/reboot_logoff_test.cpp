// The reboot and logoff_user commands against stand-ins: the shutdown command
// is recorded, never run; the Windows session facility is a recorder, or,
// through the dispatcher, the agent's own logoff over stand-in sessions.
#include <poll.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/platform_fakes.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_processor.h"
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
  zavro_test::ScopedProgramVariable system_root_{"SystemRoot", "C:\\Windows"};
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
  EXPECT_THAT(shutdown_command("SunOS"), IsEmpty());
  {
    // The system's own program under SystemRoot, wherever the system lives.
    zavro_test::ScopedProgramVariable root("SystemRoot", "D:\\WINNT");
    EXPECT_EQ(shutdown_command("Windows"),
              (std::vector<std::string>{"D:\\WINNT\\System32\\shutdown.exe", "-t", "10", "-r", "-f"}));
  }
  zavro_test::ScopedProgramVariable no_root("SystemRoot", std::nullopt);
  EXPECT_THAT(shutdown_command("Windows"), IsEmpty());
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

  utils::platform::set_system_name_for_tests("Windows");
  zavro_test::ScopedProgramVariable no_root("SystemRoot", std::nullopt);
  json no_system_root = action("reboot");
  EXPECT_FALSE(run_reboot(no_system_root, env_));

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


// reboot and logoff_user on Windows through the dispatcher, with the agent's
// own logoff over a stand-in of the terminal sessions. Only the shutdown
// command and the status posts are replaced by recorders.
class WindowsLogoffDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = action_processor::action_handlers();
    utils::platform::set_system_name_for_tests("Windows");
    sessions_->sessions = {{0, 4, "Services"}, {1, 0, "Console"}, {2, 0, "RDP-Tcp#0"}, {3, 6, "RDP-Tcp"}};
    sessions_->info[{1, "WTSUserName"}] = "alice";
    sessions_->info[{1, "WTSClientProtocolType"}] = 0;
    sessions_->info[{2, "WTSUserName"}] = "bob";
    sessions_->info[{2, "WTSClientProtocolType"}] = 2;
    auto with_recorders = [this](auto run) {
      return [this, run](Api& api, json& action, const fs::path& root, const std::string&) {
        SystemActionsEnvironment env = system_actions_for(api, root);
        env.run_command = [this](const std::vector<std::string>& argv, const json&, int) {
          shutdowns_.push_back(argv);
          return execute_engine::ExecutionResult{true, 0, std::nullopt, std::nullopt};
        };
        env.status_post = [this](const json& record) {
          std::lock_guard lock(mutex_);
          if (record.contains("stdout")) output_ += record["stdout"].get<std::string>();
          HttpResponse response;
          response.status_code = 200;
          response.body = R"({"kill": false})";
          return RequestResult{true, response, std::nullopt};
        };
        return run(action, env);
      };
    };
    action_processor::action_handlers().process_reboot = with_recorders(run_reboot);
    action_processor::action_handlers().process_logoff_user = with_recorders(run_logoff_user);
  }
  void TearDown() override {
    GenericStatusUpdate::current().shutdown();
    action_processor::action_handlers() = saved_;
    utils::platform::set_system_name_for_tests("");
  }

  // Dispatches the action and returns the result fields recorded.
  json dispatch(json a) {
    action_processor::process_action(a, root_.path(), api_, root_.path() / "work" / "9");
    json recorded = json::object();
    for (const char* key : {"ok", "returnCode", "msg", "error_code"}) recorded[key] = a.value(key, json("absent"));
    return recorded;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

  zavro_test::TempDir root_;
  Api api_{root_.path(), json{{"serverHost", "https://api.zavro.test"}, {"org_uuid", "o"}, {"agent_uuid", "a"}}};
  PauseClock clock_;
  zavro_test::ScopedClock scoped_{clock_};
  zavro_test::ScopedProgramVariable system_root_{"SystemRoot", "C:\\Windows"};
  std::shared_ptr<zavro_test::FakeTerminalSessions> sessions_ = std::make_shared<zavro_test::FakeTerminalSessions>();
  platform::ScopedFacility<platform::TerminalSessions> bound_{platform::terminal_sessions(), sessions_};
  action_processor::ActionHandlers saved_;
  std::vector<std::vector<std::string>> shutdowns_;
  std::mutex mutex_;
  std::string output_;
};

TEST_F(WindowsLogoffDispatchTest, RebootLogsEveryUserOffBeforeTheShutdownCommand) {
  const json recorded = dispatch({{"jobId", 7}, {"jobTaskId", 8}, {"jobTaskHardwareId", 9}, {"actionId", 10},
                                  {"actor", "service"}, {"command", "reboot"}, {"logoff_users", true},
                                  {"max_logoff_wait_sec", 30}, {"wait_between_logoff_sec", 10}});
  // The computer stays up here: ten shutdown commands, then the failure is recorded.
  EXPECT_EQ(recorded, (json{{"ok", false}, {"returnCode", 1}, {"msg", nullptr}, {"error_code", nullptr}}));
  EXPECT_THAT(sessions_->logged_off, ElementsAre(1, 2));
  ASSERT_EQ(shutdowns_.size(), 10u);
  EXPECT_EQ(shutdowns_[0], (std::vector<std::string>{"C:\\Windows\\System32\\shutdown.exe", "-t", "10", "-r", "-f"}));
  std::vector<double> expected{10};  // one look after the logoff finds both sessions gone
  expected.insert(expected.end(), 10, 60);
  EXPECT_EQ(clock_.sleeps(), expected);
  const std::string text = output();
  const auto logoff_at = text.find("Logging off session 1 (alice)\nLogging off session 2 (bob)\n");
  const auto done_at = text.find("All 2 session(s) logged off\n");
  const auto reboot_at = text.find("User logoff completed.\nwill now reboot.\n");
  ASSERT_NE(logoff_at, std::string::npos) << text;
  ASSERT_NE(done_at, std::string::npos) << text;
  ASSERT_NE(reboot_at, std::string::npos) << text;
  EXPECT_LT(logoff_at, done_at);
  EXPECT_LT(done_at, reboot_at);
}

TEST_F(WindowsLogoffDispatchTest, LogoffUserOfRemoteSessionsAndWithoutASessionBinding) {
  json action{{"jobId", 7}, {"jobTaskHardwareId", 9}, {"actor", "service"}, {"command", "logoff_user"},
              {"logoff", "remote"}};
  EXPECT_EQ(dispatch(action)["ok"], true);
  EXPECT_THAT(sessions_->logged_off, ElementsAre(2));
  EXPECT_THAT(output(), HasSubstr("Logging off session 2 (bob)\n"));
  EXPECT_THAT(output(), HasSubstr("User logoff completed.\n"));
  EXPECT_TRUE(shutdowns_.empty());

  // A program without the session binding logs nobody off: a failure.
  platform::ScopedFacility<platform::TerminalSessions> none(platform::terminal_sessions(), nullptr);
  EXPECT_EQ(dispatch(action), (json{{"ok", false}, {"returnCode", 1}, {"msg", nullptr}, {"error_code", nullptr}}));
  EXPECT_THAT(output(), HasSubstr("Error: user logoff failed: the terminal-session service is not available on this "
                                  "system\n"));
  EXPECT_THAT(sessions_->logged_off, ElementsAre(2));
}

TEST_F(WindowsLogoffDispatchTest, RebootWithoutASessionBindingSaysSoAndStillRestarts) {
  platform::ScopedFacility<platform::TerminalSessions> none(platform::terminal_sessions(), nullptr);
  dispatch({{"jobId", 7}, {"jobTaskHardwareId", 9}, {"actor", "service"}, {"command", "reboot"},
            {"logoff_users", true}});
  EXPECT_EQ(shutdowns_.size(), 10u);
  EXPECT_THAT(output(), HasSubstr("Error: user logoff failed: the terminal-session service is not available on this "
                                  "system\nwill now reboot.\n"));
  EXPECT_THAT(output(), Not(HasSubstr("User logoff completed.")));
}

}  // namespace
}  // namespace zavro_agent::actions::system_actions
