// download2 end to end: a real action child of the agent program gets the
// action, the dispatcher runs the download engine, and the result reaches
// the test management server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/action_child_run.h"
#include "support/test_server.h"
#include "support/test_server_files.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/utils/crypto_utils.h"

namespace zavro_agent::actions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace crypto = utils::crypto_utils;

const char* const AGENT_UUID = "0b7f3c1a-8c1e-4e8e-9d3a-5f0e2a9c4b11";

class DownloadActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.write_agent_root(root_.path());
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    ActionChild::set_program(zavro_test::service_binary());
  }
  void TearDown() override { ActionChild::set_program(""); }

  json run_child(const json& downloads) {
    ActionChildArgs a = zavro_test::child_args(server_, json::object(), AGENT_UUID, "org-password");
    a.action_config = {{"jobId", 1},          {"jobTaskId", 2},        {"jobTaskHardwareId", 3},
                       {"actionId", 4},       {"stackPosition", 0},    {"actor", "service"},
                       {"command", "download2"}, {"maxRuntime", 86370}, {"destinationDirectory", "downloads"},
                       {"downloads", downloads}};
    a.bearer_token = server_.issue_token(server_.token_claims(AGENT_UUID));
    zavro_test::run_child_to_end(root_.path(), a, std::chrono::seconds(60));
    const auto sent = zavro_test::sent_results(server_, root_.path());
    return sent.empty() ? json() : sent.back();
  }

  zavro_test::TempDir root_;
  zavro_test::TestServer server_;
};

TEST_F(DownloadActionTest, TheChildDownloadsIntoTheWorkDirectoryAndSendsTheResult) {
  const std::string content(300000, 'z');
  server_.files().put("pkg/agent.bin", content,
                      zavro_test::ServedFileOptions{.content_disposition = "attachment; filename=agent.bin"});
  const std::string url = server_.base_url() + "/files/pkg/agent.bin";
  const json result = run_child(json::array(
      {{{"checksum", crypto::sha1_hex(content)},
        {"sources", json::array({{{"url", server_.base_url() + "/files/none"}},
                                 {{"url", url + "?sig=e2e-sig-secret"},
                                  {"extend_headers", {{"Authorization", "Bearer e2e-header-secret"}}},
                                  {"authentication", {{"username", "u"}, {"password", "srcpw-e2e"}}}}})}}}));
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["returnCode"], 0);
  EXPECT_EQ(result["msg"], "download finished successfully");
  const json& file = result["return_data"]["download_results"][0];
  EXPECT_EQ(file["filename_after_download"], "agent.bin");
  EXPECT_EQ(file["download_ok"], true);
  ASSERT_EQ(file["sources"].size(), 2u);
  EXPECT_EQ(file["sources"][0]["http_status_code"], 404);
  EXPECT_EQ(file["sources"][1]["sha1_on_disk"], crypto::sha1_hex(content));
  const fs::path target = root_.path() / "work" / "3" / "downloads" / "agent.bin";
  EXPECT_TRUE(zavro_test::read_text(target) == content);
  EXPECT_FALSE(server_.requests_to("action_statusupdate").empty());
  const std::string log = zavro_test::read_text(root_.path() / "log" / "subprocess_actions-DEBUG.log");
  EXPECT_THAT(log, HasSubstr("Download2: files to download: 1"));
  // The action, its status updates and its result are logged without the source's credentials.
  for (const char* secret : {"srcpw-e2e", "e2e-sig-secret", "e2e-header-secret"})
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
}

TEST_F(DownloadActionTest, AFailedDownloadIsReportedWithItsStatus) {
  const json result = run_child(json::array(
      {{{"filename_after_download", "x.bin"}, {"sources", json::array({{{"url", server_.base_url() + "/files/none"}}})}}}));
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["returnCode"], 1);
  EXPECT_EQ(result["msg"], "download failed with http statuscode 404 File not found");
  EXPECT_EQ(result["return_data"]["download_results"][0]["download_ok"], false);
}

}  // namespace
}  // namespace zavro_agent::actions
