// The login handshake: every next-step word, the step limits, the pauses,
// time-stamp errors, the registration, token renewal and the first login's
// trust-store toggle. Most tests answer the steps from a script; the last
// ones talk to the test management server over TLS.
#include <deque>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/service_setup.h"
#include "support/connection_file.h"
#include "support/test_server.h"
#include "support/test_server_crypto.h"
#include "support/test_support.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/zavro_service.h"

namespace zavro_agent::zavro_service {
namespace {

using namespace zavro_test;
using utils::zavro_api_service::HttpResponse;
using utils::zavro_api_service::RequestResult;
using utils::zavro_api_service::ZavroApiService;
namespace crypto = zavro_test::server_crypto;

constexpr const char* kApiHost = "api.zavro.test";

// The answers to the login steps come from a script; every sent body is kept.
class ScriptedService : public ZavroService {
 public:
  using ZavroService::ZavroService;

  void script(const std::string& endpoint, const LoginStepAnswer& answer, int times = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) answers_[endpoint].push_back(answer);
  }
  std::vector<std::pair<std::string, json>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> endpoints() {
    std::vector<std::string> names;
    for (auto& [endpoint, body] : sent()) names.push_back(endpoint);
    return names;
  }
  json body(size_t index) { return sent().at(index).second; }

  std::optional<std::string> register_json;
  int register_json_calls = 0;
  std::vector<std::string> hooks;

  std::optional<std::string> get_register_json() override {
    ++register_json_calls;
    return register_json;
  }
  void agent_restart() override { hooks.push_back("restart"); }
  void agent_uninstall() override { hooks.push_back("uninstall"); }
  void agent_service_disable() override { hooks.push_back("disable"); }
  void agent_update() override { hooks.push_back("update"); }

 protected:
  LoginStepAnswer login_step_request(const std::string& path, const json& body) override {
    const std::string endpoint = path.find("jwt_nonce") != std::string::npos   ? "nonce"
                                 : path.find("jwt_login") != std::string::npos ? "login"
                                                                               : "register";
    std::lock_guard lock(mutex_);
    sent_.emplace_back(endpoint, body);
    auto& queue = answers_[endpoint];
    if (queue.empty()) {
      // A login loop that never ends would hang the test: stop the service instead.
      ADD_FAILURE() << "no scripted answer for " << endpoint;
      stop();
      return {RequestResult{false, std::nullopt, "no scripted answer"}, false};
    }
    LoginStepAnswer answer = queue.front();
    queue.pop_front();
    return answer;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<LoginStepAnswer>> answers_;
  std::vector<std::pair<std::string, json>> sent_;
};

LoginStepAnswer answer(const json& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse response;
  response.status_code = 200;
  response.body = body.dump();
  response.headers = std::move(headers);
  return {RequestResult{true, response, std::nullopt}, false};
}

LoginStepAnswer failure(const std::string& error, bool transport) {
  return {RequestResult{false, std::nullopt, error}, transport};
}

LoginStepAnswer nonce_answer(const std::string& word, json extra = json::object()) {
  json body{{"next_step", word}, {"error_code", nullptr}, {"jwtSalt", "salt-1"}, {"jwtLoginCount", 4}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  return answer(body);
}

// A registered, consistent agent: identity, connection file with join key,
// HTTPS settings, a service client and a usable registration inventory.
struct Agent {
  RecordingClock clock;
  ScopedClock scoped{clock};
  TempDir root;
  crypto::KeyPtr join_key = crypto::generate_ec_key();
  ScriptedService service{root.path()};

  Agent() {
    ConnectionFileFields fields;
    fields.key = zavro_agent::utils::crypto_utils::hex_encode(crypto::private_key_der(join_key.get()));
    root.write("zavro_agent_config.ini", make_connection_file_text(fields));
    root.write("https_config.ini", "[DEFAULT]\ncert_store = certifi\n");
    service.init_jwt_data();
    service.sleep_event = std::make_unique<utils::WakeEvent>();
    service.apiService = std::make_unique<ZavroApiService>(root.path(), json{{"serverHost", "https://api.zavro.test"}});
    service.register_json = R"({"hardwareList": {"Win32_ComputerSystem": [{"DNSHostName": "host-1"}]}})";
    service.start();
  }

  long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }
  std::string token(long long lifetime = 3600, bool with_exp = true) {
    json claims{{"sub", *service.identity.agent_uuid}, {"aud", json::array({kApiHost})}};
    if (with_exp) claims["exp"] = now_seconds() + lifetime;
    claims["iat"] = now_seconds();
    claims["hardwareId"] = 77;
    claims["legacyHardwareToken"] = "lht-1";
    claims["orgUUID"] = "org-from-token";
    return crypto::make_jwt(claims, "secret");
  }
  LoginStepAnswer login_answer(const std::string& token, long long count = 5) {
    return answer({{"lastJwtLoginTimestamp", "2026-12-17T10:00:00+00:00"}, {"jwtLoginCount", count}},
                  {{"Authorization", "Bearer " + token}});
  }
  bool signature_ok(const json& body, const std::vector<std::string>& keys, EVP_PKEY* key, const char* field) {
    json signed_fields = json::object();
    for (const auto& k : keys) signed_fields[k] = body[k];
    return crypto::ecdsa_verify_sha256(key, utils::jwt_utils::canonical_signing_text(signed_fields),
                                       utils::crypto_utils::base64_decode(body[field].get<std::string>()));
  }
  std::string cert_store() {
    return utils::http_utils::HttpsConfigStore(root.path()).get_all()["DEFAULT"]["cert_store"].get<std::string>();
  }
};

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

std::vector<double> repeat(std::vector<double> block, int times) {
  std::vector<double> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), block.begin(), block.end());
  return all;
}

}  // namespace

