// The job thread with real action children (the agent's own program in its
// child mode) against the test management server: what the two shared
// integers say after the child, and what the thread reports for it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "support/service_setup.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/job_handler.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/zavro_service.h"

namespace zavro_agent::zavro_service {
namespace {

using namespace zavro_test;
using utils::zavro_api_service::ZavroApiService;
namespace ac = constants::action_constants;

// What the thread read from its child.
struct Seen {
  int result_flag = -1;
  int state = -1;
  int exit_code = 0;
};

// The real child, with what the thread reads from it kept.
class ObservedChild : public ActionProcess {
 public:
  ObservedChild(std::unique_ptr<ActionProcess> child, Seen& seen) : child_(std::move(child)), seen_(seen) {}
  pid_t pid() const override { return child_->pid(); }
  bool wait_for(utils::Seconds timeout) override { return child_->wait_for(timeout); }
  void kill() override { child_->kill(); }
  void kill_tree() override { child_->kill_tree(); }
  bool wait_ended(utils::Seconds timeout) override { return child_->wait_ended(timeout); }
  int exit_code() const override { return seen_.exit_code = child_->exit_code(); }
  int send_action_result_ok() const override { return seen_.result_flag = child_->send_action_result_ok(); }
  int action_subprocess_state() const override { return seen_.state = child_->action_subprocess_state(); }

 private:
  std::unique_ptr<ActionProcess> child_;
  Seen& seen_;
};

class ObservedJobHandler : public JobHandler {
 public:
  using JobHandler::JobHandler;
  Seen seen;
  int children = 0;

 protected:
  std::unique_ptr<ActionProcess> start_action_child(const actions::ActionChildArgs& args) override {
    ++children;
    return std::make_unique<ObservedChild>(JobHandler::start_action_child(args), seen);
  }
};

// A real child whose time is up as soon as its program has written the ids
// of its processes (three lines) into a file; the test holds a pidfd of each.
class TimedOutChild : public ObservedChild {
 public:
  TimedOutChild(std::unique_ptr<ActionProcess> child, Seen& seen, fs::path pid_file, std::vector<int>& pidfds)
      : ObservedChild(std::move(child), seen), pid_file_(std::move(pid_file)), pidfds_(pidfds) {}
  bool wait_for(utils::Seconds timeout) override {
    if (!first_) return ObservedChild::wait_for(timeout);
    first_ = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      text = read_text(pid_file_);
    }
    std::istringstream lines(text);
    for (pid_t pid; lines >> pid;) pidfds_.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return false;
  }

 private:
  bool first_ = true;
  fs::path pid_file_;
  std::vector<int>& pidfds_;
};

class TimedOutJobHandler : public JobHandler {
 public:
  TimedOutJobHandler(ZavroApiService& api, const std::string& uuid, ZavroService& service, fs::path pid_file)
      : JobHandler(api, uuid, service), pid_file_(std::move(pid_file)) {}
  ~TimedOutJobHandler() override {
    for (int fd : pidfds) ::close(fd);
  }
  Seen seen;
  std::vector<int> pidfds;

 protected:
  std::unique_ptr<ActionProcess> start_action_child(const actions::ActionChildArgs& args) override {
    return std::make_unique<TimedOutChild>(JobHandler::start_action_child(args), seen, pid_file_, pidfds);
  }

 private:
  fs::path pid_file_;
};

class ActionLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    actions::ActionChild::set_program(service_binary());
    zavro_test::start_service_against(service, server, root.path());
    zavro_test::log_in_directly(service, server);
  }
  void TearDown() override { actions::ActionChild::set_program({}); }

  static json action(const json& overrides) {
    json a{{"jobId", 21},    {"jobTaskId", 22},    {"jobTaskHardwareId", 23},
           {"actionId", 24}, {"stackPosition", 1}, {"maxRuntime", 120}};
    for (auto& [k, v] : overrides.items()) a[k] = v;
    return a;
  }

  std::vector<json> results() {
    std::vector<json> bodies;
    for (const auto& r : server.requests_to("sendLastActionResult")) bodies.push_back(r.json_body());
    return bodies;
  }

  TestServer server;
  TempDir root;
  ZavroService service{root.path()};
};

}  // namespace

TEST_F(ActionLaunchTest, ChildThatSendsItsResult) {
  ObservedJobHandler h(*service.apiService, *service.identity.agent_uuid, service);
  EXPECT_EQ(h.process(action({{"actor", "nosuch"}, {"command", "thing"}})), 0);
  EXPECT_EQ(h.seen.result_flag, ac::SEND_ACTION_RESULT_OK);
  EXPECT_EQ(h.seen.state, ac::ACTION_SUBPROCESS_STATE_FINISHED);
  EXPECT_EQ(h.seen.exit_code, 0);
  const auto sent = results();
  ASSERT_EQ(sent.size(), 1u);  // the child's own
  EXPECT_EQ(sent[0]["returnCode"], 991);
  EXPECT_EQ(sent[0]["msg"], "nosuch/thing not implemented or not allowed");
  EXPECT_EQ(sent[0]["maxRuntime"], 90);
}

