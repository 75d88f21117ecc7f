// The job thread with real action children (the agent's own program in its
// child mode) against the test management server: what the two shared
// integers say after the child, and what the thread reports for it.
#include <gtest/gtest.h>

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
  ObservedJobHandler h(*service.apiService, *service.agent_uuid, service);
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
  ObservedJobHandler h(*service.apiService, *service.agent_uuid, service);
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
  ObservedJobHandler h(*service.apiService, *service.agent_uuid, service);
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
    ObservedJobHandler h(*service.apiService, *service.agent_uuid, service);
    EXPECT_EQ(h.process(c.action), 60);
    EXPECT_EQ(h.children, 0);
    const auto sent = results();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["error_code"], c.error_code);
  }
}

TEST_F(ActionLaunchTest, DecryptedPayloadReachesTheChild) {
  ObservedJobHandler h(*service.apiService, *service.agent_uuid, service);
  const json secret{{"actor", "nosuch"}, {"command", "secret-thing"}};
  EXPECT_EQ(h.process(action({{"actor", "nosuch"},
                              {"command", "placeholder"},
                              {"encrypted_payload",
                               utils::jwt_utils::encrypt_str(secret.dump(), service.identity->public_key.get())}})),
            0);
  const auto sent = results();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["msg"], "nosuch/secret-thing not implemented or not allowed");
  EXPECT_EQ(sent[0]["disable_logging"], true);
}

}  // namespace zavro_agent::zavro_service
