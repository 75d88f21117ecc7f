// The systemservice, change_cert_store, save_state and check_state commands
// through the dispatcher with this build's handlers, in this process and end
// to end in a real action child against the test management server, with a
// stand-in systemctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/action_child_run.h"
#include "support/fake_systemctl.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/actions/system_service/service_controller.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions {
namespace {

using ::testing::HasSubstr;
using zavro_test::FakeSystemctl;
using zavro_test::read_text;
using zavro_test::TempDir;
using zavro_test::TestServer;
using Api = utils::zavro_api_service::ZavroApiService;

json action(const std::string& actor, const std::string& command) {
  return {{"jobId", 21},        {"jobTaskId", 22},   {"jobTaskHardwareId", 23}, {"actionId", 24},
          {"stackPosition", 0}, {"actor", actor},    {"command", command},      {"maxRuntime", 600}};
}

json result_keys(const json& a) {
  json out = json::object();
  for (const char* key : {"ok", "returnCode", "msg", "error_code", "return_data"})
    if (a.contains(key)) out[key] = a[key];
  return out;
}

class SystemActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    server_.write_agent_root(root_.path());
    root_.write("zavro_agent_features.ini", "[features]\nenabled_features = execute_commands\n");
    fs::create_directories(work_dir());
    cwd_ = std::make_unique<zavro_test::ScopedCurrentDirectory>(work_dir());
    system_service::ServiceSystem system;
    system.systemctl = systemctl_.path();
    system.systemd_runtime_directory = systemctl_.runtime_directory();
    system_service::set_service_system(system);
    utils::platform::set_system_name_for_tests("Linux");
  }
  void TearDown() override {
    system_service::set_service_system(std::nullopt);
    utils::platform::set_system_name_for_tests("");
  }

  fs::path work_dir() const { return root_.path() / "work" / "23"; }

  bool dispatch(json& a) {
    Api api(root_.path(),
            json{{"serverHost", server_.base_url()}, {"username", server_.org_uuid()}, {"password", "pw"},
                 {"agent_uuid", "agent-1"}, {"org_uuid", server_.org_uuid()}},
            a);
    return action_processor::dispatch_action(a, root_.path(), api, work_dir());
  }

  json systemservice(const json& keys) {
    json a = action("systemservice", keys.value("command", ""));
    for (auto it = keys.begin(); it != keys.end(); ++it) a[it.key()] = it.value();
    dispatch(a);
    return result_keys(a);
  }

  TestServer server_{{.require_token = false}};
  TempDir root_;
  FakeSystemctl systemctl_;
  std::unique_ptr<zavro_test::ScopedCurrentDirectory> cwd_;
};

TEST_F(SystemActionsTest, SystemserviceRunsTheOperationLetterCaseIgnored) {
  EXPECT_EQ(systemservice({{"command", "RESTART"}, {"service_name", "cron"}}),
            (json{{"ok", true}, {"returnCode", 0}, {"msg", "Service 'cron' restarted successfully."},
                  {"error_code", nullptr},
                  {"return_data", {{"service_name", "cron"}, {"operation", "restart"}, {"success", true}}}}));
  EXPECT_EQ(systemctl_.calls(), (std::vector<std::vector<std::string>>{{"restart", "cron"}}));
}

