// The service's run against the test management server, and the main loop's
// cycle: its length, its error handling and its end.
#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/connection_file.h"
#include "support/test_server.h"
#include "support/test_server_websocket.h"
#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/background_processes/logon_event_process.h"
#include "zavro_agent/background_processes/wakeup_process.h"
#include "support/test_support.h"
#include "zavro_agent/job_handler.h"
#include "zavro_agent/utils/platform.h"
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

// A background process that lives until the test ends it.
class FakeBackgroundProcess : public background_processes::BackgroundProcess {
 public:
  explicit FakeBackgroundProcess(std::shared_ptr<std::atomic<bool>> alive) : alive_(std::move(alive)) {}
  bool is_alive() override { return *alive_; }
  pid_t pid() const override { return 4242; }

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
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
  std::vector<std::string> wakeup_tokens;  // the token of every wake-up process started
  std::shared_ptr<std::atomic<bool>> wakeup_alive;
  // Every logon-event process started: the ServerConfig text and the bearer token.
  struct LogonEventStart {
    std::string server_config_json;
    std::optional<std::string> bearer_token;
  };
  std::vector<LogonEventStart> logon_event_starts;
  std::shared_ptr<std::atomic<bool>> logon_event_alive;
  bool real_logon_event_process = false;

 protected:
  std::unique_ptr<background_processes::BackgroundProcess> start_wakeup_process(const std::string& token) override {
    wakeup_tokens.push_back(token);
    wakeup_alive = std::make_shared<std::atomic<bool>>(true);
    return std::make_unique<FakeBackgroundProcess>(wakeup_alive);
  }

  std::unique_ptr<background_processes::BackgroundProcess> start_logon_event_process(
      const std::string& server_config_json, const std::optional<std::string>& bearer_token) override {
    logon_event_starts.push_back({server_config_json, bearer_token});
    if (real_logon_event_process) return ZavroService::start_logon_event_process(server_config_json, bearer_token);
    logon_event_alive = std::make_shared<std::atomic<bool>>(true);
    return std::make_unique<FakeBackgroundProcess>(logon_event_alive);
  }

  std::shared_ptr<JobHandler> make_job_handler() override {
    if (fail_to_make_job_handler) {
      stop();
      throw std::runtime_error("no thread today");
    }
    ++job_handlers_made;
    return ZavroService::make_job_handler();
  }
};

// The operating system's name the service's branches see, for one test.
class ScopedSystemName {
 public:
  explicit ScopedSystemName(const std::string& name) { utils::platform::set_system_name_for_tests(name); }
  ~ScopedSystemName() { utils::platform::set_system_name_for_tests(""); }
  ScopedSystemName(const ScopedSystemName&) = delete;
  ScopedSystemName& operator=(const ScopedSystemName&) = delete;
};

// A logged-in service in an agent root with a connection file.
void log_in(Service& service, TempDir& root) {
  root.write("zavro_agent_config.ini", make_connection_file_text({}));
  service.sleep_event = std::make_unique<utils::WakeEvent>();
  service.start();
  service.identity.agent_uuid = "agent-1";
  service.session.org_uuid = std::optional<std::string>("org-1");
  service.session.legacy_token = std::optional<std::string>("lht-1");
  service.session.jwt_token = std::optional<std::string>("bearer-1");
}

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
  // The token carried a legacy device token: the wake-up process was started with it.
  ASSERT_EQ(service.wakeup_tokens.size(), 1u);
  EXPECT_EQ(service.wakeup_tokens[0], server.token_claims(*service.identity.agent_uuid)["legacyHardwareToken"]);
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

TEST(MainLoop, WakeupProcessThatEndedIsStartedAgainAfterTheCycle) {
  TempDir root;
  Service service(root.path());
  service.sleep_event = std::make_unique<utils::WakeEvent>();
  service.start();
  service.session.legacy_token = std::optional<std::string>("lht-1");
  service.websocket_loop();
  ASSERT_EQ(service.wakeup_tokens.size(), 1u);

  service.verify_websocket_is_running();  // still alive: nothing happens
  EXPECT_EQ(service.wakeup_tokens.size(), 1u);

  // It ended; the restart takes the legacy token of the latest login.
  *service.wakeup_alive = false;
  service.session.legacy_token = std::optional<std::string>("lht-2");
  service.verify_websocket_is_running();
  EXPECT_EQ(service.wakeup_tokens, (std::vector<std::string>{"lht-1", "lht-2"}));

  // Not restarted once the service stops.
  *service.wakeup_alive = false;
  service.isrunning = false;
  service.verify_websocket_is_running();
  EXPECT_EQ(service.wakeup_tokens.size(), 2u);
}