TEST(LoginStateMachine, NonceAnswerWithLoginLeadsToTheLoginInTheSameAttempt) {
  Agent a;
  a.service.script("nonce", nonce_answer("login"));
  a.service.script("login", a.login_answer(a.token()));
  ASSERT_TRUE(a.service.try_to_login(false));
  EXPECT_EQ(a.service.endpoints(), (std::vector<std::string>{"nonce", "login"}));
  EXPECT_TRUE(a.clock.sleeps().empty());

  const json nonce = a.service.body(0);
  EXPECT_EQ(keys_of(nonce),
            (std::vector<std::string>{"agentUuid", "timestampUtcIsoString", "agentSignatureBase64", "agentVersion"}));
  EXPECT_TRUE(nonce["timestampUtcIsoString"].get<std::string>().ends_with("+00:00"));
  EVP_PKEY* agent_key = a.service.identity.keys->public_key.get();
  EXPECT_TRUE(a.signature_ok(nonce, {"agentUuid", "timestampUtcIsoString"}, agent_key, "agentSignatureBase64"));

  const json login = a.service.body(1);
  EXPECT_EQ(keys_of(login),
            (std::vector<std::string>{"agentUuid", "jwtLoginCount", "jwtSalt", "timestampUtcIsoString",
                                      "agentSignatureBase64", "serviceStartup", "computerStartupTimestamp",
                                      "agentStartupTimestamp", "agentVersion"}));
  EXPECT_EQ(login["jwtLoginCount"], 4);
  EXPECT_EQ(login["jwtSalt"], "salt-1");
  EXPECT_EQ(login["serviceStartup"], true);
  EXPECT_TRUE(a.signature_ok(login, {"agentUuid", "jwtLoginCount", "jwtSalt", "timestampUtcIsoString"}, agent_key,
                             "agentSignatureBase64"));

  // The token went to the service's client with its claims.
  EXPECT_EQ(a.service.session.next_step.get(), "run");
  EXPECT_FALSE(a.service.session.serviceStartup);
  EXPECT_EQ(a.service.apiService->jwt_token_aud(), kApiHost);
  EXPECT_EQ(a.service.session.legacy_token.get(), "lht-1");
  EXPECT_EQ(a.service.apiService->server_config()["token"], "lht-1");
  EXPECT_EQ(a.service.apiService->server_config()["agent_uuid"], *a.service.identity.agent_uuid);
  EXPECT_EQ(a.service.session.org_uuid.get(), "org-from-token");
  EXPECT_EQ(a.service.apiService->server_config()["org_uuid"], "org-from-token");

  const json data = json::parse(read_text(a.root / "certs/last_login_data.json"));
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"lastJwtLoginTimestamp", "jwtLoginCount", "agentUuid", "orgUuid",
                                                     "agentVersion", "jwt_login_server"}));
  EXPECT_EQ(data["jwtLoginCount"], 5);
  EXPECT_EQ(data["orgUuid"], "org-from-token");

  // The next nonce request carries the stored login data.
  a.service.script("nonce", nonce_answer("run"));
  EXPECT_TRUE(a.service.try_to_login(false));
  EXPECT_EQ(a.service.body(2)["jwtLoginCount"], 5);
  EXPECT_EQ(a.service.body(2)["lastJwtLoginTimestamp"], "2026-12-17T10:00:00+00:00");
}