TEST_F(SystemActionsTest, SystemserviceRefusals) {
  struct Row {
    json keys;
    const char* error;
    const char* msg;
  };
  const Row rows[] = {
      {{{"command", ""}}, "MISSING_SERVICE_NAME", "Service name (service_name) is required"},
      {{{"command", "start"}, {"service_name", ""}}, "MISSING_SERVICE_NAME", "Service name (service_name) is required"},
      {{{"command", ""}, {"service_name", "cron"}}, "MISSING_OPERATION",
       "Operation (command) is required. Must be one of: start, stop, restart, enable, disable"},
      {{{"command", "reload"}, {"service_name", "cron"}}, "INVALID_OPERATION",
       "Invalid operation 'reload'. Must be one of: start, stop, restart, enable, disable"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(systemservice(row.keys),
              (json{{"ok", false}, {"returnCode", 1}, {"msg", row.msg}, {"error_code", row.error}}))
        << row.keys.dump();
  }
  // A refused name reaches no tool; it fails like any operation the controller reports.
  const json refused = systemservice({{"command", "stop"}, {"service_name", "--root=/"}});
  EXPECT_EQ(refused["error_code"], "SERVICE_OPERATION_FAILED");
  EXPECT_EQ(refused["return_data"]["success"], false);
  EXPECT_TRUE(systemctl_.calls().empty());
}

TEST_F(SystemActionsTest, SystemserviceFailureCarriesTheToolsError) {
  systemctl_.fail_control();
  const json r = systemservice({{"command", "start"}, {"service_name", "nosuch"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["returnCode"], 1);
  EXPECT_EQ(r["error_code"], "SERVICE_OPERATION_FAILED");
  EXPECT_EQ(r["msg"], "Error starting service 'nosuch': Failed to start nosuch: Unit nosuch.service not found.\n");
  EXPECT_EQ(r["return_data"], (json{{"service_name", "nosuch"}, {"operation", "start"}, {"success", false}}));
}

TEST_F(SystemActionsTest, ChangeCertStoreTogglesOrStoresAKnownValueOnly) {
  root_.write("https_config.ini", "[DEFAULT]\nverify = True\nhttps_proxy = http://127.0.0.1:3128\n\n[UI]\nlang = en\n");
  struct Row {
    json value;  // null: the action carries no cert_store
    bool ok;
    const char* previous;
    const char* next;
  };
  const Row rows[] = {{json(), true, "certifi", "system"},  {"system", true, "system", "system"},
                      {json(), true, "system", "certifi"},  {"SYSTEM", false, "", ""},
                      {"certifi\nverify = False", false, "", ""}, {42, false, "", ""}};
  for (const Row& row : rows) {
    json a = action("service", "change_cert_store");
    if (!row.value.is_null()) a["cert_store"] = row.value;
    EXPECT_EQ(dispatch(a), row.ok);
    if (row.ok) {
      EXPECT_EQ(result_keys(a), (json{{"ok", true}, {"returnCode", 0},
                                      {"msg", std::string("Certificate store changed from '") + row.previous +
                                                  "' to '" + row.next + "'"},
                                      {"error_code", nullptr},
                                      {"return_data", {{"previous_cert_store", row.previous},
                                                       {"new_cert_store", row.next}}}}));
    } else {
      EXPECT_EQ(a["error_code"], "INVALID_CERT_STORE") << row.value.dump();
      EXPECT_EQ(a["returnCode"], 1);
      EXPECT_FALSE(a.contains("return_data"));
    }
  }
  // The other settings stay, and a refused value never reaches the file.
  EXPECT_EQ(read_text(root_ / "https_config.ini"),
            "[DEFAULT]\nverify = True\nhttps_proxy = http://127.0.0.1:3128\ncert_store = certifi\n\n[UI]\nlang = en\n\n");
}

TEST_F(SystemActionsTest, SaveThenCheckThroughTheDispatcherPostsTheComparison) {
  systemctl_.list_units("cron.service loaded active running cron\nssh.service loaded active running ssh\n");
  json save = action("service", "save_state");
  save["stateName"] = "nightly";
  EXPECT_TRUE(dispatch(save));
  EXPECT_EQ(save["ok"], true) << save.dump();
  EXPECT_EQ(save["return_data"]["services_count"], 2);
  EXPECT_TRUE(fs::exists(root_.path() / "saved_states/nightly.json"));

  systemctl_.list_units("ssh.service loaded active running ssh\nnginx.service loaded active running nginx\n");
  json check = action("service", "check_state");
  check["stateName"] = "nightly";
  EXPECT_TRUE(dispatch(check));
  EXPECT_EQ(check["ok"], true) << check.dump();
  EXPECT_EQ(check["return_data"], (json{{"has_changes", true}}));
  const auto posted = server_.requests_to("check_state");
  ASSERT_EQ(posted.size(), 1u);
  const json body = posted[0].json_body();
  EXPECT_EQ(body["summary"]["services_added"], 1);
  EXPECT_EQ(body["summary"]["services_removed"], 1);
  std::string streamed;
  for (const auto& r : server_.requests_to("action_statusupdate"))
    if (r.json_body()["stdout"].is_string()) streamed += r.json_body()["stdout"].get<std::string>();
  EXPECT_THAT(streamed, HasSubstr("Checking state 'nightly'...\n"));
  EXPECT_THAT(streamed, HasSubstr("Services added:\n  + nginx\n"));
  EXPECT_THAT(streamed, HasSubstr("Services removed:\n  - cron\n"));
}

TEST_F(SystemActionsTest, CheckOnAMalformedSnapshotFailsAndPostsNothing) {
  root_.write("saved_states/broken.json", "{\"services\": [{\"na");
  json check = action("service", "check_state");
  check["stateName"] = "broken";
  EXPECT_FALSE(dispatch(check));
  EXPECT_EQ(check["returnCode"], 1);
  EXPECT_EQ(check["error_code"], "CHECK_STATE_FAILED");
  EXPECT_EQ(check["return_data"], (json{{"has_changes", nullptr}}));
  EXPECT_TRUE(server_.requests_to("check_state").empty());
}

TEST_F(SystemActionsTest, AFailedServiceListingFailsTheCheckInsteadOfReportingEverythingGone) {
  systemctl_.list_units("cron.service loaded active running cron\n");
  json save = action("service", "save_state");
  ASSERT_TRUE(dispatch(save));
  EXPECT_EQ(save["return_data"]["state_file"], (work_dir() / "save_state.json").string());
  systemctl_.fail_listing();
  json check = action("service", "check_state");
  EXPECT_FALSE(dispatch(check));
  EXPECT_EQ(check["error_code"], "CHECK_STATE_FAILED");
  EXPECT_THAT(check["msg"].get<std::string>(),
              HasSubstr("Error checking state 'save_state': the running services could not be listed"));
  EXPECT_TRUE(server_.requests_to("check_state").empty());
}

// ---------------------------------------------------------------------------
// End to end: real action children, systemctl named by the test-only variable
// ---------------------------------------------------------------------------

class SystemActionsChildTest : public SystemActionsTest {
 protected:
  void SetUp() override {
    SystemActionsTest::SetUp();
    if (IsSkipped()) return;
    ActionChild::set_program(zavro_test::service_binary());
    ::setenv(system_service::SYSTEMCTL_OVERRIDE_VARIABLE, systemctl_.path().c_str(), 1);
    ::setenv(system_service::SYSTEMD_RUNTIME_OVERRIDE_VARIABLE, systemctl_.runtime_directory().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(system_service::SYSTEMCTL_OVERRIDE_VARIABLE);
    ::unsetenv(system_service::SYSTEMD_RUNTIME_OVERRIDE_VARIABLE);
    ActionChild::set_program("");
    SystemActionsTest::TearDown();
  }

  // Runs the action in a child; the last result the server received for it.
  json run_child(const json& a) {
    zavro_test::run_child_to_end(root_.path(), zavro_test::child_args(server_, a));
    const auto results = zavro_test::sent_results(server_, root_.path());
    return results.empty() ? json::object() : results.back();
  }
};

TEST_F(SystemActionsChildTest, SystemserviceJob) {
  json a = action("systemservice", "enable");
  a["service_name"] = "cron";
  const json result = run_child(a);
  EXPECT_EQ(result.value("ok", json()), true) << result.dump();
  EXPECT_EQ(result.value("msg", json()), "Service 'cron' enabled successfully.");
  EXPECT_EQ(systemctl_.calls(), (std::vector<std::vector<std::string>>{{"enable", "cron"}}));
}

TEST_F(SystemActionsChildTest, SaveAndCheckStateJobs) {
  systemctl_.list_units("cron.service loaded active running cron\n");
  json save = action("service", "save_state");
  save["stateName"] = "e2e";
  const json saved = run_child(save);
  EXPECT_EQ(saved.value("ok", json()), true) << saved.dump();
  EXPECT_EQ(saved["return_data"]["services_count"], 1);
  const json snapshot = json::parse(read_text(root_ / "saved_states/e2e.json"));
  EXPECT_EQ(snapshot["services"], json::array({{{"name", "cron"}, {"state", "running"}}}));
  for (const json& port : snapshot["tcp_ports"]) EXPECT_LT(port["port"].get<int>(), 49152);

  systemctl_.list_units("cron.service loaded active running cron\nexim4.service loaded active running exim\n");
  json check = action("service", "check_state");
  check["stateName"] = "e2e";
  check["includeOnlyTcpPorts"] = json::array({1});  // this machine's ports may change meanwhile
  check["includeOnlyUdpPorts"] = json::array({1});
  const json checked = run_child(check);
  EXPECT_EQ(checked.value("ok", json()), true) << checked.dump();
  EXPECT_EQ(checked["return_data"], (json{{"has_changes", true}}));
  const auto posted = server_.requests_to("check_state");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].json_body()["delta"]["services"]["added"],
            json::array({{{"name", "exim4"}, {"state", "running"}}}));
}

TEST_F(SystemActionsChildTest, WhereSystemdDoesNotRunSnapshotsHoldNoServices) {
  // A container: systemctl is there, systemd is not.
  systemctl_.stop_systemd();
  systemctl_.fail_listing();
  json save = action("service", "save_state");
  save["stateName"] = "container";
  const json saved = run_child(save);
  EXPECT_EQ(saved.value("ok", json()), true) << saved.dump();
  EXPECT_EQ(saved["return_data"]["services_count"], 0);

  json check = action("service", "check_state");
  check["stateName"] = "container";
  const json checked = run_child(check);
  EXPECT_EQ(checked.value("ok", json()), true) << checked.dump();
  ASSERT_EQ(server_.requests_to("check_state").size(), 1u);
  EXPECT_EQ(server_.requests_to("check_state")[0].json_body()["summary"]["services_removed"], 0);

  // A snapshot taken where services ran cannot be compared here.
  root_.write("saved_states/elsewhere.json", R"({"services": [{"name": "cron", "state": "running"}]})");
  check["stateName"] = "elsewhere";
  const json refused = run_child(check);
  EXPECT_EQ(refused.value("ok", json()), false) << refused.dump();
  EXPECT_EQ(refused["error_code"], "CHECK_STATE_FAILED");
  EXPECT_THAT(refused["msg"].get<std::string>(), HasSubstr("systemd does not run on this computer"));
}

}  // namespace
}  // namespace zavro_agent::actions