TEST_F(ActionLaunchTest, ChildThatEndsWithoutResultIsReportedCrashed) {
  ObservedJobHandler h(*service.apiService, *service.identity.agent_uuid, service);
  // multiple_actions without its list of actions fails inside the child.
  EXPECT_EQ(h.process(action({{"actor", "multiple_actions"}, {"command", "run"}})), 10);
  EXPECT_EQ(h.seen.result_flag, ac::NOT_SEND_ACTION_RESULT);
  EXPECT_EQ(h.seen.state, ac::ACTION_SUBPROCESS_STATE_FINISHED);
  const auto sent = results();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error_code"], "ACTION_CRASHED");
  EXPECT_EQ(sent[0]["actor"], "multiple_actions");
}

TEST_F(ActionLaunchTest, ChildThatOverrunsIsKilled) {
  ObservedJobHandler h(*service.apiService, *service.identity.agent_uuid, service);
  // maxRuntime 30 leaves the child no time at all: it is killed at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.process(action({{"actor", "nosuch"}, {"command", "thing"}, {"maxRuntime", 30}})), 10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(h.seen.exit_code, -9);
  EXPECT_EQ(h.seen.result_flag, ac::NOT_SEND_ACTION_RESULT);
  const auto sent = results();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error_code"], "ACTION_KILLED") << sent[0].dump();
  EXPECT_EQ(sent[0]["maxRuntime"], 0);
}

TEST_F(ActionLaunchTest, ChildThatOverrunsIsKilledWithItsWholeTree) {
  // The program runs in a process group of its own and starts a background
  // child and one in a session of its own; all three outlive the limit.
  const fs::path pid_file = root / "tree_pids";
  const std::string script = "sleep 400 &\necho $! > " + pid_file.string() + "\nsetsid sleep 400 &\necho $! >> " +
                             pid_file.string() + "\necho $$ >> " + pid_file.string() + "\nwait\n";
  TimedOutJobHandler h(*service.apiService, *service.identity.agent_uuid, service, pid_file);
  EXPECT_EQ(h.process(action({{"actor", "service"},
                              {"command", "execute_script"},
                              {"script_type", "bash"},
                              {"script_content", script},
                              {"maxRuntime", 600}})),
            10);
  const auto sent = results();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["error_code"], "ACTION_KILLED") << sent.back().dump();
  ASSERT_EQ(h.pidfds.size(), 3u) << read_text(pid_file);
  for (int fd : h.pidfds) {
    ASSERT_GE(fd, 0);
    // Readable once the process has ended; a survivor would sleep 400 s.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "a process of the tree is still alive";
  }
}

TEST_F(ActionLaunchTest, ActionsRefusedBeforeAnyChildStarts) {
  const auto other_key = utils::openssl::KeyPtr(EVP_EC_gen("P-256"));
  struct Case {
    const char* name;
    json action;
    const char* error_code;
  };
  const Case cases[] = {
      {"too short a limit", action({{"actor", "nosuch"}, {"command", "thing"}, {"maxRuntime", 29}}), "ACTION_TIMEOUT"},
      {"undecryptable payload",
       action({{"actor", "nosuch"},
               {"command", "thing"},
               {"encrypted_payload", utils::jwt_utils::encrypt_str(R"({"arg1": "x"})", other_key.get())}}),
       "ACTION_DECRYPTION_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    ObservedJobHandler h(*service.apiService, *service.identity.agent_uuid, service);
    EXPECT_EQ(h.process(c.action), 60);
    EXPECT_EQ(h.children, 0);
    const auto sent = results();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["error_code"], c.error_code);
  }
}

TEST_F(ActionLaunchTest, DecryptedPayloadReachesTheChild) {
  ObservedJobHandler h(*service.apiService, *service.identity.agent_uuid, service);
  const json secret{{"actor", "nosuch"}, {"command", "secret-thing"}};
  EXPECT_EQ(h.process(action({{"actor", "nosuch"},
                              {"command", "placeholder"},
                              {"encrypted_payload",
                               utils::jwt_utils::encrypt_str(secret.dump(), service.identity.keys->public_key.get())}})),
            0);
  const auto sent = results();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["msg"], "nosuch/secret-thing not implemented or not allowed");
  EXPECT_EQ(sent[0]["disable_logging"], true);
}

}  // namespace zavro_agent::zavro_service