TEST(LoginStateMachine, EveryNextStepWordOfAnAnswer) {
  struct Case {
    std::string word;
    bool logged_in;
    bool still_running;
    size_t requests;  // of a 3-step attempt whose every answer carries the word
    std::vector<double> sleeps;
    std::vector<std::string> hooks;
  };
  const std::vector<Case> cases = {
      {"run", true, true, 1, {}, {}},
      {"wait", false, true, 3, repeat({5, 60}, 3), {}},
      {"retry", false, true, 3, repeat({5, 60}, 3), {}},  // 60, not 10
      {"stop", false, false, 1, {}, {}},
      {"service_restart", false, false, 1, {}, {"restart"}},
      {"service_disable", false, false, 1, {}, {"disable"}},
      {"uninstall", false, false, 1, {}, {"uninstall"}},
      {"recreate_certificate", false, false, 1, {}, {"restart"}},
      {"update_agent", false, false, 1, {}, {"update"}},
      {"dance", false, true, 1, {}, {}},  // unknown: the steps pass without request or pause
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Agent a;
    a.root.write(
        "certs/last_login_data.json",
        json{{"lastJwtLoginTimestamp", "t"}, {"jwtLoginCount", 1}, {"agentUuid", *a.service.identity.agent_uuid}}.dump());
    a.service.script("nonce", nonce_answer(c.word), 3);
    EXPECT_EQ(a.service.try_to_login(false), c.logged_in);
    EXPECT_EQ(a.service.isrunning.load(), c.still_running);
    EXPECT_EQ(a.service.sleep_event->is_set(), !c.still_running);
    EXPECT_EQ(a.service.sent().size(), c.requests);
    EXPECT_EQ(a.clock.sleeps(), c.sleeps);
    EXPECT_EQ(a.service.hooks, c.hooks);
    const bool login_data_kept = std::filesystem::exists(a.root / "certs/last_login_data.json");
    EXPECT_EQ(login_data_kept, c.word != "uninstall" && c.word != "recreate_certificate");
    EXPECT_EQ(std::filesystem::exists(a.root / "certs/agent_uuid.txt"), c.word != "recreate_certificate");
    EXPECT_EQ(std::filesystem::exists(a.root / "certs/agent_cert.pem"), c.word != "recreate_certificate");
    // wait and retry go back to the step that received them.
    if (c.word == "wait" || c.word == "retry") {
      EXPECT_EQ(a.service.session.next_step.get(), "nonce");
    }
  }
}

TEST(LoginStateMachine, AnAnswerWithoutNextStepUsesUpTheStepsWithoutPause) {
  Agent a;
  a.service.script("nonce", answer(json{{"jwtSalt", "s"}}));
  EXPECT_FALSE(a.service.try_to_login(true));
  EXPECT_EQ(a.service.sent().size(), 1u);
  EXPECT_TRUE(a.clock.sleeps().empty());
  EXPECT_FALSE(a.service.session.next_step.get());
}

TEST(LoginStateMachine, LoginWordWithoutANonceAnswerCarriesOutNothing) {
  Agent a;
  a.service.session.next_step = std::optional<std::string>("login");
  const StepOutcome outcome = a.service.process_next_step();
  EXPECT_FALSE(outcome.attempt_over);
  EXPECT_TRUE(a.service.sent().empty());
  EXPECT_TRUE(a.clock.sleeps().empty());
  EXPECT_EQ(a.service.session.next_step.get(), "login");
}

TEST(LoginStateMachine, StepLimitsAreTenWhenForcedAndThreeOtherwise) {
  for (const bool force : {true, false}) {
    SCOPED_TRACE(force);
    Agent a;
    a.service.script("nonce", nonce_answer("wait"), 20);
    EXPECT_FALSE(a.service.try_to_login(force));
    const size_t steps = force ? 10 : 3;
    EXPECT_EQ(a.service.sent().size(), steps);
    EXPECT_EQ(a.clock.sleeps(), repeat({5, 60}, static_cast<int>(steps)));
  }
}

