// The job thread against the test management server, with stand-in action
// children: the decision table, the time limit, decryption, the results the
// thread sends itself, the JobKey list and the main loop's cycle.
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/service_setup.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/job_handler.h"
#include "zavro_agent/service_time.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/utils/time_utils.h"
#include "zavro_agent/zavro_service.h"

namespace zavro_agent::zavro_service {
namespace {

using namespace zavro_test;
using utils::zavro_api_service::ZavroApiService;
namespace ac = constants::action_constants;

// Opens once; every waiter goes on from then on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the gate opens or the flag is set (and poke() called).
  void wait(const std::atomic<bool>& cancelled) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || cancelled; });
  }
  void poke() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  bool wait_for_waiters(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// How a stand-in child behaves.
struct ChildScript {
  bool ends_in_time = true;  // ends within its limit; otherwise only a kill ends it
  int result_flag = ac::SEND_ACTION_RESULT_OK;
  int state = ac::ACTION_SUBPROCESS_STATE_FINISHED;
  bool fails_to_start = false;
  std::shared_ptr<Gate> gate;  // when set, the child runs until the gate opens
};

class FakeChild : public ActionProcess {
 public:
  FakeChild(ChildScript script, std::vector<double>& waits) : script_(std::move(script)), waits_(waits) {}
  pid_t pid() const override { return 4242; }
  bool wait_for(utils::Seconds timeout) override {
    waits_.push_back(timeout.count());
    if (script_.gate) script_.gate->wait(killed_);
    return killed_ || script_.ends_in_time || script_.gate;
  }
  void kill() override {
    killed_ = true;
    if (script_.gate) script_.gate->poke();
  }
  bool wait_ended(utils::Seconds) override { return true; }
  int exit_code() const override { return killed_ ? -9 : 0; }
  int send_action_result_ok() const override { return script_.result_flag; }
  int action_subprocess_state() const override { return script_.state; }

 private:
  ChildScript script_;
  std::vector<double>& waits_;
  std::atomic<bool> killed_{false};
};

class FakeJobHandler : public JobHandler {
 public:
  FakeJobHandler(ZavroApiService& api, const std::string& uuid, ZavroService& service, ChildScript script)
      : JobHandler(api, uuid, service), script_(std::move(script)) {}
  std::vector<actions::ActionChildArgs> started;
  std::vector<double> waits;  // the limits the thread waited with

 protected:
  std::unique_ptr<ActionProcess> start_action_child(const actions::ActionChildArgs& args) override {
    if (script_.fails_to_start) throw std::system_error(EAGAIN, std::generic_category(), "posix_spawn");
    started.push_back(args);
    return std::make_unique<FakeChild>(script_, waits);
  }

 private:
  ChildScript script_;
};

class HookService : public ZavroService {
 public:
  using ZavroService::ZavroService;
  ~HookService() override { join_job_threads(); }
  std::vector<std::string> hooks;
  ChildScript child;  // of the job threads the main loop starts
  std::vector<std::shared_ptr<FakeJobHandler>> made;

  void agent_restart() override { hooks.push_back("restart"); }
  void agent_uninstall() override { hooks.push_back("uninstall"); }
  void agent_service_disable() override { hooks.push_back("disable"); }
  std::optional<std::string> get_register_json() override {
    return R"({"hardwareList": {"Win32_ComputerSystem": [{"DNSHostName": "host-1"}]}})";
  }

 protected:
  std::shared_ptr<JobHandler> make_job_handler() override {
    auto handler = std::make_shared<FakeJobHandler>(*apiService, *identity.agent_uuid, *this, child);
    made.push_back(handler);
    return handler;
  }
};

std::string iso_in(long long seconds) {
  return utc_iso_with_offset(utils::clock().now() + std::chrono::seconds(seconds));
}

// An action of a queued job, due when the server sends it (the agent's
// recorded clock runs ahead of the server's real one).
json due_now(json action) {
  action["serverTime"] = "2026-01-01T00:00:00+00:00";
  action["executeAt"] = "2026-01-01T00:00:00+00:00";
  if (!action.contains("maxRuntime")) action["maxRuntime"] = 600;
  return action;
}

class JobHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    zavro_test::start_service_against(service, server, root.path());
    zavro_test::log_in_directly(service, server);  // as after the first login
  }

  std::unique_ptr<FakeJobHandler> handler(ChildScript script = {}) {
    return std::make_unique<FakeJobHandler>(*service.apiService, *service.identity.agent_uuid, service, script);
  }

  static json action(const json& overrides) {
    json a{{"jobId", 11},
           {"jobTaskId", 12},
           {"jobTaskHardwareId", 13},
           {"actionId", 14},
           {"stackPosition", 1},
           {"actor", "service"},
           {"command", "execute"},
           {"arg1", "true"},
           {"serverTime", iso_in(0)},
           {"executeAt", iso_in(0)},
           {"maxRuntime", 100}};
    for (auto& [k, v] : overrides.items()) a[k] = v;
    return a;
  }

  std::vector<json> results() {
    std::vector<json> bodies;
    for (const auto& r : server.requests_to("sendLastActionResult")) bodies.push_back(r.json_body());
    return bodies;
  }

  json watchdog() { return json::parse(read_text(root / "current_action_json.txt")); }

  RecordingClock clock;
  ScopedClock scoped{clock};
  TestServer server;
  TempDir root;
  HookService service{root.path()};
};

}  // namespace

