// The real agent program against the test management server on loopback:
// login, a job, the action child, live output and the result.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "support/test_server.h"
#include "support/test_support.h"

using namespace zavro_test;
using json = nlohmann::ordered_json;

namespace {

class AgentJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    server.write_agent_root(root.path());
  }
  void start_agent() { agent = std::make_unique<BackgroundProgram>(std::vector<std::string>{service_binary()}, root.path(), root / "agent.out"); }

  // Waits (really) for the result of a job; the body of its last result.
  std::optional<json> wait_for_result(const json& job, std::chrono::seconds timeout = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : server.requests_to("sendLastActionResult")) {
        json body = r.json_body();
        if (body.value("jobId", json()) == job["jobId"]) return body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  std::string streamed_output(const json& job) {
    std::string out;
    for (const auto& r : server.requests_to("action_statusupdate")) {
      json body = r.json_body();
      if (body.value("jobId", json()) == job["jobId"] && body["stdout"].is_string()) out += body["stdout"].get<std::string>();
    }
    return out;
  }

  std::string agent_logs() { return read_text(root / "agent.out") + read_text(root / "log/core_service-INFO.log") + read_text(root / "log/subprocess_actions-INFO.log"); }

  TestServer server;
  TempDir root;
  std::unique_ptr<BackgroundProgram> agent;
};

bool process_with_cmdline_running(const std::string& needle) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline = read_text(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST_F(AgentJobTest, ExecuteJobStreamsItsOutputAndSendsItsExitStatus) {
  const json job = server.add_job({{{"actor", "service"}, {"command", "execute"},
                                    {"arg1", "/bin/sh -c \"echo hello from the job; exit 3\""}, {"maxRuntime", 300}}});
  start_agent();
  const auto result = wait_for_result(job);
  ASSERT_TRUE(result) << agent_logs();
  EXPECT_EQ((*result)["returnCode"], 3) << result->dump();
  EXPECT_EQ((*result)["ok"], true);
  EXPECT_TRUE((*result)["windowsLastRebootInMS"].is_number());
  EXPECT_EQ(streamed_output(job), "hello from the job\n");

  // The agent registered and logged in with signatures the server accepted.
  for (const auto& r : server.requests()) {
    if (r.agent_signature_ok) {
      EXPECT_TRUE(*r.agent_signature_ok) << r.endpoint;
    }
  }
  EXPECT_FALSE(server.requests_to("register").empty());
  EXPECT_EQ(agent->terminate(), 128 + SIGTERM);
}

TEST_F(AgentJobTest, KillAnswerEndsTheProgramTree) {
  server.script_status_replies({{{"kill", true}}});
  const json job = server.add_job({{{"actor", "service"}, {"command", "execute"},
                                    {"arg1", "/bin/sh -c \"sleep 417 & sleep 417; wait\""}, {"maxRuntime", 600}}});
  start_agent();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!process_with_cmdline_running("sleep 417") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(process_with_cmdline_running("sleep 417")) << agent_logs();
  // The first status update is answered with kill: the whole tree goes.
  while (process_with_cmdline_running("sleep 417") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(process_with_cmdline_running("sleep 417")) << agent_logs();
  agent->terminate();
}

TEST_F(AgentJobTest, ExecuteScriptJob) {
  const json job = server.add_job({{{"actor", "service"}, {"command", "execute_script"}, {"script_type", "bash"},
                                    {"script_content", "echo script says $((6 * 7))"}, {"maxRuntime", 300}}});
  start_agent();
  const auto result = wait_for_result(job);
  ASSERT_TRUE(result) << agent_logs();
  EXPECT_EQ((*result)["returnCode"], 0) << result->dump();
  EXPECT_EQ(streamed_output(job), "script says 42\n");
  agent->terminate();
}

// The inventory command in the real program: the server's return code is the
// result, and neither the registration copy nor the job's record file holds
// the proxy's password.
TEST_F(AgentJobTest, FullInventoryJobPassesOnTheServersReturnCode) {
  const std::string password = "Pr0xyS3cret";
  {
    std::ofstream config(root / "https_config.ini", std::ios::app);
    config << "http_proxy = http://proxyuser:" << password << "@127.0.0.1:3128\n";
  }
  server.script_answer("fullInventory", {{"ok", true}, {"returnCode", 17}, {"msg", "inventory stored"}});
  const json job = server.add_job({{{"actor", "service"}, {"command", "fullInventory"}, {"maxRuntime", 300}}});
  start_agent();
  const auto result = wait_for_result(job);
  ASSERT_TRUE(result) << agent_logs();
  EXPECT_EQ((*result)["ok"], true) << result->dump();
  EXPECT_EQ((*result)["returnCode"], 17);
  EXPECT_EQ((*result)["msg"], "inventory stored");

  const auto sent = server.requests_to("fullInventory");
  ASSERT_EQ(sent.size(), 1u);
  const json record = sent[0].json_body();
  EXPECT_EQ(record["version"], "v2");
  EXPECT_TRUE(record["softwareList"].is_array());
  EXPECT_FALSE(record["hardwareList"]["Win32_ComputerSystem"].empty());

  const fs::path files[] = {root / "certs" / "full_inventory_for_registratioin.json",
                            root / "work" / std::to_string(job["jobTaskHardwareId"].get<long>()) / "full_inventory.json"};
  for (const fs::path& file : files) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << file;
    const std::string text = read_text(file);
    EXPECT_EQ(text.find(password), std::string::npos) << file;
    EXPECT_NE(text.find("http://***@127.0.0.1:3128"), std::string::npos) << file;
  }
  EXPECT_EQ(agent_logs().find(password), std::string::npos);
  agent->terminate();
}
