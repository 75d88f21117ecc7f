// The inventory commands against the test management server: in this process
// through the dispatcher with the real API client, and end to end in a real
// action child.
#include "zavro_agent/actions/inventory_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/action_child_run.h"
#include "support/captured_log.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/inventory/hardware_list.h"
#include "zavro_agent/inventory/installed_software.h"
#include "zavro_agent/inventory/inventory_dump.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using zavro_test::CapturedLog;
using zavro_test::read_text;
using zavro_test::RecordedRequest;
using zavro_test::TempDir;
using zavro_test::TestServer;

const std::vector<std::string> FULL_KEYS = {"version",
                                            "softwareList",
                                            "hardwareList",
                                            "agent_self_test",
                                            "scheduled_tasks_list",
                                            "reboot_required",
                                            "restricted_features",
                                            "agent",
                                            "hyper_v_guest_parameters",
                                            "wsus_parameters",
                                            "timezone",
                                            "local_users",
                                            "https_config"};
const std::vector<std::string> FAST_KEYS = {"version",    "hardwareList", "reboot_required", "local_users",
                                            "cert_store", "http_proxy",   "https_proxy"};
const std::vector<std::string> SOFTWARE_ENTRY_KEYS = {
    "key",    "softwareName",      "softwareManufacturer", "softwareVersion", "installDate", "systemComponent",
    "isMinorUpgrade", "parent", "parentDisplayName", "uninstallString", "guid", "arch", "swClass"};

// The proxy settings of the agent root; the credentials must never reach a file.
constexpr const char* PROXY_PASSWORD = "Pr0xyS3cret";
const std::string HTTP_PROXY = std::string("http://proxyuser:") + PROXY_PASSWORD + "@127.0.0.1:3128";
const std::string REDACTED_HTTP_PROXY = "http://***@127.0.0.1:3128";

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

json action(const std::string& command) {
  return {{"jobId", 11},        {"jobTaskId", 12},       {"jobTaskHardwareId", 13}, {"actionId", 14},
          {"stackPosition", 0}, {"actor", "service"},    {"command", command},      {"maxRuntime", 600}};
}

// The agent root as the service leaves it, with a proxy for http:// URLs
// (the server is reached over https, so the requests do not use it).
void write_agent_root(const TestServer& server, const fs::path& root) {
  server.write_agent_root(root);
  std::string config = read_text(root / "https_config.ini");
  if (!config.empty() && config.back() != '\n') config += '\n';
  std::ofstream(root / "https_config.ini", std::ios::trunc) << config << "http_proxy = " << HTTP_PROXY << "\n";
}

// A record file as it must be: private, no proxy credentials, the record sent
// (less those credentials) in the indented text form.
void expect_record_file(const fs::path& file, const json& sent) {
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = read_text(file);
  EXPECT_EQ(text.find(PROXY_PASSWORD), std::string::npos);
  EXPECT_NE(text.find(REDACTED_HTTP_PROXY), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n    \"version\": \"v2\",\n")) << text.substr(0, 80);
  EXPECT_EQ(json::parse(text), inventory::redact_proxy_credentials(sent));
}

void expect_full_record(const json& record) {
  ASSERT_EQ(keys_of(record), FULL_KEYS) << record.dump().substr(0, 300);
  EXPECT_EQ(record["version"], "v2");
  ASSERT_TRUE(record["softwareList"].is_array());
  if (inventory::is_deb_based() || inventory::is_rpm_based()) {
    EXPECT_FALSE(record["softwareList"].empty());
  }
  for (const json& entry : record["softwareList"]) ASSERT_EQ(keys_of(entry), SOFTWARE_ENTRY_KEYS) << entry.dump();
  EXPECT_EQ(keys_of(record["hardwareList"]), keys_of(inventory::empty_hardware_list()));
  EXPECT_FALSE(record["hardwareList"]["Win32_ComputerSystem"].at(0).value("DNSHostName", "").empty());
  EXPECT_TRUE(record["agent_self_test"].is_null());
  EXPECT_TRUE(record["scheduled_tasks_list"].is_null());
  EXPECT_TRUE(record["local_users"].is_null());
  EXPECT_EQ(record["hyper_v_guest_parameters"], json::object());
  EXPECT_EQ(record["wsus_parameters"], json::object());
  // The server receives the settings as they are stored.
  EXPECT_EQ(record["https_config"]["http_proxy"], HTTP_PROXY);
}

