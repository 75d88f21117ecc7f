#include "zavro_agent/utils/last_action_result.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "support/test_server.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace zavro_agent::utils::last_action_result {
namespace {

using json = nlohmann::ordered_json;
using zavro_api_service::ZavroApiService;
using zavro_test::CapturedLog;
using zavro_test::Fault;
using zavro_test::RecordingClock;
using zavro_test::ScopedClock;
using zavro_test::TempDir;
using zavro_test::TestServer;

class LastActionResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.write_agent_root(root_.path());
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    json config = {{"serverHost", server_.base_url()}, {"org_uuid", "org-1"}, {"agent_uuid", "agent-1"}};
    api_ = std::make_unique<ZavroApiService>(root_.path(), config);
  }

  static json action() {
    return {{"jobId", 11},      {"jobTaskId", 12},         {"jobTaskHardwareId", 13}, {"actionId", 14},
            {"stackPosition", 1}, {"command", "execute"}, {"actor", "service"},      {"arg1", "ls"}};
  }

  std::vector<json> sent_bodies() const {
    std::vector<json> bodies;
    for (const auto& r : server_.requests_to("sendLastActionResult")) bodies.push_back(r.json_body());
    return bodies;
  }

  TempDir root_;
  TestServer server_{{.require_token = false}};
  std::unique_ptr<ZavroApiService> api_;
  RecordingClock clock_;
  ScopedClock scoped_{clock_};
};

TEST_F(LastActionResultTest, RecordsWithoutTheIdentityKeysAreRefused) {
  for (const char* key : {"jobId", "jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition", "command"}) {
    json record = action();
    record.erase(key);
    EXPECT_FALSE(send_last_action_result(*api_, record)) << key;
  }
  json empty = json::object();
  EXPECT_FALSE(send_last_action_result(*api_, empty));
  json not_a_record = nullptr;
  EXPECT_FALSE(send_last_action_result(*api_, not_a_record));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(LastActionResultTest, NullIdentityValuesAreSentAsNone) {
  json record = action();
  record["command"] = nullptr;
  record["actionId"] = nullptr;
  ASSERT_TRUE(send_last_action_result(*api_, record));
  const auto sent = server_.requests_to("sendLastActionResult").at(0);
  EXPECT_EQ(sent.query_param("command"), "None");
  EXPECT_EQ(sent.query_param("actionId"), "None");
  EXPECT_EQ(sent.query_param("jobTaskHardwareId"), "13");
  EXPECT_EQ(sent.agent_uuid, "agent-1");
}

TEST_F(LastActionResultTest, ARecordWithoutResultGets999AndTheUptimeComesLast) {
  json record = action();
  ASSERT_TRUE(send_last_action_result(*api_, record));
  json expected = action();
  expected["ok"] = false;
  expected["returnCode"] = 999;
  expected["msg"] = "no return code";
  EXPECT_EQ(record, expected);  // changed in place
  const json body = sent_bodies().at(0);
  std::vector<std::string> keys;
  for (auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"jobId", "jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition",
                                            "command", "actor", "arg1", "ok", "returnCode", "msg",
                                            "windowsLastRebootInMS"}));
  EXPECT_TRUE(body["windowsLastRebootInMS"].is_number_float());
  EXPECT_GT(body["windowsLastRebootInMS"].get<double>(), 0);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(LastActionResultTest, MessageAndErrorWordArguments) {
  json failed = action();
  failed["ok"] = false;
  failed["msg"] = "handler message";
  ASSERT_TRUE(send_last_action_result(*api_, failed, std::string(""), std::string("ACTION_CRASHED")));
  EXPECT_FALSE(failed.contains("returnCode"));  // ok was recorded: no defaults
  EXPECT_EQ(failed["msg"], "handler message");  // an empty msg changes nothing
  EXPECT_EQ(failed["error_code"], "ACTION_CRASHED");

  json replaced = action();
  ASSERT_TRUE(send_last_action_result(*api_, replaced, std::string("Action got too less duration -1"),
                                      std::string("ACTION_TIMEOUT")));
  EXPECT_EQ(replaced["msg"], "Action got too less duration -1");
  EXPECT_EQ(replaced["returnCode"], 999);
  EXPECT_EQ(sent_bodies().at(1)["error_code"], "ACTION_TIMEOUT");
}

TEST_F(LastActionResultTest, SucceedsOnALaterTry) {
  server_.set_fault(Fault::kStatus, 2);
  server_.set_fault_status(204);
  json record = action();
  EXPECT_TRUE(send_last_action_result(*api_, record));
  EXPECT_EQ(server_.requests_to("sendLastActionResult").size(), 3u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{60, 60}));
}

TEST_F(LastActionResultTest, GivesUpAfterTenFailuresAndTenPauses) {
  server_.set_fault(Fault::kUnpinnedKey);
  json record = action();
  EXPECT_FALSE(send_last_action_result(*api_, record));
  EXPECT_EQ(server_.requests_to("sendLastActionResult").size(), 10u);
  EXPECT_EQ(clock_.sleeps(), std::vector<double>(10, 60));
}

TEST_F(LastActionResultTest, PasswordsAndTokensNeverReachTheLog) {
  json record = action();
  record["password"] = "top-secret-1";
  record["options"] = {{"nested", {{"password", "top-secret-2"}}}, {"token", "device-token-3"}};
  record["users"] = json::array({{{"name", "u"}, {"password", "top-secret-4"}}});
  {
    CapturedLog log;
    ASSERT_TRUE(send_last_action_result(*api_, record));
    const std::string text = log.text();
    EXPECT_NE(text.find("send last action response to server"), std::string::npos);
    EXPECT_NE(text.find("\"arg1\":\"ls\""), std::string::npos);
    for (const char* secret : {"top-secret-1", "top-secret-2", "device-token-3", "top-secret-4"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(sent_bodies().at(0)["options"]["nested"]["password"], "top-secret-2");  // the server gets the record

  json quiet = action();
  quiet["disable_logging"] = true;
  quiet["arg1"] = "decrypted secret command";
  CapturedLog log;
  ASSERT_TRUE(send_last_action_result(*api_, quiet));
  EXPECT_EQ(log.text().find("decrypted secret command"), std::string::npos);
}

TEST_F(LastActionResultTest, OutputThatIsNotUtf8IsStillDelivered) {
  json record = action();
  record["ok"] = true;
  record["msg"] = std::string("out: \xff\xfe end");
  ASSERT_TRUE(send_last_action_result(*api_, record));
  EXPECT_EQ(sent_bodies().at(0)["msg"], "out: \xEF\xBF\xBD\xEF\xBF\xBD end");
}

}  // namespace
}  // namespace zavro_agent::utils::last_action_result
