// readbitlocker: the tool's output read into protector records, one record
// per drive, and the whole Windows branch through the dispatcher against a
// stand-in tool and the test management server.
#include "zavro_agent/actions/bitlocker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/platform_fakes.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/platform/bitlocker_tool.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::bitlocker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zavro_test::CapturedLog;
using zavro_test::exited_run;
using zavro_test::fixture_text;
using zavro_test::TempDir;
using zavro_test::ScopedFacility;
using zavro_test::TestServer;

constexpr const char* C_PASSWORD = "372845-120367-598301-441892-063514-287430-615208-094471";
constexpr const char* D_PASSWORD = "519062-730481-206835-668217-401329-152746-389560-027714";

// The drives and the tool's answers in memory.
class FakeBitlockerTool : public platform::BitlockerTool {
 public:
  std::set<char> drives;                                                 // existing drive letters
  std::map<char, zavro_agent::utils::process_runner::CapturedRun> runs;  // answer per drive; missing: throws
  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::milliseconds> timeouts;

  bool drive_exists(char letter) override { return drives.count(letter) != 0; }
  zavro_agent::utils::process_runner::CapturedRun run(const std::vector<std::string>& arguments,
                                                      std::chrono::milliseconds timeout) override {
    calls.push_back(arguments);
    timeouts.push_back(timeout);
    const char letter = arguments.empty() || arguments.back().empty() ? '?' : arguments.back()[0];
    const auto it = runs.find(letter);
    if (it == runs.end()) throw std::runtime_error(std::string("access denied to drive ") + letter);
    return it->second;
  }
};

using zavro_test::ScopedSystemName;

// ---------------------------------------------------------------- parsing

TEST(ParseBitlockerOutput, ThePasswordBelongsToTheProtectorWhoseIdPrecedesIt) {
  // The usual layout: the numerical password's heading holds the keyword and
  // comes before its own ID line.
  const json protectors = parse_bitlocker_output(fixture_text("windows/manage_bde_protectors_c.txt"));
  EXPECT_EQ(protectors, json::parse(std::string(R"([{"id":"{1F0C6B0E-3A55-4E4C-9B1D-6C2E0A7D9E11}"},
      {"id":"{6A2B7F39-0D4E-4C8B-A5E1-2F9C3D4B5A60}","recovery_password":")") + C_PASSWORD + "\"}]"));

  const json d = parse_bitlocker_output(fixture_text("windows/manage_bde_protectors_d.txt"));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (json{{"id", "{C3D4E5F6-1122-4334-8556-778899AABBCC}"}, {"recovery_password", D_PASSWORD}}));
  EXPECT_EQ(d[1], (json{{"id", "{0E9D8C7B-6A59-4837-A261-5F4E3D2C1B0A}"}}));
}

