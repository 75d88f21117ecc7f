// The self test against a stand-in Service Control Manager and Task Scheduler.
#include "zavro_agent/utils/agent_self_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/scheduled_task.h"

namespace zavro_agent::utils::agent_self_test {
namespace {

using ::testing::HasSubstr;
using zavro_test::CapturedLog;
using zavro_test::FakeServiceControl;
using zavro_test::FakeTaskScheduler;
using zavro_test::ScopedFacility;

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ServiceConfiguration config;
    config.binary_path = "\"C:\\Program Files\\zavro\\zavro_service.exe\"";
    config.start_type = platform::SERVICE_AUTO_START;
    config.error_control = 1;
    config.failure_actions = {{"reset_period", 86400},
                              {"reboot_msg", nullptr},
                              {"command", nullptr},
                              {"actions", json::array({{{"type", 1}, {"delay", 60000}}})}};
    config.delayed_auto_start = true;
    services_->services[AGENT_WINDOWS_SERVICE_NAME] = config;
    scheduled_task::create_scheduled_task("C:\\zavro.exe", [] { return 3; });
  }

  std::shared_ptr<FakeServiceControl> services_ = std::make_shared<FakeServiceControl>();
  std::shared_ptr<FakeTaskScheduler> tasks_ = std::make_shared<FakeTaskScheduler>();
  ScopedFacility<platform::ServiceControl> services_scope_{platform::service_control(), services_};
  ScopedFacility<platform::TaskSchedulerService> tasks_scope_{platform::task_scheduler_service(), tasks_};
  CapturedLog log_;
};

TEST_F(SelfTest, AnAutomaticServiceWithItsWatchdogPasses) {
  const json record = agent_self_test();
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"date", "ok", "scheduled_task", "service"}));
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["scheduled_task"]["ok"], true);
  const json& service = record["service"];
  EXPECT_EQ(keys_of(service),
            (std::vector<std::string>{"service_filename", "start_type_int", "service_auto_start", "error_control",
                                      "loadordergroup", "service_failure_actions", "service_delay_autostart",
                                      "serice_failur_actionflag", "ok", "scheduled_tasks"}));
  EXPECT_EQ(service["start_type_int"], 2);
  EXPECT_EQ(service["service_delay_autostart"], true);
  EXPECT_EQ(service["ok"], true);
  EXPECT_EQ(service["scheduled_tasks"], record["scheduled_task"]);
  EXPECT_EQ(services_->queried, std::vector<std::string>{"ZAVRO-Agent"});
  EXPECT_EQ(services_->open_managers, 0);  // closed again
  EXPECT_THAT(agent_self_test_json(), HasSubstr("\n        \"serice_failur_actionflag\": false,"));
}

TEST_F(SelfTest, ADemandStartServiceFails) {
  services_->services[AGENT_WINDOWS_SERVICE_NAME].start_type = platform::SERVICE_DEMAND_START;
  const json record = agent_self_test();
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["service"]["service_auto_start"], false);
  EXPECT_EQ(record["service"]["start_type_int"], 3);
  EXPECT_EQ(record["scheduled_task"]["ok"], true);
}

TEST_F(SelfTest, WithoutTheWatchdogTheServiceMayPassButTheRecordFails) {
  tasks_->folders["\\ZAVRO"].tasks.clear();
  const json record = agent_self_test();
  EXPECT_EQ(record["service"]["ok"], true);
  EXPECT_EQ(record["scheduled_task"], (json{{"ok", false}}));
  EXPECT_EQ(record["ok"], false);
}

TEST_F(SelfTest, AMissingServiceGivesOkFalseWithTheWatchdogState) {
  services_->services.clear();
  const json service = check_service();
  EXPECT_EQ(keys_of(service), (std::vector<std::string>{"ok", "scheduled_tasks"}));
  EXPECT_EQ(service["ok"], false);
  EXPECT_THAT(log_.text(), HasSubstr("error Unable to find service ZAVRO-Agent OpenService failed"));
  EXPECT_EQ(services_->open_managers, 0);

  services_->unreachable = true;
  EXPECT_THROW(agent_self_test(), std::runtime_error);
  services_->unreachable = false;
  tasks_->unreachable = true;
  EXPECT_THROW(agent_self_test(), std::runtime_error);
}

TEST_F(SelfTest, ChildProcessEntrySendsTheRecord) {
  zavro_test::TempDir root;
  std::vector<std::string> sent;
  agent_self_test_subprocess(root.path(), [&](const std::string& text) { sent.push_back(text); });
  agent_utils::shutdown_logging();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0])["ok"], true);
  const std::string log = zavro_test::read_text(root / "log/subprocess_actions-INFO.log");
  EXPECT_THAT(log, HasSubstr("- agent_self_test_subprocess"));
  EXPECT_THAT(log, HasSubstr("send json to parent process"));
}

}  // namespace
}  // namespace zavro_agent::utils::agent_self_test
