// Action children started from the real agent program against the test
// management server.
#include "zavro_agent/actions/action_subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/constants/action_constants.h"

namespace zavro_agent::actions {
namespace {

namespace ac = constants::action_constants;
using ::testing::HasSubstr;
using ::testing::Not;
using zavro_test::Fault;
using zavro_test::RecordingClock;
using zavro_test::ScopedClock;
using zavro_test::TempDir;
using zavro_test::TestServer;

constexpr auto CHILD_END = std::chrono::seconds(60);
const char* const AGENT_UUID = "6d1c1f0e-3b55-4a53-9a53-0d3c2f1e7a10";
const char* const PASSWORD = "orgPa55-never-in-proc";
const char* const LEGACY_TOKEN = "legacy-device-token-never-in-proc";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// fd number -> what it refers to; an eventfd is named by its id so that two can be told apart.
std::map<int, std::string> descriptors(pid_t pid) {
  std::map<int, std::string> out;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec) continue;  // the directory's own descriptor, gone already
    if (target == "anon_inode:[eventfd]") {
      const std::string info = file_text("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
      const auto at = info.find("eventfd-id:");
      target += info.substr(at, info.find('\n', at) - at);
    }
    out[fd] = target;
  }
  return out;
}

class ActionChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.write_agent_root(root_.path());
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    ActionChild::set_program(zavro_test::service_binary());
    token_ = server_.issue_token(server_.token_claims(AGENT_UUID));
  }
  void TearDown() override { ActionChild::set_program(""); }

  ActionChildArgs args(const json& action) const {
    ActionChildArgs a;
    a.server_config = {{"serverHost", server_.base_url()},
                       {"username", server_.org_uuid()},
                       {"password", PASSWORD},
                       {"token", LEGACY_TOKEN},
                       {"agent_uuid", AGENT_UUID},
                       {"org_uuid", server_.org_uuid()}};
    a.action_config = action;
    a.bearer_token = token_;
    a.other_jobs_running = json::array({{{"jobId", 1}, {"jobTaskId", 2}, {"jobTaskHardwareId", 3}}});
    return a;
  }

  static json action(const std::string& actor, const std::string& command) {
    return {{"jobId", 1},         {"jobTaskId", 2}, {"jobTaskHardwareId", 3}, {"actionId", 4},
            {"stackPosition", 0}, {"actor", actor}, {"command", command},     {"maxRuntime", 86370}};
  }

  ActionChild run_to_end(const json& a) {
    ActionChild child = ActionChild::spawn(root_.path(), args(a), nullptr);
    EXPECT_TRUE(child.wait_for(CHILD_END));
    return child;
  }

  std::vector<json> results() const {
    std::vector<json> bodies;
    for (const auto& r : server_.requests_to("sendLastActionResult")) bodies.push_back(r.json_body());
    return bodies;
  }

  std::string info_log() const { return file_text(root_.path() / "log" / "subprocess_actions-INFO.log"); }

  TempDir root_;
  TestServer server_;
  std::string token_;
};

TEST_F(ActionChildTest, AChildThatSendsItsResultLeavesFlag2AndState3) {
  ActionChild child = run_to_end(action("robot", "dance"));
  EXPECT_EQ(child.exit_status(), 0);
  EXPECT_EQ(child.signal(), std::nullopt);
  EXPECT_EQ(child.send_action_result_ok(), ac::SEND_ACTION_RESULT_OK);
  EXPECT_EQ(child.action_subprocess_state(), ac::ACTION_SUBPROCESS_STATE_FINISHED);
  EXPECT_FALSE(child.is_alive());

  const auto sent = results();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["returnCode"], 991);
  EXPECT_EQ(sent[0]["msg"], "robot/dance not implemented or not allowed");
  EXPECT_EQ(server_.requests_to("sendLastActionResult")[0].agent_uuid, AGENT_UUID);
  EXPECT_TRUE(fs::is_directory(root_.path() / "work" / "3"));
  const std::string log = info_log();
  EXPECT_THAT(log, HasSubstr("new action_subprocess pid: " + std::to_string(child.pid())));
  EXPECT_THAT(log, HasSubstr("work directory: " + (root_.path() / "work" / "3").string()));
  EXPECT_THAT(log, HasSubstr("bye bye"));
  EXPECT_THAT(log, Not(HasSubstr(PASSWORD)));
}