TEST(LoginStateMachine, FailedRequestPausesAndRepeatsTheStep) {
  for (const bool transport : {false, true}) {
    SCOPED_TRACE(transport);
    Agent a;
    a.service.script("nonce", failure(transport ? "Request Exception refused" : "Timeout", transport));
    a.service.script("nonce", nonce_answer("run"));
    EXPECT_TRUE(a.service.try_to_login(false));
    EXPECT_EQ(a.service.endpoints(), (std::vector<std::string>{"nonce", "nonce"}));
    EXPECT_EQ(a.clock.sleeps(), (std::vector<double>{5, 60}));
    // Only a transport failure marks the attempt for the trust-store toggle.
    EXPECT_EQ(a.service.session.ssl_error.load(), transport);
  }
}

TEST(LoginStateMachine, ErrorInsideAStepPausesAndKeepsTheWord) {
  Agent a;
  a.service.script("nonce", nonce_answer("login"));
  a.service.script("login", answer(json::object(), {{"Authorization", "Bearer-without-blank"}}));
  a.service.script("login", a.login_answer(a.token()));
  EXPECT_TRUE(a.service.try_to_login(false));
  EXPECT_EQ(a.service.endpoints(), (std::vector<std::string>{"nonce", "login", "login"}));
  EXPECT_EQ(a.clock.sleeps(), (std::vector<double>{5, 60}));

  // A missing identity fails the step the same way.
  Agent b;
  b.service.identity.keys.reset();
  b.service.session.next_step = std::optional<std::string>("nonce");
  EXPECT_FALSE(b.service.process_next_step().attempt_over);
  EXPECT_TRUE(b.service.sent().empty());
  EXPECT_EQ(b.clock.sleeps(), (std::vector<double>{5, 60}));
}

TEST(LoginStateMachine, TimestampErrorMakesTheAttemptUseTheServerTime) {
  Agent a;
  a.service.script("nonce", nonce_answer("nonce", {{"error_code", "timestamp_error"},
                                                   {"serverTimeUtcIsoString", "2030-05-06T07:08:09.5+02:00"}}));
  a.service.script("nonce", nonce_answer("login"));
  a.service.script("login", a.login_answer(a.token()));
  ASSERT_TRUE(a.service.try_to_login(true));
  const std::string server_time = "2030-05-06T05:08:09.500000+00:00";
  EXPECT_NE(a.service.body(0)["timestampUtcIsoString"], server_time);
  EXPECT_EQ(a.service.body(1)["timestampUtcIsoString"], server_time);
  EXPECT_EQ(a.service.body(2)["timestampUtcIsoString"], server_time);

  // The next attempt uses the agent's clock again.
  a.service.script("nonce", nonce_answer("run"));
  ASSERT_TRUE(a.service.try_to_login(false));
  EXPECT_NE(a.service.body(3)["timestampUtcIsoString"], server_time);

  // A server time that cannot be read is left out.
  a.service.script("nonce",
                   nonce_answer("run", {{"error_code", "timestamp_error"}, {"serverTimeUtcIsoString", "yesterday"}}));
  a.service.session.next_step = std::optional<std::string>("nonce");
  a.service.session.server_time = std::nullopt;
  EXPECT_TRUE(a.service.update_nonce().ok);
  EXPECT_FALSE(a.service.session.server_time.get());
}