void expect_fast_record(const json& record) {
  ASSERT_EQ(keys_of(record), FAST_KEYS) << record.dump().substr(0, 300);
  EXPECT_EQ(record["version"], "v2");
  EXPECT_EQ(keys_of(record["hardwareList"]), keys_of(inventory::empty_hardware_list()));
  EXPECT_TRUE(record["local_users"].is_null());
  EXPECT_EQ(record["http_proxy"], HTTP_PROXY);
  EXPECT_TRUE(record["https_proxy"].is_null());
}

// The result keys the handlers write, and nothing else.
json result_keys(const json& a) {
  json out = json::object();
  for (const char* key : {"ok", "returnCode", "msg", "error_code", "return_data"})
    if (a.contains(key)) out[key] = a[key];
  return out;
}

using zavro_test::ScopedSystemName;

// ---------------------------------------------------------------------------
// In this process: the dispatcher with this build's handlers and the real client
// ---------------------------------------------------------------------------

class InventoryDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    write_agent_root(server_, root_.path());
    fs::create_directories(work_dir());
    cwd_ = std::make_unique<zavro_test::ScopedCurrentDirectory>(work_dir());
  }

  fs::path work_dir() const { return root_.path() / "work" / "13"; }

  // Dispatches one action (a fresh client built with it, as in the child).
  bool dispatch(json& a) {
    Api api(root_.path(),
            json{{"serverHost", server_.base_url()}, {"username", server_.org_uuid()}, {"password", "pw"},
                 {"agent_uuid", "agent-1"}, {"org_uuid", server_.org_uuid()}},
            a);
    return action_processor::dispatch_action(a, root_.path(), api, work_dir());
  }

  std::vector<RecordedRequest> sent(const std::string& endpoint) const { return server_.requests_to(endpoint); }

  using Api = utils::zavro_api_service::ZavroApiService;
  TestServer server_{{.require_token = false}};
  TempDir root_;
  std::unique_ptr<zavro_test::ScopedCurrentDirectory> cwd_;
};

TEST_F(InventoryDispatchTest, FullInventoryIsStoredSentAndAnsweredWithTheServersReturnCode) {
  server_.script_answer("fullInventory", {{"ok", true}, {"returnCode", 42}, {"msg", "stored"}});
  json a = action("fullInventory");
  EXPECT_TRUE(dispatch(a));
  EXPECT_EQ(result_keys(a), (json{{"ok", true}, {"returnCode", 42}, {"msg", "stored"}}));

  const auto requests = sent("fullInventory");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].query_param("jobId"), "11");
  EXPECT_EQ(requests[0].query_param("jobTaskHardwareId"), "13");
  const json record = requests[0].json_body();
  expect_full_record(record);
  expect_record_file(work_dir() / "full_inventory.json", record);
  EXPECT_TRUE(sent("fastInventory").empty());
}

TEST_F(InventoryDispatchTest, FastInventoryIsStoredSentAndAnsweredWithTheServersReturnCode) {
  server_.script_answer("fastInventory", {{"ok", true}, {"returnCode", 5}});
  json a = action("fastInventory");
  EXPECT_TRUE(dispatch(a));
  EXPECT_EQ(result_keys(a), (json{{"ok", true}, {"returnCode", 5}, {"msg", nullptr}}));

  const auto requests = sent("fastInventory");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].query_param("actionId"), "14");
  const json record = requests[0].json_body();
  expect_fast_record(record);
  expect_record_file(work_dir() / "fast_inventory.json", record);
}

// A value without JSON text (here a directory name that is not UTF-8) is sent
// and stored as its printable text.
TEST_F(InventoryDispatchTest, ARepairedRecordIsWhatIsSentAndStored) {
  root_.write("zavro_agent_features.ini", "[features]\nall = true\n[restricted_execute]\ndir1 = /opt/caf\xE9\n");
  json a = action("fullInventory");
  EXPECT_TRUE(dispatch(a));
  const auto requests = sent("fullInventory");
  ASSERT_EQ(requests.size(), 1u);
  const json record = requests[0].json_body();
  EXPECT_EQ(record["restricted_features"]["secure_execute_directories"], json::array({"/opt/caf\\xe9"}));
  expect_record_file(work_dir() / "full_inventory.json", record);
}

