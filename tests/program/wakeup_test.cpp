// The real agent program with its wake-up process against the test
// management server: "instantWakeup" cuts the service's 60-second sleep
// short, so a job queued meanwhile is fetched at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "support/test_server.h"
#include "support/test_server_websocket.h"
#include "support/test_support.h"

using namespace zavro_test;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

TestServerOptions quiet_server() {
  TestServerOptions options;
  options.idle_wait_seconds = 600;  // the first job thread does not ask again by itself
  return options;
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_text(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

TEST(AgentWakeup, InstantWakeupFetchesAJobQueuedDuringTheSleep) {
  TestServer server(quiet_server());
  if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
  TempDir root;
  server.write_agent_root(root.path());
  BackgroundProgram agent({service_binary()}, root.path(), root / "agent.out");
  const auto logs = [&] { return read_text(root / "agent.out") + read_text(root / "log/core_service-INFO.log"); };

  ASSERT_TRUE(server.websocket().wait_for_announced(1, 60s)) << logs();
  // The first cycle: a poll, 10 s, 5 s, and then the 60-second sleep on the wake event.
  ASSERT_TRUE(wait_for_text(root / "log/core_service-INFO.log", "sleeping for 60 seconds", 60s)) << logs();
  const size_t polls_before = server.requests_to("getNextJob").size();
  const json job = server.add_job({{{"actor", "service"}, {"command", "execute"}, {"arg1", "/bin/true"},
                                    {"maxRuntime", 300}}});
  const auto woken = std::chrono::steady_clock::now();
  ASSERT_EQ(server.websocket().send_instant_wakeup(), 1u);

  while (server.requests_to("getNextJob").size() == polls_before && std::chrono::steady_clock::now() - woken < 60s)
    std::this_thread::sleep_for(5ms);
  const auto gap = std::chrono::steady_clock::now() - woken;
  ASSERT_GT(server.requests_to("getNextJob").size(), polls_before) << logs();
  // Long before the 60 seconds the sleep would have lasted.
  EXPECT_LT(gap, 30s) << logs();
  std::cout << "wake-up to getNextJob: " << std::chrono::duration<double, std::milli>(gap).count() << " ms"
            << std::endl;
  EXPECT_TRUE(wait_for_text(root / "log/core_service-INFO.log", "Sleep has been interrupted by event while waiting",
                            30s));

  // The wake-up process announced itself with the token's legacy device
  // token, and that token appears in no log file.
  const auto announce = server.websocket().connections().at(0).announce;
  ASSERT_TRUE(announce);
  for (const auto& entry : fs::directory_iterator(root / "log"))
    EXPECT_EQ(read_text(entry.path()).find(*announce), std::string::npos) << entry.path();
  EXPECT_EQ(agent.terminate(), 128 + SIGTERM);
  // The wake-up process went with the service.
  EXPECT_TRUE(server.websocket().wait_for_closed(1, 30s));
}