TEST(MainLoop, WithoutALegacyTokenNoWakeupProcessEverStarts) {
  TempDir root;
  Service service(root.path());
  service.sleep_event = std::make_unique<utils::WakeEvent>();
  service.start();
  zavro_test::CapturedLog log;
  service.websocket_loop();
  EXPECT_TRUE(log.has("error No legacy token found, cannot start websocket loop"));
  // A later login that brings one does not start it either: none was recorded.
  service.session.legacy_token = std::optional<std::string>("lht-late");
  service.verify_websocket_is_running();
  EXPECT_TRUE(service.wakeup_tokens.empty());
}

// The real wake-up process, a child image of the agent's program: it
// announces itself with the token, ends when its handle goes, and the main
// loop's check sees a killed one as ended.
TEST(MainLoop, RealWakeupProcessConnectsAndIsSeenDeadAfterAKill) {
  TestServer server;
  TempDir root;
  server.write_agent_root(root.path());
  utils::WakeEvent wake;
  actions::ActionChild::set_program(service_binary());
  auto process = background_processes::WakeupProcess::spawn(root.path(), "lht-real", wake);
  actions::ActionChild::set_program("");
  ASSERT_TRUE(server.websocket().wait_for_announced(1, std::chrono::seconds(30)));
  EXPECT_EQ(server.websocket().connections().at(0).announce, "lht-real");
  EXPECT_TRUE(process->is_alive());
  server.websocket().send("instantWakeup");
  EXPECT_TRUE(wake.wait(utils::Seconds(30))) << "the child sets the inherited wake event";

  process->kill();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (process->is_alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(process->is_alive());
  EXPECT_TRUE(server.websocket().wait_for_closed(1, std::chrono::seconds(30)));
  const std::string log = read_text(root / "log/subprocess_ws-INFO.log");
  EXPECT_NE(log.find("Websocket Subprocess started. Process ID"), std::string::npos) << log;
  EXPECT_EQ(log.find("lht-real"), std::string::npos) << "the token never reaches the log";
}

TEST(MainLoop, OnWindowsTheLogonEventProcessGetsTheServerConfigAndTheBearerToken) {
  ScopedSystemName windows("Windows");
  TempDir root;
  Service service(root.path());
  log_in(service, root);
  zavro_test::CapturedLog log;
  service.logon_event_loop();

  ASSERT_EQ(service.logon_event_starts.size(), 1u);
  const auto& start = service.logon_event_starts[0];
  EXPECT_EQ(start.bearer_token, std::optional<std::string>("bearer-1"));
  const auto config = nlohmann::ordered_json::parse(start.server_config_json);
  EXPECT_EQ(config, service.get_server_config()->to_json());
  EXPECT_EQ(config["username"], ConnectionFileFields{}.username);
  EXPECT_EQ(config["token"], "lht-1");
  EXPECT_EQ(config["agent_uuid"], "agent-1");
  EXPECT_EQ(config["org_uuid"], "org-1");
  ASSERT_NE(service.logon_event_process, nullptr);
  EXPECT_TRUE(log.has("info We are on Windows => import windows login event logger code"));
  EXPECT_TRUE(log.has("debug logon_event_loop creating"));
  EXPECT_TRUE(log.has("debug logon_event_loop starting"));
  EXPECT_NE(log.text().find("info logon_event_loop started"), std::string::npos);
  EXPECT_EQ(log.text().find("bearer-1"), std::string::npos) << "the token never reaches the log";
}

TEST(MainLoop, WithoutAConnectionFileTheLogonEventProcessGetsNull) {
  ScopedSystemName windows("Windows");
  TempDir root;
  Service service(root.path());
  log_in(service, root);
  std::filesystem::remove(root / "zavro_agent_config.ini");
  service.logon_event_loop();
  ASSERT_EQ(service.logon_event_starts.size(), 1u);
  EXPECT_EQ(service.logon_event_starts[0].server_config_json, "null");
  EXPECT_EQ(service.logon_event_starts[0].bearer_token, std::optional<std::string>("bearer-1"));
}

TEST(MainLoop, ElsewhereNoLogonEventProcessIsStarted) {
  for (const char* system : {"Linux", "Darwin"}) {
    SCOPED_TRACE(system);
    ScopedSystemName name(system);
    TempDir root;
    Service service(root.path());
    log_in(service, root);
    zavro_test::CapturedLog log;
    service.logon_event_loop();
    service.verify_event_process_running();
    EXPECT_TRUE(service.logon_event_starts.empty());
    EXPECT_EQ(service.logon_event_process, nullptr);
    EXPECT_TRUE(log.has("info Login Event logger not supported yet on posix"));
    EXPECT_EQ(log.text().find("We are on Windows"), std::string::npos);
  }
}

TEST(MainLoop, LogonEventProcessThatEndedIsStartedAgainWithTheRenewedToken) {
  ScopedSystemName windows("Windows");
  TempDir root;
  Service service(root.path());
  log_in(service, root);
  service.logon_event_loop();
  ASSERT_EQ(service.logon_event_starts.size(), 1u);

  {
    zavro_test::CapturedLog log;
    service.verify_event_process_running();  // still alive: nothing happens
    EXPECT_EQ(service.logon_event_starts.size(), 1u);
    EXPECT_TRUE(log.has("debug Logon Event Subprocess alive: true"));
  }

  // It ended (its token ran out); the token was renewed meanwhile.
  *service.logon_event_alive = false;
  service.session.jwt_token = std::optional<std::string>("bearer-2");
  {
    zavro_test::CapturedLog log;
    service.verify_event_process_running();
    EXPECT_TRUE(log.has("debug Logon Event Subprocess alive: false"));
    EXPECT_TRUE(log.has("info Logon Event Subprocess is not alive"));
  }
  ASSERT_EQ(service.logon_event_starts.size(), 2u);
  EXPECT_EQ(service.logon_event_starts[1].bearer_token, std::optional<std::string>("bearer-2"));
  EXPECT_EQ(service.logon_event_starts[1].server_config_json, service.logon_event_starts[0].server_config_json);
  EXPECT_TRUE(service.logon_event_process->is_alive()) << "the new process is the one recorded";

  // Not restarted once the service stops.
  *service.logon_event_alive = false;
  service.isrunning = false;
  service.verify_event_process_running();
  EXPECT_EQ(service.logon_event_starts.size(), 2u);
}

TEST(MainLoop, MainLoopStartsTheLogonEventProcessOnWindowsAfterLogin) {
  ScopedSystemName windows("Windows");
  RecordingClock clock;
  ScopedClock scoped{clock};
  TempDir root;
  Service service(root.path());
  log_in(service, root);
  service.session.next_step = std::optional<std::string>("run");
  service.fail_to_make_job_handler = true;  // the first cycle stops the service
  service.main_loop();
  ASSERT_EQ(service.logon_event_starts.size(), 1u);
  EXPECT_EQ(service.logon_event_starts[0].bearer_token, std::optional<std::string>("bearer-1"));
}

// The real logon-event process, a child image of the agent's program: with
// no event binding on this system it says so in its own log and ends
// cleanly, and the next check starts another one.
TEST(MainLoop, RealLogonEventProcessLogsAndEndsWithoutAnEventBinding) {
  ScopedSystemName windows("Windows");
  TestServer server;
  TempDir root;
  Service service(root.path());
  log_in(service, root);
  server.write_agent_root(root.path());  // the test server's own connection file
  service.real_logon_event_process = true;
  actions::ActionChild::set_program(service_binary());
  service.logon_event_loop();
  ASSERT_NE(service.logon_event_process, nullptr);
  auto* child = dynamic_cast<background_processes::BackgroundChild*>(service.logon_event_process.get());
  ASSERT_NE(child, nullptr);
  const pid_t first = child->pid();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (child->is_alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(child->exit_code(), std::optional<int>(0));
  const std::string log = read_text(root / "log/subprocess_event_listener-INFO.log");
  EXPECT_NE(log.find("Logon Event Listener Subprocess started. Process ID " + std::to_string(first)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the system's event and session services are not available in this program; ending"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("bearer-1"), std::string::npos) << "the token never reaches the log";
  EXPECT_EQ(log.find("lht-1"), std::string::npos) << "nor the legacy token";

  // The main loop's check replaces it.
  service.session.jwt_token = std::optional<std::string>("bearer-2");
  service.verify_event_process_running();
  actions::ActionChild::set_program("");
  ASSERT_EQ(service.logon_event_starts.size(), 2u);
  EXPECT_EQ(service.logon_event_starts[1].bearer_token, std::optional<std::string>("bearer-2"));
  EXPECT_NE(service.logon_event_process->pid(), first);
}

}  // namespace zavro_agent::zavro_service