TEST(LoginStateMachine, LoginAnswersThatFail) {
  Agent a;
  struct Case {
    const char* name;
    LoginStepAnswer reply;
    std::optional<std::string> word_after;
  };
  const std::vector<Case> cases = {
      {"no header takes the body's word", answer({{"next_step", "register"}}), "register"},
      {"no header, body not JSON",
       {RequestResult{true, HttpResponse{200, "", {}, "<html>"}, std::nullopt}, false},
       "login"},
      {"expired token", a.login_answer(a.token(-10)), "login"},
      {"token without exp", a.login_answer(a.token(0, false)), "login"},
      {"token that does not decode", answer(json::object(), {{"Authorization", "Bearer not-a-jwt"}}), "login"},
      {"request failed", failure("Wrong Status Code 500", false), "login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.service.session.nonce = json{{"jwtSalt", "s"}, {"jwtLoginCount", 1}};
    a.service.session.next_step = std::optional<std::string>("login");
    a.service.script("login", c.reply);
    EXPECT_FALSE(a.service.login().ok);
    EXPECT_EQ(a.service.session.next_step.get(), c.word_after);
    EXPECT_FALSE(a.service.session.jwt_token.get());
  }
  EXPECT_FALSE(std::filesystem::exists(a.root / "certs/last_login_data.json"));

  // A login count of 0 logs in but is not stored.
  a.service.script("login", a.login_answer(a.token(), 0));
  EXPECT_TRUE(a.service.login().ok);
  EXPECT_FALSE(std::filesystem::exists(a.root / "certs/last_login_data.json"));
}

TEST(LoginStateMachine, RegistrationIsSignedByAgentAndJoinKey) {
  Agent a;
  a.service.script("nonce", nonce_answer("register"));
  a.service.script("register", answer({{"ok", true}, {"next", "registered"}, {"next_step", "nonce"}}));
  a.service.script("nonce", nonce_answer("login"));
  a.service.script("login", a.login_answer(a.token()));
  ASSERT_TRUE(a.service.try_to_login(true));
  EXPECT_EQ(a.service.endpoints(), (std::vector<std::string>{"nonce", "register", "nonce", "login"}));

  const json reg = a.service.body(1);
  const std::vector<std::string> signed_keys = {
      "username", "password", "agentUuid", "hostName", "timestampUtcIsoString", "fullInventoryJson"};
  std::vector<std::string> all = signed_keys;
  for (const char* k : {"agentPublicKeyBase64", "agentSignatureBase64", "agentCertBase64", "serverSignatureBase64"})
    all.push_back(k);
  EXPECT_EQ(keys_of(reg), all);
  EXPECT_EQ(reg["username"], ConnectionFileFields{}.username);
  EXPECT_EQ(reg["password"], ConnectionFileFields{}.password);
  EXPECT_EQ(reg["fullInventoryJson"], *a.service.register_json);
  EXPECT_TRUE(a.signature_ok(reg, signed_keys, a.service.identity.keys->public_key.get(), "agentSignatureBase64"));
  EXPECT_TRUE(a.signature_ok(reg, signed_keys, a.join_key.get(), "serverSignatureBase64"));
  EXPECT_EQ(reg["agentPublicKeyBase64"], utils::jwt_utils::public_key_der_base64(a.service.identity.keys->public_key.get()));
}

TEST(LoginStateMachine, RefusedRegistrationWithWaitPausesTwiceAndRegistersAgain) {
  Agent a;
  a.service.script("nonce", nonce_answer("register"));
  a.service.script("register", answer({{"ok", false}, {"next", "not approved"}, {"next_step", "wait"}}));
  a.service.script("register", answer({{"ok", true}, {"next_step", "run"}}));
  EXPECT_TRUE(a.service.try_to_login(false));
  EXPECT_EQ(a.service.endpoints(), (std::vector<std::string>{"nonce", "register", "register"}));
  EXPECT_EQ(a.clock.sleeps(), (std::vector<double>{5, 60, 5, 60}));
  EXPECT_EQ(a.service.register_json_calls, 2);
}

TEST(LoginStateMachine, UnusableRegistrationInventoryIsTriedFourTimes) {
  Agent a;
  a.service.register_json.reset();
  a.service.update_watchdog_file("registering", 900);
  a.service.session.next_step = std::optional<std::string>("register");
  EXPECT_FALSE(a.service.process_next_step().attempt_over);
  EXPECT_EQ(a.service.register_json_calls, 4);
  EXPECT_TRUE(a.service.sent().empty());
  EXPECT_EQ(a.clock.sleeps(), (std::vector<double>{5, 300, 5, 300, 5, 300, 5, 60}));
  EXPECT_EQ(a.service.session.next_step.get(), "register");
  EXPECT_FALSE(std::filesystem::exists(a.root / "current_action_json.txt"));
}

TEST(LoginStateMachine, RegistrationNeedsTheJoinKey) {
  Agent a;
  a.root.write("zavro_agent_config.ini", make_connection_file_text({}));
  const StepResult result = a.service.jwt_register_agent();
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find("Outdated connection file"), std::string::npos);
  EXPECT_TRUE(a.service.sent().empty());
}