TEST_F(ActionChildTest, MultipleActionsSendOneResultWithEveryEntrysKeys) {
  json list = action("multiple_actions", "run");
  list["actions"] =
      json::array({action("robot", "dance"), action("service", "restart"), action("usermanagement", "x")});
  ActionChild child = run_to_end(list);
  EXPECT_EQ(child.send_action_result_ok(), ac::SEND_ACTION_RESULT_OK);
  const json sent = results().at(0);
  EXPECT_EQ(sent["ok"], false);  // usermanagement outside Windows
  EXPECT_EQ(sent["returnCode"], 1);
  EXPECT_EQ(sent["msg"], "Multiple actions finished");
  EXPECT_EQ(sent["actions"][0]["returnCode"], 991);
  EXPECT_FALSE(sent["actions"][1].contains("ok"));
  EXPECT_FALSE(sent["actions"][2].contains("ok"));
}

TEST_F(ActionChildTest, SecretCarryingActionsReduceTheLogUnlessForced) {
  json secret = action("robot", "dance");
  secret["disable_logging"] = true;
  secret["options"] = {{"password", "hunter2-in-the-action"}};
  run_to_end(secret);
  std::string log = info_log();
  EXPECT_THAT(log, HasSubstr("has encrypted payload or disable_logging set. Disabling logging for security reasons."));
  EXPECT_THAT(log, HasSubstr("Action: robot/dance finished with result true"));
  EXPECT_THAT(log, Not(HasSubstr("new action:")));
  EXPECT_THAT(log, Not(HasSubstr("work directory:")));
  EXPECT_THAT(log, Not(HasSubstr("bye bye")));
  EXPECT_THAT(file_text(root_.path() / "log" / "subprocess_actions-DEBUG.log"), Not(HasSubstr("hunter2")));
  EXPECT_EQ(results().at(0)["options"]["password"], "hunter2-in-the-action");  // the server gets the whole record

  root_.write("force_logging_enabled.txt", "");
  fs::remove_all(root_.path() / "log");
  run_to_end(secret);
  log = info_log();
  EXPECT_THAT(log, HasSubstr("Force logging enabled file found: "));
  EXPECT_THAT(log, HasSubstr("new action: "));
  EXPECT_THAT(log, HasSubstr("\"options\":{}"));
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
}

TEST_F(ActionChildTest, AnErrorInTheChildSendsNoResult) {
  json broken = action("robot", "dance");
  broken.erase("actor");
  ActionChild child = run_to_end(broken);
  EXPECT_EQ(child.exit_status(), 0);
  EXPECT_EQ(child.send_action_result_ok(), ac::NOT_SEND_ACTION_RESULT);
  EXPECT_EQ(child.action_subprocess_state(), ac::ACTION_SUBPROCESS_STATE_FINISHED);
  EXPECT_TRUE(results().empty());
  EXPECT_THAT(info_log(), HasSubstr("CRITICAL Error in action_subprocess"));
}

