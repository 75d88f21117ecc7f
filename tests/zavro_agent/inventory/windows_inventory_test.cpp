// The Windows and macOS branches of the inventory records against stand-ins
// for the registry, the Task Scheduler, the service manager, the local user
// accounts and the companion modules; the Windows fullInventory command end
// to end through the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/platform_fakes.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/inventory/full_inventory.h"
#include "zavro_agent/platform/companion_modules.h"
#include "zavro_agent/utils/agent_self_test.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/scheduled_task.h"

namespace zavro_agent::inventory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zavro_test::CapturedLog;
using zavro_test::ScopedFacility;
using zavro_test::TempDir;

constexpr const char* HARDWARE =
    R"({"Win32_ComputerSystem":[{"DNSHostName":"WIN-APP-03","Domain":"corp.example"}],"Win32_BIOS":[{"SerialNumber":"X1"}]})";

// The companion modules: fixed answers, every call recorded.
class FakeWindowsInventory : public platform::WindowsInventoryModule {
 public:
  std::string hardware_text;  // the answer
  std::vector<std::string> query_files;
  std::string get_register_json(const std::filesystem::path& query_file) override {
    query_files.push_back(query_file.string());
    return hardware_text;
  }
};

class FakeWindowMonitoring : public platform::WindowMonitoringModule {
 public:
  nlohmann::ordered_json flags;
  int calls = 0;
  nlohmann::ordered_json reboot_pending() override {
    ++calls;
    return flags;
  }
};

class FakeMacOsInventory : public platform::MacOsInventoryModule {
 public:
  std::string hardware_text;
  nlohmann::ordered_json software = nlohmann::ordered_json::array();
  std::vector<std::string> calls;
  std::string get_register_json() override {
    calls.push_back("get_register_json");
    return hardware_text;
  }
  nlohmann::ordered_json get_software_inventory() override {
    calls.push_back("get_software_inventory");
    return software;
  }
};

using zavro_test::ScopedSystemName;

// A Windows computer of stand-ins: two views of installed software, the
// watchdog tasks, the agent's service, two local users.
class WindowsComputer {
 public:
  WindowsComputer() {
    hardware->hardware_text = HARDWARE;
    monitoring->flags = {{"Overall_Reboot_Required", true},
                        {"Component_Based_Servicing", false},
                        {"Auto_Update", true},
                        {"Session_Manager", false}};
    platform::ServiceConfiguration service;
    service.start_type = platform::SERVICE_AUTO_START;
    services->services[utils::agent_self_test::AGENT_WINDOWS_SERVICE_NAME] = service;
    platform::LocalUser admin;
    admin.name = "Administrator";
    admin.enabled = false;
    admin.groups = {"Administrators"};
    admin.is_admin = true;
    platform::LocalUser alice;
    alice.name = "alice";
    alice.full_name = "Alice M\xC3\xBCller";
    alice.groups = {"Users"};
    users->users = {admin, alice};
    utils::scheduled_task::create_scheduled_task("C:\\zavro\\zavro_service.exe", [] { return 0; });
  }

  std::shared_ptr<zavro_test::FakeRegistry> registry = std::make_shared<zavro_test::FakeRegistry>(
      json::parse(zavro_test::fixture_text("windows/registry_uninstall.json")));
  std::shared_ptr<zavro_test::FakeTaskScheduler> tasks = std::make_shared<zavro_test::FakeTaskScheduler>();
  std::shared_ptr<zavro_test::FakeServiceControl> services = std::make_shared<zavro_test::FakeServiceControl>();
  std::shared_ptr<zavro_test::FakeLocalUserAccounts> users = std::make_shared<zavro_test::FakeLocalUserAccounts>();
  std::shared_ptr<FakeWindowsInventory> hardware = std::make_shared<FakeWindowsInventory>();
  std::shared_ptr<FakeWindowMonitoring> monitoring = std::make_shared<FakeWindowMonitoring>();