TEST_F(JobHandlerTest, DecisionTable) {
  struct Case {
    const char* name;
    json overrides;
    long long seconds;
    bool finish;
    size_t children;
    std::vector<std::string> hooks;
  };
  const std::vector<Case> cases = {
      {"nothing todo due in the past", {{"command", "nothing todo"}, {"executeAt", iso_in(-30)}}, 1, false, 0, {}},
      {"nothing todo due in 90 s", {{"command", "nothing todo"}, {"executeAt", iso_in(90)}}, 90, false, 0, {}},
      {"nothing todo of any actor", {{"actor", "kestrup"}, {"command", "nothing todo"}}, 1, false, 0, {}},
      {"service sleep", {{"command", "sleep"}, {"executeAt", iso_in(5)}}, 5, false, 0, {}},
      {"due in 11 s: sleep first", {{"executeAt", iso_in(11)}}, 11, false, 0, {}},
      {"due in 10 s: run now", {{"executeAt", iso_in(10)}}, 0, false, 1, {}},
      {"restart", {{"command", "restart"}}, 60, false, 0, {"restart"}},
      {"reauth", {{"command", "reauth"}}, 60, false, 0, {}},
      {"disable", {{"command", "disable"}}, 1, false, 0, {"disable"}},
      {"uninstall", {{"command", "uninstall"}}, 1, false, 0, {"uninstall"}},
      {"restart of another actor runs in a child", {{"actor", "other"}, {"command", "restart"}}, 0, false, 1, {}},
      {"finish", {{"actor", "finish"}, {"command", "finish"}}, 60, true, 0, {}},
      {"jobId 0 runs and ends the job", {{"jobId", 0}}, 0, true, 1, {}},
      {"negative jobTaskId", {{"jobTaskId", -5}}, 0, true, 1, {}},
      {"hardware id null", {{"jobTaskHardwareId", nullptr}}, 0, true, 1, {}},
      {"hardware id as text", {{"jobTaskHardwareId", "13"}}, 0, true, 1, {}},
      {"hardware id with a fraction", {{"jobTaskHardwareId", 13.5}}, 0, true, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.hooks.clear();
    auto h = handler();
    EXPECT_EQ(h->process(action(c.overrides)), c.seconds);
    EXPECT_EQ(h->finish_job(), c.finish);
    EXPECT_EQ(h->started.size(), c.children);
    EXPECT_EQ(service.hooks, c.hooks);
  }
  // None of these was reported by the thread, and no token was renewed.
  EXPECT_TRUE(results().empty());
  EXPECT_TRUE(server.requests_to("jwt_nonce").empty());
}

TEST_F(JobHandlerTest, TokenIsRenewedBeforeAnActionThatOutlastsIt) {
  // The token lasts an hour: a child allowed a day gets a renewed one.
  auto h = handler();
  h->process(action({{"maxRuntime", 86400}}));
  EXPECT_EQ(server.requests_to("jwt_login").size(), 1u);
  EXPECT_EQ(h->started.at(0).bearer_token, service.session.jwt_token.get());
  h->process(action({{"maxRuntime", 600}}));
  EXPECT_EQ(server.requests_to("jwt_login").size(), 1u);
}

TEST_F(JobHandlerTest, JobIdsAndJobKey) {
  auto h = handler();
  EXPECT_FALSE(h->job_key());
  h->process(action({{"command", "nothing todo"}}));
  EXPECT_EQ(h->job_key()->dump(), json({{"jobId", 11}, {"jobTaskId", 12}, {"jobTaskHardwareId", 13}}).dump());
  h->process(action({{"actor", "finish"}, {"command", "finish"}}));
  EXPECT_FALSE(h->job_key());
  h->process(action({{"jobId", -1}, {"command", "nothing todo"}}));
  EXPECT_FALSE(h->job_key());
}

TEST_F(JobHandlerTest, DueTimeIsTheDifferenceOfTheTwoDateTimes) {
  auto h = handler();
  // Offsets are honoured and the fraction is dropped.
  EXPECT_EQ(h->process(action({{"command", "nothing todo"},
                               {"serverTime", "2026-01-01T01:00:00+01:00"},
                               {"executeAt", "2026-01-01T00:01:30.9Z"}})),
            90);
  // Missing ones are now.
  json a = action({{"command", "nothing todo"}});
  a.erase("executeAt");
  a.erase("serverTime");
  EXPECT_EQ(h->process(a), 1);
  // A date-time that cannot be read ends the thread (the body catches the error).
  EXPECT_THROW(h->process(action({{"command", "nothing todo"}, {"executeAt", "soon"}})), std::runtime_error);
}

TEST_F(JobHandlerTest, SetWaitingTime) {
  auto h = handler();
  EXPECT_EQ(h->process(action({{"command", "set_waiting_time"}, {"maxRuntime", 300}})), 0);
  EXPECT_EQ(service.waiting_time(), 300);
  // Without a usable maxRuntime the waiting time stays.
  for (const json& value : {json(nullptr), json("600"), json(-5)}) {
    json a = action({{"command", "set_waiting_time"}, {"maxRuntime", value}});
    if (value.is_null()) a.erase("maxRuntime");
    EXPECT_EQ(h->process(a), 0);
    EXPECT_EQ(service.waiting_time(), 300);
  }
}

TEST_F(JobHandlerTest, TimeLimitOfTheChild) {
  struct Case {
    const char* name;
    json max_runtime;  // null: absent
    ChildScript child;
    long long seconds;
    std::optional<long long> limit;  // of a started child
    std::optional<std::string> error_code;
    std::string msg;
  };
  ChildScript overrun;
  overrun.ends_in_time = false;
  overrun.result_flag = ac::NOT_SEND_ACTION_RESULT;
  overrun.state = ac::ACTION_SUBPROCESS_STATE_RUNNING;
  const std::vector<Case> cases = {
      {"absent: a day less 30 s", nullptr, {}, 0, 86370, std::nullopt, ""},
      {"300", 300, {}, 0, 270, std::nullopt, ""},
      {"29 is refused", 29, {}, 60, std::nullopt, "ACTION_TIMEOUT", "Action got too less duration -1"},
      {"30 starts the child with no time at all", 30, overrun, 10, 0, "ACTION_KILLED",
       "Action Subprocess 4242:service/execute exited with -9 without sending sendLastActionResult. State 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    auto h = handler(c.child);
    json a = action({{"maxRuntime", c.max_runtime}});
    if (c.max_runtime.is_null()) a.erase("maxRuntime");
    EXPECT_EQ(h->process(a), c.seconds);
    ASSERT_EQ(h->started.size(), c.limit ? 1u : 0u);
    if (c.limit) {
      EXPECT_EQ(h->started[0].action_config["maxRuntime"], *c.limit);
      EXPECT_EQ(h->waits.at(0), static_cast<double>(*c.limit));
    }
    const auto sent = results();
    ASSERT_EQ(sent.size(), c.error_code ? 1u : 0u);
    if (c.error_code) {
      EXPECT_EQ(sent[0]["error_code"], *c.error_code);
      EXPECT_EQ(sent[0]["msg"], c.msg);
      EXPECT_EQ(sent[0]["ok"], false);
      EXPECT_EQ(sent[0]["returnCode"], 999);
    }
  }
}

TEST_F(JobHandlerTest, OutcomesOfTheChild) {
  struct Case {
    const char* name;
    bool ends_in_time;
    int result_flag;
    bool fails_to_start;
    long long seconds;
    std::optional<std::string> error_code;
  };
  const Case cases[] = {
      {"sent its result", true, ac::SEND_ACTION_RESULT_OK, false, 0, std::nullopt},
      {"ended without result", true, ac::NOT_SEND_ACTION_RESULT, false, 10, "ACTION_CRASHED"},
      {"overran after sending its result", false, ac::SEND_ACTION_RESULT_OK, false, 60, std::nullopt},
      {"overran without result", false, ac::NOT_SEND_ACTION_RESULT, false, 10, "ACTION_KILLED"},
      {"could not be started", true, ac::NOT_SEND_ACTION_RESULT, true, 10, "ACTION_CRASHED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    ChildScript script;
    script.ends_in_time = c.ends_in_time;
    script.result_flag = c.result_flag;
    script.fails_to_start = c.fails_to_start;
    auto h = handler(script);
    EXPECT_EQ(h->process(action({{"maxRuntime", 100}})), c.seconds);
    const auto sent = results();
    ASSERT_EQ(sent.size(), c.error_code ? 1u : 0u);
    if (c.error_code) {
      EXPECT_EQ(sent[0]["error_code"], *c.error_code);
      EXPECT_EQ(sent[0]["maxRuntime"], 70);  // the record as amended
    }
  }
}

TEST_F(JobHandlerTest, ChildArguments) {
  auto h = handler();
  const json a = action({{"maxRuntime", 100}});
  h->process(a);
  ASSERT_EQ(h->started.size(), 1u);
  const auto& args = h->started[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : args.server_config.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"serverHost", "username", "password", "token", "agent_uuid", "org_uuid"}));
  EXPECT_EQ(args.server_config["serverHost"], server.base_url());
  EXPECT_EQ(args.server_config["password"], server.org_password());
  EXPECT_EQ(args.server_config["org_uuid"], server.org_uuid());
  EXPECT_EQ(args.bearer_token, service.session.jwt_token.get());
  EXPECT_EQ(args.other_jobs_running, json::array());
  json expected = a;
  expected["maxRuntime"] = 70;
  EXPECT_EQ(args.action_config, expected);
}

TEST_F(JobHandlerTest, EncryptedPayload) {
  auto encrypt = [&](const json& secret, EVP_PKEY* key) { return utils::jwt_utils::encrypt_str(secret.dump(), key); };
  EVP_PKEY* agent_key = service.identity.keys->public_key.get();

  // Decrypted keys join the action; identity keys stay and logging stays reduced.
  auto h = handler();
  const json secret{{"arg1", "s3cret"}, {"jobId", 999}, {"actionId", 998}, {"disable_logging", false}};
  h->process(action({{"encrypted_payload", encrypt(secret, agent_key)}, {"arg1", "placeholder"}}));
  ASSERT_EQ(h->started.size(), 1u);
  const json& config = h->started[0].action_config;
  EXPECT_EQ(config["arg1"], "s3cret");
  EXPECT_EQ(config["jobId"], 11);
  EXPECT_EQ(config["actionId"], 14);
  EXPECT_EQ(config["disable_logging"], true);
  EXPECT_EQ(config["encrypted_payload"], json::object());

  // Payloads that cannot be used are refused before any child starts.
  const auto other_key = utils::openssl::KeyPtr(EVP_EC_gen("P-256"));
  const json bad[] = {encrypt(secret, other_key.get()), encrypt(json::array({1}), agent_key), json("not a payload")};
  for (const auto& payload : bad) {
    SCOPED_TRACE(payload.dump().substr(0, 40));
    server.clear_requests();
    auto refused = handler();
    EXPECT_EQ(refused->process(action({{"encrypted_payload", payload}})), 60);
    EXPECT_TRUE(refused->started.empty());
    const auto sent = results();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["error_code"], "ACTION_DECRYPTION_FAILED");
    EXPECT_EQ(sent[0]["msg"], "Failed to decrypt action payload");
  }

  // An empty payload is no payload.
  auto plain = handler();
  plain->process(action({{"encrypted_payload", json::object()}}));
  EXPECT_EQ(plain->started.size(), 1u);
}

