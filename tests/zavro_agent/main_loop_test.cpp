// The service's run against the test management server, and the main loop's
// cycle: its length, its error handling and its end.
#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/job_handler.h"
#include "zavro_agent/zavro_service.h"

namespace zavro_agent::zavro_service {
namespace {

using namespace zavro_test;

// Pauses return at once, but a wait on the wake event really waits (at most
// ten seconds), so the main loop makes one cycle until something wakes it.
class WakeableClock : public RecordingClock {
 public:
  bool wait_readable(int fd, utils::Seconds timeout) override {
    pollfd p{fd, POLLIN, 0};
    const bool ready = ::poll(&p, 1, 10000) > 0;
    if (!ready) sleep_for(timeout);
    return ready;
  }
};

class Service : public ZavroService {
 public:
  using ZavroService::ZavroService;
  ~Service() override { join_job_threads(); }
  std::optional<std::string> get_register_json() override {
    return R"({"hardwareList": {"Win32_ComputerSystem": [{"DNSHostName": "host-1"}]}})";
  }
  void log_warning_msg_to_syslog(const std::string& message) override { warnings.push_back(message); }

  std::vector<std::string> warnings;
  bool fail_to_make_job_handler = false;
  int job_handlers_made = 0;

 protected:
  std::shared_ptr<JobHandler> make_job_handler() override {
    if (fail_to_make_job_handler) {
      stop();
      throw std::runtime_error("no thread today");
    }
    ++job_handlers_made;
    return ZavroService::make_job_handler();
  }
};

std::vector<std::string> endpoints(const TestServer& server) {
  std::vector<std::string> names;
  for (const auto& r : server.requests()) names.push_back(r.endpoint);
  return names;
}

}  // namespace

TEST(MainLoop, FreshAgentRegistersLogsInPollsAndEndsOnStop) {
  WakeableClock clock;
  ScopedClock scoped{clock};
  TestServer server;
  if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
  TempDir root;
  server.write_agent_root(root.path());
  Service service(root.path());

  std::thread run([&] { service.run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.requests_to("getNextJob").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  service.stop();
  run.join();

  const auto names = endpoints(server);
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"jwt_nonce", "register", "jwt_nonce", "jwt_login", "getNextJob"}));
  EXPECT_TRUE(service.loggedin);
  EXPECT_FALSE(std::filesystem::exists(root / "current_action_json.txt"));
  EXPECT_EQ(service.listed_job_handlers(), 0u);
  // The first cycle: a job thread, 10 seconds, then the wake-event sleep that stop cut short.
  const auto sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 10);
  EXPECT_EQ(sleeps[1], 5);
}

TEST(MainLoop, CycleInTheRunStateLastsTheWaitingTime) {
  RecordingClock clock;
  ScopedClock scoped{clock};
  TempDir root;
  Service service(root.path());
  service.apiService = std::make_unique<utils::zavro_api_service::ZavroApiService>(
      root.path(), nlohmann::ordered_json{{"serverHost", "https://127.0.0.1:9"}});
  service.identity.agent_uuid = "agent-1";
  service.session.next_step = std::optional<std::string>("run");
  service.set_waiting_time(300);
  EXPECT_EQ(service.call_server_for_next_job(), 300);
  EXPECT_EQ(service.job_handlers_made, 1);
  const auto sleeps = clock.sleeps();  // the job thread's own pauses may join them
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 10.0), sleeps.end());
}

TEST(MainLoop, ErrorInACycleIsLoggedAndPausesSixtySeconds) {
  RecordingClock clock;
  ScopedClock scoped{clock};
  TempDir root;
  Service service(root.path());
  service.sleep_event = std::make_unique<utils::WakeEvent>();
  service.session.next_step = std::optional<std::string>("run");
  service.fail_to_make_job_handler = true;
  service.start();
  service.main_loop();  // the failing cycle stops the service, so the loop ends after it
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{60}));
  ASSERT_EQ(service.warnings.size(), 1u);
  EXPECT_EQ(service.warnings[0], "ZAVRO Agent got an exception in main loop no thread today");
  EXPECT_EQ(service.listed_job_handlers(), 0u);
}

}  // namespace zavro_agent::zavro_service
