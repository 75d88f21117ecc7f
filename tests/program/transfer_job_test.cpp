// The transfer commands in the real agent program against the test
// management server on loopback: a job whose actions upload a file, upload
// the agent's own logs and download a file, each in its own action child.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/http_utils.h"

using namespace zavro_test;
using json = nlohmann::ordered_json;

namespace {

class TransferJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    server.write_agent_root(root.path());
  }
  void start_agent() {
    agent = std::make_unique<BackgroundProgram>(std::vector<std::string>{service_binary()}, root.path(),
                                                root / "agent.out");
  }

  // Waits (really) until every action of the job has sent its result; the results by actionId order.
  std::vector<json> wait_for_results(const json& job, size_t count,
                                     std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<json> results;
    while (std::chrono::steady_clock::now() < deadline) {
      results.clear();
      for (const auto& r : server.requests_to("sendLastActionResult")) {
        json body = r.json_body();
        if (body.value("jobId", json()) == job["jobId"]) results.push_back(body);
      }
      if (results.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::sort(results.begin(), results.end(),
              [](const json& a, const json& b) { return a["stackPosition"] < b["stackPosition"]; });
    return results;
  }

  std::string agent_logs() {
    return read_text(root / "agent.out") + read_text(root / "log/core_service-INFO.log") +
           read_text(root / "log/subprocess_actions-INFO.log");
  }

  TestServer server;
  TempDir root;
  std::unique_ptr<BackgroundProgram> agent;
};

}  // namespace

TEST_F(TransferJobTest, UploadLogUploadAndDownloadInOneJob) {
  // An outside file server, trusted through the agent's own CA file.
  TestServer outside({.require_token = false});
  { std::ofstream(zavro_agent::utils::http_utils::agent_ca_file(root.path()), std::ios::app) << outside.ca_pem(); }
  const std::string payload = "the outside file's bytes\n";
  outside.queue_response({200, payload, {{"Content-Disposition", "attachment; filename=../tool.bin"}}, false});

  const fs::path data = root.write("data/report 1.txt", "report text for the server\n");
  const json job = server.add_job({
      {{"actor", "service"}, {"command", "upload"}, {"arg1", data.parent_path().string()},
       {"arg2", "report 1.txt"}, {"arg3", "system"}, {"maxRuntime", 300}},
      {{"actor", "service"}, {"command", "uploadBriskornServiceLog"}, {"maxRuntime", 300}},
      {{"actor", "service"}, {"command", "download"}, {"arg1", outside.base_url() + "/pub/tool.bin"},
       {"arg2", zavro_agent::utils::crypto_utils::sha1_hex(payload)}, {"maxRuntime", 300}},
      {{"actor", "service"}, {"command", "download"}, {"arg1", "http://localhost/setup.exe"}, {"maxRuntime", 300}},
  });
  start_agent();
  const auto results = wait_for_results(job, 4);
  ASSERT_EQ(results.size(), 4u) << agent_logs();

  // upload
  EXPECT_EQ(results[0]["ok"], true) << results[0].dump();
  EXPECT_EQ(results[0]["returnCode"], 0);
  EXPECT_EQ(results[0]["filename"], data.string());
  // uploadBriskornServiceLog: the success alone is recorded.
  EXPECT_EQ(results[1]["ok"], true) << results[1].dump();
  EXPECT_EQ(results[1]["returnCode"], 0);
  EXPECT_TRUE(results[1]["msg"].is_null());
  // download
  EXPECT_EQ(results[2]["ok"], true) << results[2].dump();
  EXPECT_EQ(results[2]["filename"], "tool.bin");
  const fs::path work = root / "work" / std::to_string(job["jobTaskHardwareId"].get<long>());
  EXPECT_EQ(read_text(work / "tool.bin"), payload);
  // A refused URL writes no result: the sender's defaults go out.
  EXPECT_EQ(results[3]["returnCode"], 999) << results[3].dump();
  EXPECT_EQ(results[3]["msg"], "no return code");

  const auto uploads = server.requests_to("upload");
  ASSERT_GE(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].body, "report text for the server\n");
  EXPECT_EQ(uploads[0].query_param("command"), "upload/report 1.txt");
  EXPECT_EQ(uploads[0].header("Content-type"), "text/plain; charset=ascii");
  EXPECT_TRUE(uploads[0].header("Authorization")) << "uploads go to the API host with the bearer token";
  std::set<std::string> logs;
  for (size_t i = 1; i < uploads.size(); ++i) logs.insert(uploads[i].query_param("fileName").value_or(""));
  EXPECT_TRUE(logs.count("core_service-INFO.log")) << ::testing::PrintToString(logs);
  EXPECT_TRUE(logs.count("subprocess_actions-DEBUG.log")) << ::testing::PrintToString(logs);
  ASSERT_EQ(outside.requests().size(), 1u);
  EXPECT_FALSE(outside.requests()[0].header("Authorization")) << "no bearer token leaves for an outside host";
  EXPECT_EQ(agent->terminate(), 128 + SIGTERM);
}
