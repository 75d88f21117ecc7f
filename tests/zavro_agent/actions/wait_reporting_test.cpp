#include "zavro_agent/actions/wait_reporting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/execute/execute_test_support.h"
#include "zavro_agent/actions/script_helper/agent_script_helper.h"
#include "zavro_agent/utils/generic_status_update.h"

namespace {

using json = nlohmann::ordered_json;
using zavro_agent::utils::zavro_api_service::ZavroApiService;

// The waits report through the process's status reporter: the action's keys
// reach the server's status path while the wait runs, and the sending has
// ended when the handler returns.
TEST(WaitReportingTest, WaitPostsStatusUpdatesWithTheActionWhileItRuns) {
  zavro_test::TestServer server({.require_token = false});
  zavro_test::TempDir root;
  server.write_agent_root(root.path());
  if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
  ZavroApiService api(root.path(),
                      json{{"serverHost", server.base_url()}, {"org_uuid", "org-1"}, {"agent_uuid", "a-1"}});
  const auto work = root.path() / "work" / "812";
  std::filesystem::create_directories(work);

  json action = {{"jobId", 11},
                 {"jobTaskId", 12},
                 {"jobTaskHardwareId", 812},
                 {"actionId", 14},
                 {"stackPosition", 1},
                 {"actor", "service"},
                 {"command", "wait_for_file_to_exists"},
                 {"files", {(work / "flag").string()}},
                 {"interval", 0.02},
                 {"timeout", 10}};
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream(work / "flag") << "x";
  });
  auto r = zavro_agent::actions::agent_script_helper::wait_for_file_to_exists(api, action, root.path());
  writer.join();
  EXPECT_TRUE(r.ok) << r.msg.value_or("(no message)");

  const auto updates = server.requests_to("action_statusupdate");
  ASSERT_FALSE(updates.empty());
  const json body = updates.front().json_body();
  EXPECT_EQ(body["sequenceNumber"], 0);
  EXPECT_EQ(body["jobTaskHardwareId"], 812);
  EXPECT_EQ(body["command"], "wait_for_file_to_exists");
  const size_t count = updates.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.requests_to("action_statusupdate").size(), count);  // stopped with the handler
}

}  // namespace

namespace {

// stop() ends the process reporter's sending: while the reporting runs, a
// clock at a thousandth of real time makes the reporter post every 10 ms;
// after the scope nothing more may arrive.
TEST(WaitReportingTest, TheScopeStopsTheProcessReporter) {
  zavro_test::TestServer server({.require_token = false});
  zavro_test::TempDir root;
  server.write_agent_root(root.path());
  if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
  ZavroApiService api(root.path(),
                      json{{"serverHost", server.base_url()}, {"org_uuid", "org-1"}, {"agent_uuid", "a-1"}});
  zavro_test::ScaledClock fast(0.001);
  zavro_test::ScopedClock scoped(fast);
  {
    zavro_agent::actions::wait_reporting::ReportingScope scope(api, json{{"jobId", 11}, {"command", "wait"}});
    ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(10)));
  }
  const size_t count = server.requests_to("action_statusupdate").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.requests_to("action_statusupdate").size(), count) << "the reporter still posts after stop()";
  zavro_agent::utils::generic_status_update::GenericStatusUpdate::current().shutdown();
}

}  // namespace