TEST(LoginStateMachine, ValidateRegisterJson) {
  Agent a;
  struct Case {
    std::optional<std::string> text;
    bool usable;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"not json", false},
      {"[]", false},
      {R"({"other": 1})", false},
      {R"({"hardwareList": []})", false},
      {R"({"hardwareList": {}})", false},  // no Win32_ComputerSystem: one empty object, no host name
      {R"({"hardwareList": {"Win32_ComputerSystem": []}})", false},
      {R"({"hardwareList": {"Win32_ComputerSystem": [{"DNSHostName": ""}]}})", false},
      {R"({"hardwareList": {"Win32_ComputerSystem": [{"DNSHostName": null}]}})", false},
      {R"({"hardwareList": {"Win32_ComputerSystem": [{"DNSHostName": 5}]}})", false},
      {R"({"hardwareList": {"Win32_ComputerSystem": ["text"]}})", false},
      {R"({"hardwareList": {"Win32_ComputerSystem": [{"DNSHostName": "h"}, {}]}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(a.service.validate_register_json(c.text), c.usable);
  }
}

TEST(LoginStateMachine, RenewalOnlyWhenTheTokenRunsShort) {
  struct Case {
    const char* name;
    std::optional<long long> lifetime;  // none: no token
    long long minimum;
    size_t requests;  // every nonce request fails
  };
  const Case cases[] = {
      {"still valid", 2000, 1200, 0},
      {"short: three steps", 1000, 1200, 3},
      {"expired: ten steps", -100, 1200, 10},
      {"no token: ten steps", std::nullopt, 1200, 10},
      {"reauth of a valid token", 100, -1, 0},
      {"reauth of a token expired one second ago", -1, -1, 0},
      {"reauth of a token expired two seconds ago", -2, -1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    if (c.lifetime) a.service.apiService->set_bearer_token(a.token(*c.lifetime));
    a.service.script("nonce", failure("Timeout", false), 10);
    a.service.check_jwt_expired(c.minimum);
    EXPECT_EQ(a.service.sent().size(), c.requests);
  }
}

TEST(LoginStateMachine, ConcurrentRenewalsMakeOneAttempt) {
  Agent a;
  a.service.apiService->set_bearer_token(a.token(1000));
  a.service.script("nonce", nonce_answer("login"), 2);
  a.service.script("login", a.login_answer(a.token()), 2);
  std::thread first([&] { a.service.check_jwt_expired(1200); });
  std::thread second([&] { a.service.check_jwt_expired(1200); });
  first.join();
  second.join();
  EXPECT_EQ(a.service.endpoints(), (std::vector<std::string>{"nonce", "login"}));
}

TEST(LoginStateMachine, FirstLoginTogglesTheTrustStoreAfterTransportFailuresOnly) {
  struct Case {
    const char* name;
    std::vector<bool> failed_attempts;  // per failed attempt: transport failure or time-out
    std::string cert_store;
  };
  const Case cases[] = {
      {"three transport failures", {true, true, true}, "system"},
      {"two transport failures and a time-out", {true, false, true}, "certifi"},
      {"time-outs only", {false, false}, "certifi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.service.apiService->set_server_config_value("marker", "first client");
    for (bool transport : c.failed_attempts)
      a.service.script("nonce", failure(transport ? "Request Exception refused" : "Timeout", transport), 10);
    a.service.script("nonce", nonce_answer("login"));
    a.service.script("login", a.login_answer(a.token(24 * 3600)));  // still valid after the pauses
    a.service.first_login();
    EXPECT_TRUE(a.service.loggedin);
    EXPECT_EQ(a.cert_store(), c.cert_store);
    EXPECT_FALSE(a.service.session.ssl_error);
    // After a toggle the service's own client is built anew with the new settings.
    const bool toggled = std::find(c.failed_attempts.begin(), c.failed_attempts.end(), true) != c.failed_attempts.end();
    EXPECT_EQ(!a.service.apiService->server_config().contains("marker"), toggled);
    EXPECT_EQ(a.service.apiService->jwt_token_aud(), kApiHost);
    // Each failed attempt: ten failed steps, then the 600-second pause.
    std::vector<double> expected;
    for (size_t i = 0; i < c.failed_attempts.size(); ++i) {
      auto attempt = repeat({5, 60}, 10);
      expected.insert(expected.end(), attempt.begin(), attempt.end());
      expected.insert(expected.end(), {5, 600});
    }
    EXPECT_EQ(a.clock.sleeps(), expected);
  }
}

TEST(LoginStateMachine, FirstLoginEndsWhenAWordStopsTheService) {
  Agent a;
  a.service.script("nonce", nonce_answer("stop"));
  a.service.first_login();
  EXPECT_FALSE(a.service.loggedin);
  EXPECT_FALSE(a.service.isrunning);
  EXPECT_EQ(a.service.sent().size(), 1u);
}

TEST(LoginStateMachine, ProgressivePause) {
  Agent a;
  a.service.sleep_waiting_for_server_progressiv(10);
  a.service.sleep_waiting_for_server_progressiv(300);
  a.service.session.register_try_count = 11;
  a.service.sleep_waiting_for_server_progressiv(60);
  a.service.session.register_try_count = 101;
  a.service.sleep_waiting_for_server_progressiv(60);
  EXPECT_EQ(a.clock.sleeps(), (std::vector<double>{5, 60, 5, 300, 5, 600, 5, 3600}));
  a.service.reset_sleep_progress_try_count();
  EXPECT_EQ(a.service.session.register_try_count, 0);
}

// ------------------------------------------------ against the test server

namespace {

class InventoryService : public ZavroService {
 public:
  using ZavroService::ZavroService;
  std::optional<std::string> get_register_json() override {
    return R"({"hardwareList": {"Win32_ComputerSystem": [{"DNSHostName": "host-1", "Domain": ""}]}})";
  }
};

class LoginOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    zavro_test::start_service_against(service, server, root.path());
  }
  std::vector<std::string> endpoints() {
    std::vector<std::string> names;
    for (const auto& r : server.requests()) names.push_back(r.endpoint);
    return names;
  }

  RecordingClock clock;
  ScopedClock scoped{clock};
  TestServer server;
  TempDir root;
  InventoryService service{root.path()};
};

}  // namespace