TEST_F(JobHandlerTest, WatchdogEntriesOfServiceCommands) {
  auto h = handler();
  const auto now = clock.now();
  h->process(action({{"command", "reboot"}, {"maxRuntime", 630}}));
  EXPECT_EQ(watchdog()["action"], "reboot");
  EXPECT_EQ(watchdog()["end_ts"], utils::time_utils::local_iso(now + std::chrono::seconds(600)));
  clock.advance(std::chrono::seconds(601));
  h->process(action({{"command", "reauth"}}));
  EXPECT_EQ(watchdog()["action"], "reauth");
  clock.advance(std::chrono::seconds(121));
  h->process(action({{"command", "restart"}}));
  EXPECT_EQ(watchdog()["action"], "restart");
}

TEST_F(JobHandlerTest, OneJobFromPollToFinish) {
  const json key =
      server.add_job({due_now({{"actor", "service"}, {"command", "execute"}, {"arg1", "true"}}),
                      due_now({{"actor", "service"}, {"command", "set_waiting_time"}, {"maxRuntime", 120}})});
  auto h = handler();
  h->run();
  EXPECT_EQ(h->started.size(), 1u);
  EXPECT_EQ(service.waiting_time(), 120);
  std::vector<std::string> endpoints;
  for (const auto& r : server.requests()) endpoints.push_back(r.endpoint);
  EXPECT_EQ(endpoints, (std::vector<std::string>{"getNextJob", "getNextActionForJob", "getNextActionForJob"}));
  const auto polls = server.requests_to("getNextActionForJob");
  EXPECT_NE(polls[0].decoded_path().find("/getNextActionForJob/" + key["jobId"].dump() + "/" + key["jobTaskId"].dump() +
                                         "/" + key["jobTaskHardwareId"].dump()),
            std::string::npos);
  EXPECT_EQ(server.requests_to("getNextJob")[0].json_body(), json::array());
  EXPECT_NE(server.requests_to("getNextJob")[0].query_param("uptimeInMs"), "NOT_SET");
  EXPECT_EQ(watchdog()["action"], "get_next job");
  EXPECT_FALSE(h->job_key());
}