TEST(ParseBitlockerOutput, LayoutsAndFallbacks) {
  const std::string pw = C_PASSWORD;
  const std::string other = D_PASSWORD;
  const struct {
    const char* name;
    std::string output;
    json expected;
  } cases[] = {
      {"empty", "", json::array()},
      {"keyword then password", "Password:\n  " + pw + "\n", json::array({{{"recovery_password", pw}}})},
      {"password alone", "Volume C:\n   " + pw + "\n", json::array({{{"id", "unknown"}, {"recovery_password", pw}}})},
      {"type line", "ID: {A}\nType: Recovery\nRecovery Password:\n" + pw + "\n",
       json::array({{{"id", "{A}"}, {"type", "Recovery"}, {"recovery_password", pw}}})},
      // Only the lines below a keyword line are searched.
      {"password on the keyword line", "ID: {A}\nRecovery Password: " + pw + "\n",
       json::array({{{"id", "{A}"}}, {{"id", "unknown"}, {"recovery_password", pw}}})},
      {"german", "Numerisches Kennwort:\n  ID: {B}\n  Kennwort:\n    " + pw + "\n",
       json::array({{{"id", "{B}"}, {"recovery_password", pw}}})},
      {"french", "Mot de passe numerique :\n  ID: {F}\n    " + pw + "\n",
       json::array({{{"id", "{F}"}, {"recovery_password", pw}}})},
      {"output ends during the search", "ID: {A}\nPassword:\n  (none)\n", json::array({{{"id", "{A}"}}})},
      // A password outside the rules is added once, after the records found.
      {"first record without password", "ID: {A}\nsomething " + other + "\n",
       json::array({{{"id", "{A}"}}, {{"id", "unknown"}, {"recovery_password", other}}})},
      {"two passwords in order", "ID: {A}\nPassword:\n" + pw + "\nID: {B}\nPassword:\n" + other + "\n",
       json::array({{{"id", "{A}"}, {"recovery_password", pw}}, {{"id", "{B}"}, {"recovery_password", other}}})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bitlocker_output(c.output), c.expected) << c.name;
}

TEST(ParseBitlockerOutput, AShortOrLongerDigitRunIsNoPassword) {
  EXPECT_EQ(parse_bitlocker_output("Password:\n123456-123456\n"), json::array());
  EXPECT_EQ(mask_recovery_passwords(std::string("pw ") + C_PASSWORD + " end"),
            "pw ******-******-******-******-******-******-******-****** end");
}

TEST(ParseBitlockerOutput, AMegabyteLineIsReadWhole) {
  // Almost passwords (seven groups, then a letter) over a megabyte, then one
  // password at the very end: each line is scanned once, nothing recurses.
  std::string near_misses;
  while (near_misses.size() < (1u << 20)) near_misses += "123456-234567-345678-456789-567890-678901-789012-x ";
  const std::string long_line = near_misses + C_PASSWORD;
  EXPECT_EQ(parse_bitlocker_output("ID: {A}\nPassword:\n" + long_line + "\n"),
            json::array({{{"id", "{A}"}, {"recovery_password", C_PASSWORD}}}));
  EXPECT_EQ(parse_bitlocker_output(std::string(1u << 20, 'a') + "\n" + long_line),
            json::array({{{"id", "unknown"}, {"recovery_password", C_PASSWORD}}}));
  const std::string masked = mask_recovery_passwords(long_line);
  EXPECT_EQ(masked.size(), long_line.size());
  EXPECT_TRUE(masked.ends_with("x ******-******-******-******-******-******-******-******"));
  // A digit run longer than a group still holds a password at its end, as before.
  EXPECT_EQ(mask_recovery_passwords(std::string("9") + C_PASSWORD + "0"),
            "9******-******-******-******-******-******-******-******0");
}

// ---------------------------------------------------------------- one drive

TEST(BitlockerProtectors, EachOutcomeOfTheTool) {
  ScopedSystemName windows("Windows");
  const auto tool = std::make_shared<FakeBitlockerTool>();
  ScopedFacility scope(platform::bitlocker_tool(), tool);
  tool->runs['C'] = exited_run(0, fixture_text("windows/manage_bde_protectors_c.txt"));
  tool->runs['E'] = exited_run(-1, fixture_text("windows/manage_bde_no_protectors.txt"));
  tool->runs['F'] = exited_run(1, "", "ERROR: access denied\n");
  tool->runs['G'] = zavro_agent::utils::process_runner::CapturedRun{true, -9, true, "partial", ""};
  tool->runs['H'] = exited_run(0, "caf\xE9 ID: x\n");

  const json c = get_bitlocker_protectors('C');
  EXPECT_EQ(c["drive"], "C:");
  EXPECT_EQ(c["status"], "success");
  EXPECT_EQ(c["protectors"].size(), 2u);
  EXPECT_TRUE(c["error"].is_null());
  EXPECT_EQ(c["stdout"], fixture_text("windows/manage_bde_protectors_c.txt"));
  EXPECT_EQ(c["stderr"], "");
  EXPECT_EQ(tool->calls.back(), (std::vector<std::string>{"-protectors", "-get", "C:"}));
  EXPECT_EQ(tool->timeouts.back(), std::chrono::seconds(30));

  const json e = get_bitlocker_protectors('E');  // no BitLocker: message on standard output only
  EXPECT_EQ(e["status"], "error");
  EXPECT_EQ(e["protectors"], json::array());
  EXPECT_THAT(e["error"].get<std::string>(), HasSubstr("No key protectors found"));

  EXPECT_EQ(get_bitlocker_protectors('F')["error"], "ERROR: access denied\n");

  const json g = get_bitlocker_protectors('G');
  EXPECT_EQ(g["status"], "timeout");
  EXPECT_EQ(g["error"], "Command timed out");
  EXPECT_TRUE(g["stdout"].is_null());

  const json x = get_bitlocker_protectors('X');  // the tool's run itself fails
  EXPECT_EQ(x["status"], "exception");
  EXPECT_EQ(x["error"], "access denied to drive X");

  EXPECT_EQ(get_bitlocker_protectors('H')["stdout"], "caf\xEF\xBF\xBD ID: x\n");  // replaced, valid UTF-8
}

TEST(BitlockerProtectors, OutsideWindowsNothingRuns) {
  const auto tool = std::make_shared<FakeBitlockerTool>();
  tool->drives = {'C'};
  ScopedFacility scope(platform::bitlocker_tool(), tool);
  EXPECT_TRUE(get_all_drives().empty());
  const json c = get_bitlocker_protectors('C');
  EXPECT_EQ(c["status"], "unknown");
  EXPECT_EQ(c["error"], "BitLocker is only available on Windows");
  EXPECT_TRUE(tool->calls.empty());
}

// ---------------------------------------------------------------- the action

class ReadBitlockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    server_.write_agent_root(root_.path());
  }

  json action() const {
    return {{"jobId", 21},        {"jobTaskId", 22},    {"jobTaskHardwareId", 23}, {"actionId", 24},
            {"stackPosition", 0}, {"actor", "service"}, {"command", "readbitlocker"}};
  }

  bool dispatch(json& a) {
    Api api(root_.path(),
            json{{"serverHost", server_.base_url()}, {"username", server_.org_uuid()}, {"password", "pw"},
                 {"agent_uuid", "agent-1"}, {"org_uuid", server_.org_uuid()}},
            a);
    return action_processor::dispatch_action(a, root_.path(), api, root_.path());
  }

  using Api = utils::zavro_api_service::ZavroApiService;
  TestServer server_{{.require_token = false}};
  TempDir root_;
  std::shared_ptr<FakeBitlockerTool> tool_ = std::make_shared<FakeBitlockerTool>();
  ScopedFacility<platform::BitlockerTool> scope_{platform::bitlocker_tool(), tool_};
};