TEST_F(LoginOverTls, FreshAgentRegistersAndLogsIn) {
  service.first_login();
  ASSERT_TRUE(service.loggedin);
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"jwt_nonce", "register", "jwt_nonce", "jwt_login"}));
  const auto requests = server.requests();
  EXPECT_FALSE(requests[0].agent_signature_ok);  // the server knows no key of this agent yet
  for (const auto& r : requests) {
    if (&r != &requests[0]) {
      EXPECT_EQ(r.agent_signature_ok, true) << r.endpoint;
    }
    EXPECT_EQ(r.agent_uuid, *service.identity.agent_uuid);
    EXPECT_EQ(r.query_param("hostname"), host_name());
  }
  EXPECT_EQ(server.requests_to("register").at(0).join_key_signature_ok, true);
  EXPECT_EQ(service.apiService->jwt_token_aud(), server.api_host());
  EXPECT_EQ(service.session.org_uuid.get(), server.org_uuid());
  EXPECT_TRUE(service.session.legacy_token.get());
  EXPECT_TRUE(clock.sleeps().empty());
  const json data = json::parse(read_text(root / "certs/last_login_data.json"));
  EXPECT_EQ(data["jwt_login_server"], server.base_url());
  EXPECT_EQ(data["jwtLoginCount"], 1);
}

TEST_F(LoginOverTls, UnsignedOrWronglySignedAnswerIsRefusedAndRetried) {
  for (const Fault fault : {Fault::kNotSigned, Fault::kBadSignature}) {
    server.clear_requests();
    server.set_fault(fault, 1);
    EXPECT_TRUE(service.try_to_login(true));
    EXPECT_EQ(server.requests_to("jwt_nonce").size(), fault == Fault::kNotSigned ? 3u : 2u);
    EXPECT_FALSE(service.session.ssl_error);
  }
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5, 60, 5, 60}));
}

TEST_F(LoginOverTls, UntrustedServerCertificateIsATransportFailure) {
  server.set_untrusted_certificate(true);
  EXPECT_FALSE(service.try_to_login(false));
  EXPECT_TRUE(service.session.ssl_error);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace zavro_agent::zavro_service