TEST_F(JobHandlerTest, JobEndsWhenARequestFails) {
  server.add_job({due_now({{"actor", "service"}, {"command", "execute"}})});
  server.set_fault(Fault::kNotSigned);
  auto h = handler();
  h->run();
  EXPECT_TRUE(h->started.empty());
  server.set_fault(Fault::kNone);

  // A failing getNextActionForJob ends the job after its first action.
  auto second = handler();
  server.clear_requests();
  server.queue_response({200, action({}).dump()});
  server.queue_response({500, "{}"});
  second->run();
  EXPECT_EQ(second->started.size(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

// An action nested 100,000 levels deep, as text (no JSON value is built for it).
std::string deeply_nested_action() {
  const size_t depth = 100000;
  return R"({"jobId": 5, "jobTaskId": 6, "jobTaskHardwareId": 7, "actor": "service", "command": "execute", "arg1": )" +
         std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST_F(JobHandlerTest, DeeplyNestedAnswersEndTheJobWithAClearError) {
  CapturedLog log;
  // As the first action of a job: refused before any copy, the thread ends.
  server.queue_response({200, deeply_nested_action()});
  auto first = handler();
  first->run();
  EXPECT_TRUE(first->started.empty());
  EXPECT_NE(log.text().find("getNextJob answer cannot be read"), std::string::npos) << log.text().substr(0, 2000);

  // As the job's next action: the job ends after its first one.
  auto second = handler();
  server.clear_requests();
  server.queue_response({200, action({}).dump()});
  server.queue_response({200, deeply_nested_action()});
  second->run();
  EXPECT_EQ(second->started.size(), 1u);
  EXPECT_NE(log.text().find("getNextActionForJob answer cannot be read"), std::string::npos) << log.text().substr(0, 2000);
}

TEST_F(JobHandlerTest, DeeplyNestedDecryptedPayloadIsRefused) {
  const std::string deep = R"({"arg1": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto h = handler();
  EXPECT_EQ(h->process(action({{"encrypted_payload",
                                utils::jwt_utils::encrypt_str(deep, service.identity.keys->public_key.get())}})),
            60);
  EXPECT_TRUE(h->started.empty());
  const auto sent = results();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error_code"], "ACTION_DECRYPTION_FAILED");
}

TEST_F(JobHandlerTest, TwoJobsAtOnceShareTheJobKeyList) {
  const json first = server.add_job({due_now({{"actor", "service"}, {"command", "execute"}})});
  const json second = server.add_job({due_now({{"actor", "service"}, {"command", "execute"}})});
  auto gate = std::make_shared<Gate>();
  service.child.gate = gate;

  EXPECT_EQ(service.call_server_for_next_job(), 60);
  ASSERT_TRUE(gate->wait_for_waiters(1));  // the first thread runs its action
  EXPECT_EQ(service.get_all_job_ids(), json::array({first}));
  EXPECT_EQ(service.call_server_for_next_job(), 60);
  ASSERT_TRUE(gate->wait_for_waiters(2));
  EXPECT_EQ(service.get_all_job_ids(), json::array({first, second}));

  const auto polls = server.requests_to("getNextJob");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].json_body(), json::array());
  EXPECT_EQ(polls[1].json_body(), json::array({first}));
  // The children learn of every running job, their own included.
  EXPECT_EQ(service.made[1]->started.at(0).other_jobs_running, json::array({first, second}));

  gate->open();
  service.made[0]->join();
  service.made[1]->join();
  EXPECT_EQ(service.listed_job_handlers(), 0u);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 10, 0, 0}));
}

