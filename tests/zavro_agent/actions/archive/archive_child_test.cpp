// The archive commands end to end: the dispatcher of a real action child,
// started from the agent program, runs them in the job's work directory and
// reports to the test management server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/action_child_run.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_subprocess.h"

namespace zavro_agent::actions {
namespace {

using ::testing::Contains;
using zavro_test::read_text;
using zavro_test::TempDir;
using zavro_test::TestServer;

const char* const AGENT_UUID = "0b7e5c1a-2f44-4c1e-8d0e-6a1f3b2c9d41";

class ArchiveChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.write_agent_root(root_.path());
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    ActionChild::set_program(zavro_test::service_binary());
    token_ = server_.issue_token(server_.token_claims(AGENT_UUID));
    fs::create_directories(work());
  }
  void TearDown() override { ActionChild::set_program(""); }

  fs::path work() const { return root_.path() / "work" / "3"; }

  static json action(const std::string& command, const json& keys) {
    json a = {{"jobId", 1},         {"jobTaskId", 2},       {"jobTaskHardwareId", 3}, {"actionId", 4},
              {"stackPosition", 0}, {"actor", "service"}, {"command", command},     {"maxRuntime", 86370}};
    for (const auto& [k, v] : keys.items()) a[k] = v;
    return a;
  }

  // Runs the actions as one multiple_actions list in a child; the result it sent.
  json run_in_child(const json& actions) {
    json list = action("multiple_actions", json::object());
    list["actor"] = "multiple_actions";
    list["actions"] = actions;
    ActionChildArgs a = zavro_test::child_args(server_, list, AGENT_UUID);
    a.bearer_token = token_;
    a.other_jobs_running = json::array({{{"jobId", 1}, {"jobTaskId", 2}, {"jobTaskHardwareId", 3}}});
    zavro_test::run_child_to_end(root_.path(), a, std::chrono::seconds(60));
    const auto sent = zavro_test::sent_results(server_, root_.path());
    return sent.empty() ? json::object() : sent.back();
  }

  std::vector<std::string> reported_commands() const {
    std::vector<std::string> commands;
    for (const auto& r : server_.requests_to("action_statusupdate")) commands.push_back(r.json_body().value("command", ""));
    return commands;
  }

  static void expect_ok(const json& entry) {
    EXPECT_EQ(entry["ok"], true) << entry.dump();
    EXPECT_EQ(entry["returnCode"], 0) << entry.dump();
    EXPECT_TRUE(entry["msg"].is_null()) << entry.dump();
    EXPECT_TRUE(entry["error_code"].is_null()) << entry.dump();
    EXPECT_FALSE(entry.contains("return_data")) << entry.dump();
  }

  TempDir root_;
  TestServer server_;
  std::string token_;
};

TEST_F(ArchiveChildTest, AllFourCommandsRunThroughTheDispatcher) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "archive line " + std::to_string(i) + "\n";
  std::ofstream(work() / "input.txt", std::ios::binary) << text;

  const json result = run_in_child(json::array({
      action("gzip", {{"sourceFile", "input.txt"}}),
      action("gunzip", {{"sourceFile", "input.txt.gz"}, {"destinationFile", "copy.txt"}}),
      action("zip", {{"zipFile", "bundle.zip"}, {"sources", {"input.txt", "copy.txt"}}}),
      action("unzip", {{"sourceFile", "bundle.zip"}, {"destinationDirectory", "unpacked"}}),
  }));
  EXPECT_EQ(result["ok"], true) << result.dump();
  ASSERT_EQ(result["actions"].size(), 4u);
  for (const json& entry : result["actions"]) expect_ok(entry);
  EXPECT_EQ(read_text(work() / "copy.txt"), text);
  EXPECT_EQ(read_text(work() / "unpacked" / "input.txt"), text);
  EXPECT_EQ(read_text(work() / "unpacked" / "copy.txt"), text);
  // Status updates (a quick command may end before its first one) carry the action as job data.
  for (const std::string& command : reported_commands())
    EXPECT_THAT((std::vector<std::string>{"gzip", "gunzip", "zip", "unzip"}), Contains(command));
}

TEST_F(ArchiveChildTest, WithoutCommandExecutionTheFormsAreRestricted) {
  std::ofstream(root_.path() / "zavro_agent_features.ini") << "[features]\nenabled_features = reboot\n";
  std::ofstream(work() / "hosts") << "work copy";
  const fs::path outside = root_.path() / "elsewhere";
  fs::create_directories(outside);

  const json result = run_in_child(json::array({
      action("zip", {{"zipFile", (outside / "out.zip").string()}, {"sources", {"/etc/hosts"}}}),
      action("gzip", {{"sourceFile", "/etc/hostname"}}),
      action("unzip", {{"sourceFile", "out.zip"}, {"destinationDirectory", "x"}}),
  }));
  const json& entries = result["actions"];
  ASSERT_EQ(entries.size(), 3u) << result.dump();
  expect_ok(entries[0]);
  EXPECT_TRUE(fs::exists(work() / "out.zip"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(entries[1]["ok"], false);
  EXPECT_EQ(entries[1]["returnCode"], 1);
  EXPECT_EQ(entries[1]["msg"], "sourceFile hostname does not exist");
  EXPECT_TRUE(entries[1]["error_code"].is_null());
  // unzip needs command execution: no branch, nothing recorded.
  EXPECT_FALSE(entries[2].contains("ok")) << entries[2].dump();
  EXPECT_FALSE(fs::exists(work() / "x"));
  EXPECT_EQ(result["ok"], false);
}

}  // namespace
}  // namespace zavro_agent::actions