 private:
  ScopedSystemName windows_{"Windows"};
  ScopedFacility<platform::Registry> s1_{platform::registry(), registry};
  ScopedFacility<platform::TaskSchedulerService> s2_{platform::task_scheduler_service(), tasks};
  ScopedFacility<platform::ServiceControl> s3_{platform::service_control(), services};
  ScopedFacility<platform::LocalUserAccounts> s4_{platform::local_user_accounts(), users};
  ScopedFacility<platform::WindowsInventoryModule> s5_{platform::windows_inventory(), hardware};
  ScopedFacility<platform::WindowMonitoringModule> s6_{platform::window_monitoring(), monitoring};
};

TEST(WindowsInventory, FullRecordFromEveryWindowsSource) {
  WindowsComputer pc;
  TempDir root;
  const json record = get_full_inventory_dict(json::object(), root.path());
  EXPECT_EQ(record["hardwareList"], json::parse(HARDWARE));
  EXPECT_THAT(pc.hardware->query_files, ElementsAre((root / "hardware_inventory.ini").string()));
  EXPECT_EQ(record["softwareList"].size(), 4u);
  EXPECT_EQ(record["agent_self_test"]["ok"], true);
  ASSERT_EQ(record["scheduled_tasks_list"].size(), 3u);
  EXPECT_EQ(record["scheduled_tasks_list"][0]["Name"], "Agent Watchdog");
  EXPECT_EQ(record["reboot_required"], pc.monitoring->flags);
  EXPECT_EQ(record["hyper_v_guest_parameters"]["VirtualMachineName"], "WIN-APP-03");
  EXPECT_EQ(record["wsus_parameters"]["WUServer"], "http://wsus.corp.example:8530");
  ASSERT_EQ(record["local_users"].size(), 2u);
  EXPECT_EQ(record["local_users"][0]["name"], "Administrator");
  EXPECT_EQ(record["local_users"][0]["is_admin"], true);
  EXPECT_EQ(record["local_users"][1]["full_name"], "Alice M\xC3\xBCller");
  EXPECT_EQ(record["version"], "v2");
}

TEST(WindowsInventory, TheActionsArg1NamesTheHardwareQueryFile) {
  WindowsComputer pc;
  TempDir root;
  get_full_inventory_dict(json{{"arg1", "custom_queries.ini"}}, root.path());
  get_full_inventory_dict(json{{"arg1", "C:/queries/other.ini"}}, root.path());
  get_full_inventory_dict(json{{"arg1", "/etc/absolute.ini"}}, root.path());
  get_full_inventory_dict(json{{"arg1", ""}}, root.path());
  get_full_inventory_dict(root.path());  // registration: no action
  EXPECT_THAT(pc.hardware->query_files,
              ElementsAre((root / "custom_queries.ini").string(), (root / "C:/queries/other.ini").string(),
                          "/etc/absolute.ini", (root / "hardware_inventory.ini").string(),
                          (root / "hardware_inventory.ini").string()));
}

TEST(WindowsInventory, LocalUsersFailSoftAndBrokenHardwareTextFails) {
  WindowsComputer pc;
  TempDir root;
  pc.users->unreachable = true;
  CapturedLog log;
  const json record = get_full_inventory_dict(json::object(), root.path());
  EXPECT_TRUE(record["local_users"].is_null());
  EXPECT_THAT(log.text(), HasSubstr("error Error getting local users with admin status: unable to list local users"));

  pc.hardware->hardware_text = "";
  EXPECT_ANY_THROW(get_full_inventory_dict(json::object(), root.path()));
  EXPECT_EQ(get_full_inventory_for_registration(root.path()), std::nullopt);
  // The Task Scheduler out of reach ends the build too.
  pc.hardware->hardware_text = HARDWARE;
  pc.tasks->unreachable = true;
  EXPECT_ANY_THROW(get_full_inventory_dict(json::object(), root.path()));
}

