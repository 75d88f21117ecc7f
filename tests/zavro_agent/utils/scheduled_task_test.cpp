// The watchdog tasks and the task dump against a stand-in Task Scheduler.
#include "zavro_agent/utils/scheduled_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"
#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::utils::scheduled_task {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using zavro_test::CapturedLog;
using zavro_test::FakeTaskScheduler;
using zavro_test::ScopedFacility;

json fixture() { return json::parse(zavro_test::fixture_text("windows/task_scheduler_without_periodic_watchdog.json")); }

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class ScheduledTaskTest : public ::testing::Test {
 protected:
  void use(std::shared_ptr<FakeTaskScheduler> scheduler) { platform::task_scheduler_service().install(scheduler); }
  std::shared_ptr<FakeTaskScheduler> scheduler_ = std::make_shared<FakeTaskScheduler>(fixture());
  ScopedFacility<platform::TaskSchedulerService> scope_{platform::task_scheduler_service(), scheduler_};
  zavro_test::RecordingClock clock_;
  zavro_test::ScopedClock scoped_clock_{clock_};
  CapturedLog log_;
};

TEST_F(ScheduledTaskTest, CreatingWithoutTheFolderMakesItAndThreeTasks) {
  const auto empty = std::make_shared<FakeTaskScheduler>();
  use(empty);
  create_scheduled_task("C:\\Program Files\\zavro\\zavro_service.exe", [] { return 37; });
  EXPECT_TRUE(log_.has("error Unable to find Folder \\ZAVRO, try to create"));
  EXPECT_THAT(empty->task_names("\\ZAVRO"),
              ElementsAre("Agent Watchdog", "Agent Watchdog on Wakeup", "Agent Watchdog on Boot"));
  EXPECT_TRUE(log_.has("info save verified for task Agent Watchdog on Boot"));
  EXPECT_TRUE(log_.has("info create scheduled task finished"));

  const auto& periodic = *empty->find("\\ZAVRO", "Agent Watchdog")->definition;
  EXPECT_EQ(periodic.description, "Periodic verify if ZAVRO Agent is running and start if not");
  EXPECT_EQ(periodic.principal_user_id, "SYSTEM");
  EXPECT_FALSE(periodic.stop_if_going_on_batteries);
  EXPECT_FALSE(periodic.disallow_start_if_on_batteries);
  ASSERT_EQ(periodic.triggers.size(), 1u);
  EXPECT_EQ(periodic.triggers[0].type, TASK_TRIGGER_DAILY);
  EXPECT_EQ(periodic.triggers[0].id, "TRIGGER_PERIODIC_CHECK");
  EXPECT_EQ(periodic.triggers[0].repetition_interval, "PT6H");
  EXPECT_EQ(periodic.triggers[0].repetition_duration, "");
  // Today 00:37 with the current seconds.
  const std::string now = time_utils::local_iso(clock_.now());
  EXPECT_EQ(periodic.triggers[0].start_boundary.substr(0, 16), now.substr(0, 11) + "00:37");
  EXPECT_EQ(periodic.triggers[0].start_boundary.substr(16), now.substr(16));

  const auto* boot = empty->find("\\ZAVRO", "Agent Watchdog on Boot");
  ASSERT_EQ(boot->definition->actions.size(), 1u);
  const auto& action = boot->definition->actions[0];
  EXPECT_EQ(action.id, "WATCHDOG_TASK_ON_BOOT_ACTION");
  EXPECT_EQ(action.path, "\"C:\\Program Files\\zavro\\zavro_service.exe\"");
  EXPECT_EQ(action.working_directory, "%ProgramFiles%\\zavro");
  EXPECT_EQ(action.arguments, "check_watchdog WATCHDOG_TASK_ON_BOOT");
  EXPECT_EQ(boot->definition->triggers[0].delay, "PT18M");
  EXPECT_EQ(boot->flags, TASK_CREATE_OR_UPDATE);
  EXPECT_EQ(boot->logon_type, TASK_LOGON_SERVICE_ACCOUNT);

  const auto& wakeup = *empty->find("\\ZAVRO", "Agent Watchdog on Wakeup")->definition;
  EXPECT_EQ(wakeup.triggers[0].type, TASK_TRIGGER_EVENT);
  EXPECT_EQ(wakeup.triggers[0].delay, "PT20M");
  EXPECT_TRUE(wakeup.triggers[0].subscription.starts_with(" <QueryList><Query Id=\"0\" Path=\"System\">"));
}