TEST_F(ReadBitlockerTest, TwoVolumesAreSentAndNoPasswordReachesTheLog) {
  ScopedSystemName windows("Windows");
  tool_->drives = {'C', 'D', 'Z'};
  tool_->runs['C'] = exited_run(0, fixture_text("windows/manage_bde_protectors_c.txt"));
  tool_->runs['D'] = exited_run(0, fixture_text("windows/manage_bde_protectors_d.txt"));
  tool_->runs['Z'] = exited_run(-1, std::string("failed near ") + C_PASSWORD);  // a password in an error text
  CapturedLog log;
  json a = action();
  EXPECT_TRUE(dispatch(a));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["returnCode"], 0);
  EXPECT_TRUE(a["msg"].is_null());
  EXPECT_TRUE(a["error_code"].is_null());

  const auto sent = server_.requests_to("bitlockerInventory");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  const json body = sent[0].json_body();
  EXPECT_EQ(body["drives_checked"], 3);
  ASSERT_EQ(body["drives"].size(), 3u);
  EXPECT_EQ(body["drives"][0]["drive"], "C:");
  EXPECT_EQ(body["drives"][0]["protectors"][1]["recovery_password"], C_PASSWORD);
  EXPECT_EQ(body["drives"][1]["protectors"][0]["recovery_password"], D_PASSWORD);
  EXPECT_EQ(body["drives"][2]["status"], "error");

  EXPECT_THAT(log.text(), Not(HasSubstr(C_PASSWORD)));
  EXPECT_THAT(log.text(), Not(HasSubstr(D_PASSWORD)));
  EXPECT_THAT(log.text(), HasSubstr("BitLocker: 3 drives to check"));
}

TEST_F(ReadBitlockerTest, ADeliveryThatFailsIs997) {
  ScopedSystemName windows("Windows");
  tool_->drives = {'C'};
  tool_->runs['C'] = exited_run(0, fixture_text("windows/manage_bde_protectors_c.txt"));
  server_.set_fault(zavro_test::Fault::kStatus);
  server_.set_fault_status(500);
  json a = action();
  EXPECT_FALSE(dispatch(a));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["returnCode"], 997);
  EXPECT_TRUE(a["msg"].is_string());
}

TEST_F(ReadBitlockerTest, WithoutTheToolTheActionFailsAndNothingIsSent) {
  ScopedSystemName windows("Windows");
  ScopedFacility<platform::BitlockerTool> none(platform::bitlocker_tool(), nullptr);
  json a = action();
  EXPECT_FALSE(dispatch(a));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["returnCode"], 1);
  EXPECT_EQ(a["msg"], "Error processing BitLocker read: manage-bde is not available on this system");
  EXPECT_TRUE(server_.requests_to("bitlockerInventory").empty());
}

TEST_F(ReadBitlockerTest, OnLinuxNothingIsSent) {
  json a = action();
  EXPECT_FALSE(dispatch(a));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["returnCode"], 1);
  EXPECT_EQ(a["msg"], "BitLocker is only available on Windows");
  EXPECT_TRUE(server_.requests_to("bitlockerInventory").empty());
  EXPECT_TRUE(tool_->calls.empty());
}

}  // namespace
}  // namespace zavro_agent::actions::bitlocker