TEST_F(JobHandlerTest, JobThatAnotherThreadHandlesIsDropped) {
  const json first = server.add_job({due_now({{"actor", "service"}, {"command", "execute"}})});
  auto gate = std::make_shared<Gate>();
  service.child.gate = gate;
  service.call_server_for_next_job();
  ASSERT_TRUE(gate->wait_for_waiters(1));

  // The same job again: dropped while its id is 0 or more, handled with a negative one.
  for (const long long job_id : {first["jobId"].get<long long>(), 0LL, -1LL}) {
    SCOPED_TRACE(job_id);
    json again = action({{"jobId", job_id}, {"jobTaskHardwareId", first["jobTaskHardwareId"]}});
    server.queue_response({200, again.dump()});
    auto h = handler();
    h->run();
    EXPECT_EQ(h->started.size(), job_id < 0 ? 1u : 0u);
  }
  gate->open();
  service.made[0]->join();
}

TEST_F(JobHandlerTest, MainLoopStartsNoThreadWhileElevenAreListed) {
  auto gate = std::make_shared<Gate>();
  service.child.gate = gate;
  for (int i = 0; i < 11; ++i) server.add_job({due_now({{"actor", "service"}, {"command", "execute"}})});
  for (int i = 0; i < 11; ++i) service.call_server_for_next_job();
  ASSERT_TRUE(gate->wait_for_waiters(11));
  EXPECT_EQ(service.listed_job_handlers(), 11u);
  EXPECT_EQ(service.call_server_for_next_job(), 60);
  EXPECT_EQ(service.made.size(), 11u);

  gate->open();
  for (auto& h : service.made) h->join();
  EXPECT_EQ(service.call_server_for_next_job(), 60);  // the waiting time: a thread was started
  EXPECT_EQ(service.made.size(), 12u);
  service.made.back()->join();
}