TEST_F(ScheduledTaskTest, CreatingTwiceLeavesThreeTasks) {
  create_scheduled_task("/opt/agent", [] { return 0; });
  EXPECT_THAT(scheduler_->task_names("\\ZAVRO"),
              ElementsAre("Agent Watchdog", "Agent Watchdog on Wakeup", "Agent Watchdog on Boot"));
  create_scheduled_task("/opt/agent", [] { return 60; });
  EXPECT_EQ(scheduler_->task_names("\\ZAVRO").size(), 3u);
  EXPECT_TRUE(log_.has("info found existing task Agent Watchdog"));
  EXPECT_THAT(log_.text(), Not(HasSubstr("try to create")));
}

TEST_F(ScheduledTaskTest, AFailedDeleteOrReadBackIsLoggedAndTheWorkGoesOn) {
  scheduler_->failing_lookups = {"Agent Watchdog on Boot"};
  create_scheduled_task("/opt/agent", [] { return 1; });
  EXPECT_THAT(log_.text(), HasSubstr("error Unable to delet existing task Agent Watchdog on Boot got lookup of"));
  EXPECT_THAT(log_.text(), HasSubstr("error could not find saved task Agent Watchdog on Boot, got lookup of"));
  EXPECT_EQ(scheduler_->task_names("\\ZAVRO").size(), 3u);

  scheduler_->unreachable = true;
  EXPECT_THROW(create_scheduled_task("/opt/agent"), std::runtime_error);
}

TEST_F(ScheduledTaskTest, WatchdogStateLooksAtThePeriodicTaskOnly) {
  EXPECT_EQ(verify_zavro_watchdog(), (json{{"ok", false}}));  // boot and wake-up tasks exist, the periodic one not
  EXPECT_TRUE(log_.has("debug no task with name Agent Watchdog found"));

  create_scheduled_task("/opt/agent", [] { return 5; });
  scheduler_->find("\\ZAVRO", "Agent Watchdog")->properties["Enabled"] = false;
  const json state = verify_zavro_watchdog();
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"LastRunTime", "Enabled", "LastTaskResult", "Name",
                                                      "NextRunTime", "NumberOfMissedRuns", "Path", "State", "ok"}));
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["Enabled"], "False");
  EXPECT_EQ(state["Path"], "\\ZAVRO\\Agent Watchdog");
  EXPECT_EQ(state["LastTaskResult"], "267011");
  EXPECT_EQ(state["LastRunTime"], "1999-11-30 00:00:00");

  scheduler_->failing_lookups = {"Agent Watchdog"};
  EXPECT_EQ(verify_zavro_watchdog(), (json{{"ok", false}}));
  scheduler_->folders.erase("\\ZAVRO");
  EXPECT_EQ(verify_zavro_watchdog(), (json{{"ok", false}}));
  EXPECT_TRUE(log_.has("error Unable to find Folder \\ZAVRO"));
  scheduler_->unreachable = true;
  EXPECT_THROW(verify_zavro_watchdog(), std::runtime_error);
}

TEST_F(ScheduledTaskTest, CleanupDeletesTheTasksAndTheFolder) {
  cleanup_zavro_folder();
  EXPECT_FALSE(scheduler_->folders.count("\\ZAVRO"));
  EXPECT_TRUE(log_.has("info found 2 tasks"));
  EXPECT_TRUE(log_.has("info cleanup and delete ZAVRO folder done"));
  EXPECT_THROW(cleanup_zavro_folder(), std::runtime_error);  // nothing caught
}