TEST(WindowsInventory, FastRecordUsesTheMonitoringQueries) {
  WindowsComputer pc;
  TempDir root;
  root.write("https_config.ini", "[DEFAULT]\ncert_store = system\n");
  const std::size_t scheduler_calls = pc.tasks->calls.size();
  const json record = get_fast_inventory_dict(root.path());
  EXPECT_THAT(pc.hardware->query_files, ElementsAre((root / "monitoring_queries.ini").string()));
  EXPECT_EQ(record["hardwareList"], json::parse(HARDWARE));
  EXPECT_EQ(record["reboot_required"]["Overall_Reboot_Required"], true);
  EXPECT_EQ(record["local_users"].size(), 2u);
  EXPECT_EQ(record["cert_store"], "system");
  EXPECT_EQ(pc.tasks->calls.size(), scheduler_calls);  // no task dump, no self test
  EXPECT_TRUE(pc.registry->opened.empty());
}

TEST(MacOsInventory, BothListsComeFromItsModule) {
  ScopedSystemName mac("Darwin");
  const auto module = std::make_shared<FakeMacOsInventory>();
  module->hardware_text = HARDWARE;
  module->software = json::array({{{"softwareName", "Safari"}}});
  ScopedFacility scope(platform::macos_inventory(), module);
  TempDir root;
  const json full = get_full_inventory_dict(root.path());
  EXPECT_EQ(full["softwareList"], module->software);
  EXPECT_EQ(full["hardwareList"], json::parse(HARDWARE));
  EXPECT_EQ(full["reboot_required"], no_reboot_required());
  EXPECT_TRUE(full["agent_self_test"].is_null());
  EXPECT_TRUE(full["local_users"].is_null());
  const json fast = get_fast_inventory_dict(root.path());
  EXPECT_EQ(fast["hardwareList"], json::parse(HARDWARE));
  EXPECT_THAT(module->calls, ElementsAre("get_register_json", "get_software_inventory", "get_register_json"));
}

TEST(WindowsInventory, FullInventoryActionThroughTheDispatcher) {
  zavro_test::TestServer server({.require_token = false});
  if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
  WindowsComputer pc;
  TempDir root;
  server.write_agent_root(root.path());
  fs::create_directories(root / "work/13");
  zavro_test::ScopedCurrentDirectory cwd(root / "work/13");
  server.script_answer("fullInventory", {{"ok", true}, {"returnCode", 0}, {"msg", "stored"}});
  json a = {{"jobId", 11},        {"jobTaskId", 12},    {"jobTaskHardwareId", 13}, {"actionId", 14},
            {"stackPosition", 0}, {"actor", "service"}, {"command", "fullInventory"}, {"arg1", "mine.ini"}};
  utils::zavro_api_service::ZavroApiService api(
      root.path(),
      json{{"serverHost", server.base_url()}, {"username", server.org_uuid()}, {"password", "pw"},
           {"agent_uuid", "agent-1"}, {"org_uuid", server.org_uuid()}},
      a);
  EXPECT_TRUE(actions::action_processor::dispatch_action(a, root.path(), api, root / "work/13"));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["msg"], "stored");
  const auto sent = server.requests_to("fullInventory");
  ASSERT_EQ(sent.size(), 1u);
  const json body = sent[0].json_body();
  EXPECT_EQ(body["hardwareList"]["Win32_ComputerSystem"][0]["DNSHostName"], "WIN-APP-03");
  EXPECT_EQ(body["agent_self_test"]["ok"], true);
  EXPECT_EQ(body["softwareList"].size(), 4u);
  EXPECT_THAT(pc.hardware->query_files, ElementsAre((root / "mine.ini").string()));
  EXPECT_TRUE(fs::exists(root / "work/13/full_inventory.json"));
}

}  // namespace
}  // namespace zavro_agent::inventory