// A child held in its result request: what other local users could see of
// it, what it holds open, and how it is waited for and killed.
TEST_F(ActionChildTest, ARunningChildShowsNoSecretsHoldsNoStrayDescriptorsAndIsKilledThroughItsPidfd) {
  server_.set_fault(Fault::kNoAnswer);
  utils::WakeEvent wake;
  const int stray = ::memfd_create("zavro-test-stray", 0);  // inheritable on purpose
  ASSERT_GE(stray, 0);
  const auto parent = descriptors(::getpid());
  const std::string wake_target = parent.at(wake.fd());

  ActionChild child = ActionChild::spawn(root_.path(), args(action("robot", "dance")), &wake);
  ::close(stray);
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(30)));
  ASSERT_TRUE(child.is_alive());

  const std::string proc = "/proc/" + std::to_string(child.pid());
  for (const char* file : {"/cmdline", "/environ"}) {
    const std::string text = file_text(proc + file);
    ASSERT_FALSE(text.empty()) << file;
    for (const std::string& secret : {std::string(PASSWORD), std::string(LEGACY_TOKEN), token_})
      EXPECT_EQ(text.find(secret), std::string::npos) << file;
  }
  EXPECT_THAT(file_text(proc + "/cmdline"), HasSubstr(std::string(ACTION_CHILD_MARKER)));

  std::set<std::string> parent_targets;
  for (const auto& [fd, target] : parent)
    if (fd > 2) parent_targets.insert(target);
  bool wake_inherited = false;
  for (const auto& [fd, target] : descriptors(child.pid())) {
    EXPECT_THAT(target, Not(HasSubstr("zavro-action-"))) << "fd " << fd;  // arguments and shared ints are closed
    EXPECT_THAT(target, Not(HasSubstr("zavro-test-stray"))) << "fd " << fd;
    if (fd <= 2) continue;
    if (target == wake_target)
      wake_inherited = true;
    else
      EXPECT_EQ(parent_targets.count(target), 0u) << "fd " << fd << " -> " << target << " came from the parent";
  }
  EXPECT_TRUE(wake_inherited);

  {
    RecordingClock clock;
    ScopedClock scoped(clock);
    EXPECT_FALSE(child.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(clock.sleeps(), std::vector<double>{5});
  }
  child.kill();
  ASSERT_TRUE(child.wait_for(CHILD_END));
  EXPECT_EQ(child.signal(), SIGKILL);
  EXPECT_EQ(child.exit_code(), -SIGKILL);
  EXPECT_EQ(child.send_action_result_ok(), ac::NOT_SEND_ACTION_RESULT);
  EXPECT_EQ(child.action_subprocess_state(), ac::ACTION_SUBPROCESS_STATE_RUNNING);
  child.kill();  // after the end: nothing to signal
}

TEST_F(ActionChildTest, ChildrenStartByTheProgramsRealPath) {
  // By default the running program, by the path it had at its start: ps
  // and pidof show its name, not "exe".
  ActionChild::set_program("");
  EXPECT_EQ(ActionChild::program(), fs::read_symlink("/proc/self/exe"));
  ActionChild::set_program(zavro_test::service_binary());
  ActionChild child = ActionChild::spawn(root_.path(), args({{"actor", "nosuch"}, {"command", "thing"}}), nullptr);
  // The name changes in the new image, which may still be under way when spawn returns.
  const std::string own = file_text("/proc/self/comm");
  std::string comm = own;
  for (int i = 0; i < 500 && comm == own; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    comm = file_text("/proc/" + std::to_string(child.pid()) + "/comm");
  }
  EXPECT_EQ(comm, fs::path(zavro_test::service_binary()).filename().string().substr(0, 15) + "\n");
  ASSERT_TRUE(child.wait_for(CHILD_END));
}

TEST_F(ActionChildTest, ARunningChildIsKilledWhenItsHandleGoes) {
  server_.set_fault(Fault::kNoAnswer);
  pid_t pid = -1;
  {
    ActionChild child = ActionChild::spawn(root_.path(), args(action("robot", "dance")), nullptr);
    pid = child.pid();
    ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(30)));
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(ActionChildTest, AProgramThatCannotStartIsAnError) {
  ActionChild::set_program(root_.path() / "no-such-program");
  EXPECT_THROW(ActionChild::spawn(root_.path(), args(action("robot", "dance")), nullptr), std::system_error);
}

// The child mode is no option a user can give: a command line that looks
// like it but does not come with the inherited descriptors is an unknown option.
TEST(ActionChildCommandLineTest, IsNoPublicOption) {
  TempDir dir;
  const std::string program = zavro_test::service_binary();
  for (const std::vector<std::string>& argv : {std::vector<std::string>{program, ACTION_CHILD_MARKER, "0", "1", "2"},
                                               std::vector<std::string>{program, ACTION_CHILD_MARKER, "3", "4", "-1"},
                                               std::vector<std::string>{program, ACTION_CHILD_MARKER}}) {
    const auto result = zavro_test::run_program(argv, dir.path());
    EXPECT_EQ(result.exit_status, 2) << argv.size() << " " << result.output;
    EXPECT_THAT(result.output, HasSubstr("--version"));
  }
  const auto help = zavro_test::run_program({program, "--help"}, dir.path());
  EXPECT_THAT(help.output, Not(HasSubstr(ACTION_CHILD_MARKER)));
}

}  // namespace
}  // namespace zavro_agent::actions