TEST_F(ScheduledTaskTest, DumpHasTheRootAndZavroTasksButNoneUnderMicrosoft) {
  const json tasks = dump_all_tasks();
  ASSERT_EQ(tasks.size(), 4u) << tasks.dump(1);
  EXPECT_EQ(tasks[0]["Name"], "Adobe Acrobat Update Task");
  EXPECT_EQ(tasks[1]["Name"], "OneDrive Standalone Update Task");  // hidden tasks are listed
  EXPECT_EQ(tasks[2]["Path"], "\\ZAVRO\\Agent Watchdog on Boot");
  EXPECT_EQ(tasks[3]["Path"], "\\ZAVRO\\Agent Watchdog on Wakeup");
  EXPECT_TRUE(log_.has("info skip \\Microsoft\\Windows\\Defrag\\ScheduledDefrag"));

  const json& adobe = tasks[0];
  EXPECT_EQ(keys_of(adobe), (std::vector<std::string>{"LastRunTime", "Enabled", "LastTaskResult", "Name", "NextRunTime",
                                                      "NumberOfMissedRuns", "Path", "State", "XML", "actions",
                                                      "triggers"}));
  EXPECT_EQ(adobe["LastRunTime"], "2026-12-17 09:00:01");
  EXPECT_EQ(adobe["Enabled"], true);
  EXPECT_EQ(adobe["State"], 3);
  EXPECT_EQ(adobe["actions"][0].dump(),
            R"({"Id":null,"Type":0,"Path":"C:\\Program Files (x86)\\Common Files\\Adobe\\ARM\\1.0\\AdobeARM.exe",)"
            R"("WorkingDirectory":null,"Arguments":null})");
  EXPECT_EQ(adobe["triggers"][0]["Type_STR"], "TASK_TRIGGER_LOGON");
  EXPECT_EQ(keys_of(adobe["triggers"][1]),
            (std::vector<std::string>{"Id", "Type", "Enabled", "EndBoundary", "ExecutionTimeLimit", "Repetition",
                                      "StartBoundary", "Type_STR", "RandomDelay", "DaysInterval"}));
  EXPECT_EQ(adobe["triggers"][1]["DaysInterval"], 1);

  const json& onedrive = tasks[1];
  EXPECT_EQ(onedrive["actions"][0].dump(), R"({"Id":"com","Type":5})");
  EXPECT_EQ(onedrive["triggers"][0]["Type_STR"], "TASK_TRIGGER_TIME");
  EXPECT_EQ(onedrive["triggers"][0]["Type_ERROR"], "unable to read RandomDelay");
  EXPECT_THAT(log_.text(), HasSubstr("error Unable to parse Trigger \"T1\" got unable to read RandomDelay"));
  EXPECT_EQ(tasks[2]["triggers"][0]["Delay"], "PT18M");
}

TEST_F(ScheduledTaskTest, AFailedDumpGivesAnEmptyList) {
  scheduler_->failing_folders = {"\\ZAVRO"};
  EXPECT_EQ(dump_all_tasks(), json::array());  // what came before is dropped
  EXPECT_TRUE(log_.has("error Unable to get Scheduled Tasks, got unable to list \\ZAVRO"));
  scheduler_->unreachable = true;
  EXPECT_THROW(dump_all_tasks(), std::runtime_error);
}

TEST(MakeGood, ValueConversion) {
  EXPECT_EQ(make_good(true), true);
  EXPECT_EQ(make_good(7LL), 7);
  EXPECT_EQ(make_good(std::monostate{}), nullptr);
  EXPECT_EQ(make_good(platform::TaskDate{"2026-12-17 10:11:12"}), "2026-12-17 10:11:12");
  EXPECT_EQ(make_good(std::string("PT6H")), "PT6H");
  EXPECT_EQ(make_good(1.5), "1.5");
}

}  // namespace
}  // namespace zavro_agent::utils::scheduled_task