// The server's verdict becomes the result; fullInventory's dispatch follows
// ok, fastInventory's is always true.
TEST_F(InventoryDispatchTest, TheServersAnswerDecidesTheResult) {
  const struct {
    json answer;
    json recorded;
  } cases[] = {
      {{{"ok", true}}, {{"ok", true}, {"returnCode", 0}, {"msg", nullptr}}},
      {{{"ok", false}, {"returnCode", 7}, {"msg", "nope"}}, {{"ok", false}, {"returnCode", 7}, {"msg", "nope"}}},
      {{{"ok", nullptr}, {"returnCode", nullptr}, {"msg", nullptr}},
       {{"ok", nullptr}, {"returnCode", nullptr}, {"msg", nullptr}}},
  };
  for (const auto& c : cases) {
    for (const char* command : {"fullInventory", "fastInventory"}) {
      server_.script_answer(command, c.answer);
      json a = action(command);
      const bool dispatched = dispatch(a);
      const bool ok = c.recorded["ok"] == true;
      EXPECT_EQ(dispatched, std::string(command) == "fastInventory" || ok) << command << c.answer.dump();
      EXPECT_EQ(result_keys(a), c.recorded) << command << c.answer.dump();
    }
  }
}

TEST_F(InventoryDispatchTest, AFailedSendGives997WithTheErrorAfterTheFileIsWritten) {
  for (const char* command : {"fullInventory", "fastInventory"}) {
    server_.set_fault_status(500);
    server_.set_fault(zavro_test::Fault::kStatus, 1);
    json a = action(command);
    const bool dispatched = dispatch(a);
    EXPECT_EQ(dispatched, std::string(command) == "fastInventory") << command;
    EXPECT_EQ(a["ok"], false) << command;
    EXPECT_EQ(a["returnCode"], 997) << command;
    ASSERT_TRUE(a["msg"].is_string()) << a.dump();
    EXPECT_FALSE(a["msg"].get<std::string>().empty());
    EXPECT_FALSE(a.contains("error_code"));
  }
  EXPECT_TRUE(fs::exists(work_dir() / "full_inventory.json"));
  EXPECT_TRUE(fs::exists(work_dir() / "fast_inventory.json"));

  // An answer without a valid signature is a failed send too.
  server_.set_fault(zavro_test::Fault::kBadSignature, 1);
  json a = action("fullInventory");
  EXPECT_FALSE(dispatch(a));
  EXPECT_EQ(a["returnCode"], 997);
}

TEST_F(InventoryDispatchTest, AnAnswerThatIsNoJsonObjectIsAClearFailure) {
  for (const std::string body : {"[1, 2]", "not json", "\"ok\""}) {
    for (const char* command : {"fullInventory", "fastInventory"}) {
      server_.queue_response({.status = 200, .body = body});
      json a = action(command);
      CapturedLog log;
      const bool dispatched = dispatch(a);
      EXPECT_EQ(dispatched, std::string(command) == "fastInventory") << command << body;
      EXPECT_EQ(a["ok"], false);
      EXPECT_EQ(a["returnCode"], 997);
      EXPECT_THAT(a["msg"].get<std::string>(), HasSubstr("invalid answer from server")) << body;
      EXPECT_THAT(log.text(), HasSubstr("invalid answer from server"));
    }
  }
}

TEST_F(InventoryDispatchTest, ARecordThatCannotBeBuiltIsReportedAndNotSent) {
  ScopedSystemName system("FreeBSD");
  for (const char* command : {"fullInventory", "fastInventory"}) {
    json a = action(command);
    CapturedLog log;
    const bool dispatched = dispatch(a);
    EXPECT_EQ(dispatched, std::string(command) == "fastInventory") << command;
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["returnCode"], 1);
    EXPECT_THAT(a["msg"].get<std::string>(), HasSubstr(std::string(command) + " failed: "));
    EXPECT_THAT(log.text(), HasSubstr("not implemented yet"));
    EXPECT_TRUE(sent(command).empty()) << command;
  }
  EXPECT_FALSE(fs::exists(work_dir() / "full_inventory.json"));
}