TEST_F(JobHandlerTest, MainLoopLogsInAgainWhenNoAttemptIsUnderWay) {
  // A failed renewal left the state at another word.
  service.session.next_step = std::optional<std::string>("nonce");
  EXPECT_EQ(service.call_server_for_next_job(), 0);
  EXPECT_EQ(service.session.next_step.get(), "run");
  EXPECT_EQ(server.requests_to("jwt_login").size(), 1u);
  EXPECT_TRUE(service.made.empty());

  // When that attempt fails too, the cycle waits.
  server.script_next_steps("jwt_nonce", {"dance"});
  service.session.next_step = std::optional<std::string>("nonce");
  EXPECT_EQ(service.call_server_for_next_job(), 60);
  EXPECT_EQ(clock.sleeps().back(), 60);
  EXPECT_TRUE(service.made.empty());
}

TEST_F(JobHandlerTest, StopKillsTheRunningChildAndTheJobGoesOn) {
  server.add_job({due_now({{"actor", "service"}, {"command", "execute"}})});
  auto gate = std::make_shared<Gate>();
  service.child.gate = gate;
  service.child.result_flag = ac::NOT_SEND_ACTION_RESULT;
  service.call_server_for_next_job();
  ASSERT_TRUE(gate->wait_for_waiters(1));
  service.stop();
  EXPECT_FALSE(service.isrunning);
  service.made[0]->join();  // the kill ended the child's wait
  const auto sent = results();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error_code"], "ACTION_CRASHED");
  EXPECT_EQ(server.requests_to("getNextActionForJob").size(), 1u);
  gate->open();
}

}  // namespace zavro_agent::zavro_service