// In a multiple_actions action a fastInventory that the server refused does
// not fail the whole, a refused fullInventory does.
TEST_F(InventoryDispatchTest, InsideMultipleActions) {
  auto list_of = [](std::vector<json> entries) {
    json a = action("run");
    a["actor"] = "multiple_actions";
    a["actions"] = std::move(entries);
    return a;
  };
  json entry_full = {{"actor", "service"}, {"command", "fullInventory"}};
  json entry_fast = {{"actor", "service"}, {"command", "fastInventory"}};

  server_.script_answer("fastInventory", {{"ok", false}, {"returnCode", 3}});
  json fast_refused = list_of({entry_fast, entry_full});
  EXPECT_TRUE(dispatch(fast_refused));
  EXPECT_EQ(fast_refused["ok"], true);
  EXPECT_EQ(fast_refused["actions"][0]["returnCode"], 3);
  EXPECT_EQ(fast_refused["actions"][1]["ok"], true);

  server_.script_answer("fullInventory", {{"ok", false}, {"returnCode", 4}});
  json full_refused = list_of({entry_fast, entry_full});
  EXPECT_FALSE(dispatch(full_refused));
  EXPECT_EQ(full_refused["ok"], false);
  EXPECT_EQ(full_refused["returnCode"], 1);
  EXPECT_EQ(full_refused["actions"][1]["returnCode"], 4);
}

// ---------------------------------------------------------------------------
// End to end: a real action child, as the job thread starts it
// ---------------------------------------------------------------------------

class InventoryChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    write_agent_root(server_, root_.path());
    ActionChild::set_program(zavro_test::service_binary());
  }
  void TearDown() override { ActionChild::set_program(""); }

  // Runs the action in a child; the last result the server received.
  json run_child(const json& a) {
    zavro_test::run_child_to_end(root_.path(), zavro_test::child_args(server_, a));
    const auto results = zavro_test::sent_results(server_, root_.path());
    if (results.size() != 1u) {
      if (!results.empty()) ADD_FAILURE() << results.size() << " results";
      return json::object();
    }
    return results[0];
  }

  fs::path work_dir() const { return root_.path() / "work" / "13"; }

  TestServer server_{{.require_token = false}};
  TempDir root_;
};

TEST_F(InventoryChildTest, FullInventoryJob) {
  server_.script_answer("fullInventory", {{"ok", true}, {"returnCode", 201}, {"msg", "inventory stored"}});
  const json result = run_child(action("fullInventory"));
  EXPECT_EQ(result.value("ok", json()), true) << result.dump();
  EXPECT_EQ(result.value("returnCode", json()), 201);
  EXPECT_EQ(result.value("msg", json()), "inventory stored");
  EXPECT_EQ(result.value("command", json()), "fullInventory");

  const auto requests = server_.requests_to("fullInventory");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  const json record = requests[0].json_body();
  expect_full_record(record);
  expect_record_file(work_dir() / "full_inventory.json", record);
  // No log line of the child holds the proxy's password.
  for (const char* log : {"log/subprocess_actions-INFO.log", "log/subprocess_actions-DEBUG.log"})
    EXPECT_EQ(read_text(root_ / log).find(PROXY_PASSWORD), std::string::npos) << log;
}

TEST_F(InventoryChildTest, FastInventoryJobWhoseSendFailed) {
  server_.script_answer("fastInventory", {{"ok", false}, {"returnCode", 12}, {"msg", "not now"}});
  const json result = run_child(action("fastInventory"));
  EXPECT_EQ(result.value("ok", json()), false) << result.dump();
  EXPECT_EQ(result.value("returnCode", json()), 12);
  EXPECT_EQ(result.value("msg", json()), "not now");

  const auto requests = server_.requests_to("fastInventory");
  ASSERT_EQ(requests.size(), 1u);
  const json record = requests[0].json_body();
  expect_fast_record(record);
  expect_record_file(work_dir() / "fast_inventory.json", record);
}

}  // namespace
}  // namespace zavro_agent::actions
