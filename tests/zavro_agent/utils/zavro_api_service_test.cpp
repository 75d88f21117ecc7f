#include "zavro_agent/utils/zavro_api_service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/captured_log.h"
#include "support/connection_file.h"
#include "support/test_server.h"
#include "support/test_server_crypto.h"
#include "support/test_support.h"
#include "zavro_agent/constants/public_keys.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/utils/string_utils.h"

namespace zavro_agent::utils::zavro_api_service {
namespace {

using zavro_test::CannedResponse;
using zavro_test::Fault;
using zavro_test::RecordingClock;
using zavro_test::ScopedClock;
using zavro_test::TempDir;
using zavro_test::TestServer;

constexpr double kShortTimeout = 0.3;
// For requests that must fail on the certificate, not on time: loading a
// whole trust store and the handshake can take long under the sanitizers.
constexpr double kRefusalTimeout = 10;

// A TCP port that takes connections into its backlog and never answers:
// connecting works, the TLS handshake waits forever.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("silent listener");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A loopback port where nothing listens.
std::string refused_host() {
  SilentListener closed_soon;
  return closed_soon.host();
}

class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.write_agent_root(root_.path());
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
  }

  std::unique_ptr<ZavroApiService> client(const json& action = json::object()) {
    json config = {{"serverHost", server_.base_url()},
                   {"username", server_.org_uuid()},
                   {"password", "pw"},
                   {"ws_server", server_.host()},
                   {"org_uuid", "org-1"},
                   {"agent_uuid", "agent-1"}};
    return std::make_unique<ZavroApiService>(root_.path(), config, action);
  }

  // A token that the client accepts, its audience the given host.
  std::string token_for(const std::string& aud) {
    json claims = server_.token_claims("agent-1");
    claims["aud"] = json::array({aud});
    return server_.issue_token(claims);
  }

  static std::string path_of(const std::string& url) { return url.substr(url.find('/', 8)); }

  TempDir root_;
  TestServer server_{{.require_token = false}};
};

// --- URL expansion ------------------------------------------------------------

TEST_F(ApiServiceTest, TemplateFieldsComeFromConfigThenActionThenExtraData) {
  auto api = client({{"jobId", 5}, {"jobTaskId", 6}, {"agent_uuid", "from-action"}, {"command", "execute"}});
  const std::string url = api->url_expand(ZAVRO_API_SENDACTIONRESULT, spdlog::level::info, std::nullopt,
                                          json{{"jobTaskId", nullptr}, {"actionId", nullptr}, {"stackPosition", 3}});
  EXPECT_EQ(url, server_.base_url() +
                     "/zavro-agent-api-jwt/rest/org-1/from-action/api/sendLastActionResult?jobId=5&jobTaskId=6"
                     "&jobTaskHardwareId=NOT_SET&actionId=None&stackPosition=3&command=execute");
}

TEST_F(ApiServiceTest, NullIdsOfAJobThreadBecomeNone) {
  auto api = client();
  const std::string url = api->url_expand(ZAVRO_API_GETNEXTACTIONFORJOB, spdlog::level::info, std::nullopt,
                                          json{{"jobId", nullptr}, {"jobTaskId", nullptr}, {"jobTaskHardwareId", nullptr}});
  EXPECT_EQ(path_of(url), "/zavro-agent-api-jwt/rest/org-1/agent-1/api/getNextActionForJob/None/None/None");
}

TEST_F(ApiServiceTest, ValuesAreTextsIntegersBooleansAndNullsInPlainForm) {
  auto api = client();
  const std::string url = api->url_expand("/x/{a}/{b}?c={c}&d={d}&e={e}", spdlog::level::info, std::nullopt,
                                          json{{"a", 12}, {"b", true}, {"c", false}, {"d", 1.5}, {"e", "2.4.2.87"}});
  EXPECT_EQ(path_of(url), "/x/12/True?c=False&d=1.5&e=2.4.2.87");
}

TEST_F(ApiServiceTest, NineMissingFieldsAreNotSetTenGiveUp) {
  auto api = client();
  std::string nine = "/x", ten = "/x";
  for (int i = 0; i < 9; ++i) nine += "/{m" + std::to_string(i) + "}";
  ten = nine + "/{m9}";
  EXPECT_EQ(path_of(api->url_expand(nine)), "/x/NOT_SET/NOT_SET/NOT_SET/NOT_SET/NOT_SET/NOT_SET/NOT_SET/NOT_SET/NOT_SET");
  EXPECT_EQ(api->url_expand(ten), "");
  EXPECT_EQ(api->url_expand("/x/{unclosed"), "");
}

TEST_F(ApiServiceTest, ValuesCannotChangeThePathOrTheQuery) {
  auto api = client();
  const json values = {{"jobId", "../../auth"},      {"jobTaskId", ".."}, {"jobTaskHardwareId", "7?x=1#f"},
                       {"actionId", "1&command=evil"}, {"stackPosition", "50%"}, {"command", "nothing todo"}};
  EXPECT_EQ(path_of(api->url_expand(ZAVRO_API_GETNEXTACTIONFORJOB, spdlog::level::info, std::nullopt, values)),
            "/zavro-agent-api-jwt/rest/org-1/agent-1/api/getNextActionForJob/..%2F..%2Fauth/%2E%2E/7%3Fx=1%23f");
  EXPECT_EQ(path_of(api->url_expand(ZAVRO_API_SENDACTIONRESULT, spdlog::level::info, std::nullopt, values)),
            "/zavro-agent-api-jwt/rest/org-1/agent-1/api/sendLastActionResult?jobId=../../auth&jobTaskId=.."
            "&jobTaskHardwareId=7?x%3D1%23f&actionId=1%26command%3Devil&stackPosition=50%25&command=nothing%20todo");
}

TEST_F(ApiServiceTest, HostChoice) {
  auto api = client();
  EXPECT_EQ(api->url_expand("/p", spdlog::level::info, std::string("login.example:8443")), "https://login.example:8443/p");
  EXPECT_EQ(api->url_expand("/p", spdlog::level::info, std::string("http://plain.example")), "http://plain.example/p");
  EXPECT_EQ(api->url_expand("/p"), server_.base_url() + "/p");  // no token: serverHost
  api->set_bearer_token(token_for("api.example:9443"));
  EXPECT_EQ(api->url_expand("/p"), "https://api.example:9443/p");
  EXPECT_EQ(api->url_expand("/p", spdlog::level::info, std::string("login.example")), "https://login.example/p");
  EXPECT_EQ(api->url_expand("https://other.example/p?a={x}"), "https://other.example/p?a={x}");  // absolute: unchanged
  api->set_server_config_value("serverHost", "bare.example");
  api->set_bearer_token(std::nullopt);
  EXPECT_EQ(api->url_expand("/p"), "https://bare.example/p");
  api->set_server_config_value("serverHost", nullptr);
  EXPECT_EQ(api->url_expand("/p/{jobId}"), "/p/{jobId}");
  EXPECT_FALSE(api->has_server_config());
}

// --- Requests over TLS ------------------------------------------------------

TEST_F(ApiServiceTest, SignedAnswerSucceedsAndTheRequestIsSentAsGiven) {
  auto api = client();
  RequestOptions options;
  options.json = json{{"b", 1}, {"a", "x"}};
  options.params = json{{"fileName", "a b&c.txt"}, {"skipped", nullptr}, {"fileSize", 12}};
  options.headers = {{"X-Extra", "1"}};
  auto result = api->request("post", ZAVRO_API_SENDACTIONRESULT, options);
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.response->status_code, 200);
  EXPECT_EQ(result.response->parse_json(), (json{{"ok", true}}));
  auto requests = server_.requests_to("sendLastActionResult");
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"b":1,"a":"x"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("X-Extra"), "1");
  EXPECT_FALSE(sent.header("Authorization"));
  EXPECT_EQ(sent.query_param("fileName"), "a b&c.txt");
  EXPECT_EQ(sent.query_param("fileSize"), "12");
  EXPECT_FALSE(sent.query_param("skipped"));
  EXPECT_EQ(sent.query_param("command"), "NOT_SET");
  EXPECT_EQ(sent.query_param("jobId"), "NOT_SET");

  auto get = api->request("GET", ZAVRO_API_AGENT_LATEST_VERSION);
  ASSERT_TRUE(get.ok);
  EXPECT_EQ(server_.requests_to("latest_version").at(0).method, "GET");
  auto put = api->request("put", ZAVRO_API_FULLINVENTORY, {.data = std::string("raw")});
  ASSERT_TRUE(put.ok);
  EXPECT_EQ(server_.requests_to("fullInventory").at(0).method, "PUT");
  EXPECT_EQ(server_.requests_to("fullInventory").at(0).body, "raw");
}

TEST_F(ApiServiceTest, BearerGoesOnlyToTheTokensApiHostOverHttps) {
  auto api = client();
  const std::string token = token_for(server_.host());
  api->set_bearer_token(token);
  ASSERT_EQ(api->jwt_token_aud(), server_.host());

  ASSERT_TRUE(api->request("post", ZAVRO_API_CHECK_STATE).ok);
  ASSERT_TRUE(api->request("post", server_.base_url() + "/zavro-agent-api-jwt/rest/o/a/api/check_state").ok);
  const std::string by_name = "https://localhost:" + std::to_string(server_.port());
  ASSERT_TRUE(api->request("post", by_name + "/zavro-agent-api-jwt/rest/o/a/api/check_state").ok);
  ASSERT_TRUE(api->request("post", "/zavro-agent-api-jwt/rest/o/a/api/check_state", {.host = by_name}).ok);
  auto sent = server_.requests_to("check_state");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + token);
  EXPECT_FALSE(sent[2].header("Authorization"));  // same server, other name
  EXPECT_FALSE(sent[3].header("Authorization"));

  // A token for the host without the port covers no URL that names the port.
  api->set_bearer_token(token_for("127.0.0.1"));
  ASSERT_TRUE(api->request("post", server_.base_url() + "/zavro-agent-api-jwt/rest/o/a/api/check_state").ok);
  EXPECT_FALSE(server_.requests_to("check_state").back().header("Authorization"));
}

TEST_F(ApiServiceTest, TokenWithPortSendsEveryTemplateThere) {
  TestServer api_server({.require_token = true});
  json claims = api_server.token_claims("agent-1");
  claims["aud"] = json::array({"localhost:" + std::to_string(api_server.port())});
  const std::string token = api_server.issue_token(claims);
  zavro_agent::utils::fs_utils::write_file_atomic(http_utils::agent_ca_file(root_.path()),
                                                  server_.ca_pem() + api_server.ca_pem());
  auto api = client();
  api->set_bearer_token(token);
  auto result = api->request("post", ZAVRO_API_GETNEXTJOB, {.json = json::array()});
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(api_server.requests_to("getNextJob").at(0).header("Authorization"), "Bearer " + token);
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(ApiServiceTest, UnusableTokensSendNoBearerAndFallBackToServerHost) {
  RecordingClock clock;
  ScopedClock scoped(clock);
  auto api = client();
  json no_aud = server_.token_claims("agent-1");
  no_aud.erase("aud");
  json expired = server_.token_claims("agent-1");
  expired["aud"] = json::array({server_.host()});
  expired["exp"] = 1000;
  json no_exp = expired;
  no_exp.erase("exp");
  for (const json& claims : {no_aud, expired, no_exp}) {
    api->set_bearer_token(server_.issue_token(claims));
    EXPECT_TRUE(api->jwt_token());
    EXPECT_FALSE(api->jwt_token_aud()) << claims.dump();
    EXPECT_EQ(api->url_expand("/p"), server_.base_url() + "/p");
    ASSERT_TRUE(api->request("post", ZAVRO_API_CHECK_STATE).ok);
    EXPECT_FALSE(server_.requests_to("check_state").back().header("Authorization"));
  }
}

TEST_F(ApiServiceTest, OnlyStatus200Succeeds) {
  auto api = client();
  server_.queue_response({.status = 204, .body = ""});
  auto no_content = api->request("post", ZAVRO_API_CHECK_STATE);
  EXPECT_FALSE(no_content.ok);
  ASSERT_TRUE(no_content.response);
  EXPECT_EQ(no_content.response->status_code, 204);
  EXPECT_EQ(no_content.error, "Wrong Status Code 204");

  server_.set_fault(Fault::kStatus, 1);
  server_.set_fault_status(503);
  auto unavailable = api->request("post", ZAVRO_API_CHECK_STATE);
  EXPECT_EQ(unavailable.error, "Wrong Status Code 503");
  EXPECT_EQ(unavailable.response->text(), R"({"ok":true})");
  EXPECT_FALSE(api->ssl_error());
  EXPECT_TRUE(api->request("post", ZAVRO_API_CHECK_STATE).ok);
}

// --- Response signatures ------------------------------------------------------

struct SignatureCase {
  const char* name;
  std::function<void(TestServer&)> arrange;
};

TEST_F(ApiServiceTest, AnswersThatFailTheSignatureCheckAreRefusedUnlessCheckingIsOff) {
  auto without = [](const char* header) {
    return [header](TestServer& s) {
      const std::string body = R"({"ok":true})";
      auto headers = s.signature_headers(body, 1);
      std::erase_if(headers, [&](auto& h) { return h.first == header; });
      s.queue_response({.status = 200, .body = body, .headers = headers, .sign = false});
    };
  };
  const std::vector<SignatureCase> cases = {
      {"unsigned", [](TestServer& s) { s.set_fault(Fault::kNotSigned, 1); }},
      {"no hash header", without("X-MYHASH-B64")},
      {"no signature header", without("X-MYSIGN-B64")},
      {"no key header", without("X-MYPUB-B64")},
      {"unpinned key", [](TestServer& s) { s.set_fault(Fault::kUnpinnedKey, 1); }},
      {"hash of other bytes", [](TestServer& s) { s.set_fault(Fault::kWrongHash, 1); }},
      {"altered signature", [](TestServer& s) { s.set_fault(Fault::kBadSignature, 1); }},
      {"signature of another key", [](TestServer& s) {
         const std::string body = R"({"ok":true})";
         auto headers = s.signature_headers(body, 1);
         headers[2] = s.signature_headers(body, 2)[2];
         s.queue_response({.status = 200, .body = body, .headers = headers, .sign = false});
       }},
      {"not base64", [](TestServer& s) {
         s.queue_response({.status = 200, .body = "{}", .headers = {{"X-MYHASH-B64", "a"}, {"X-MYSIGN-B64", "b"},
                                                                     {"X-MYPUB-B64", "c"}}, .sign = false});
       }},
  };
  auto api = client();
  for (const auto& c : cases) {
    c.arrange(server_);
    auto checked = api->request("post", ZAVRO_API_CHECK_STATE);
    EXPECT_FALSE(checked.ok) << c.name;
    EXPECT_EQ(checked.error, "Certificate missmatch") << c.name;
    ASSERT_TRUE(checked.response) << c.name;
    EXPECT_EQ(checked.response->status_code, 200) << c.name;

    c.arrange(server_);
    auto unchecked = api->request("post", ZAVRO_API_CHECK_STATE, {.validate = false});
    EXPECT_TRUE(unchecked.ok) << c.name;
  }
}

TEST_F(ApiServiceTest, EachPinnedKeyAndCompressedAnswersVerify) {
  auto api = client();
  for (int key = 1; key <= 3; ++key) {
    server_.set_signing_key(key);
    auto result = api->request("post", ZAVRO_API_CHECK_STATE);
    EXPECT_TRUE(result.ok) << "key " << key << ": " << result.error.value_or("");
  }
  server_.set_compress_answers(true);
  auto compressed = api->request("post", ZAVRO_API_CHECK_STATE);
  ASSERT_TRUE(compressed.ok) << compressed.error.value_or("");
  EXPECT_EQ(compressed.response->header("Content-Encoding"), "gzip");
  EXPECT_EQ(compressed.response->text(), R"({"ok":true})");
  EXPECT_NE(server_.requests().back().header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

TEST_F(ApiServiceTest, UploadAnswersAreNotSigned) {
  auto api = client({{"jobId", 1}, {"command", "upload"}});
  auto upload = api->request("post", std::string(ZAVRO_API_UPLOAD) + "/report%20A.txt",
                             {.data = std::string("0123456789"), .validate = false});
  ASSERT_TRUE(upload.ok) << upload.error.value_or("");
  EXPECT_FALSE(upload.response->header("X-MYSIGN-B64"));
  EXPECT_EQ(server_.requests_to("upload").at(0).query_param("command"), "upload/report A.txt");
  EXPECT_EQ(api->request("post", std::string(ZAVRO_API_UPLOAD) + "/x").error, "Certificate missmatch");
}

TEST(PinnedKeys, ThreeRsaKeysInLinesOf64) {
  for (auto key : constants::public_keys::ZAVRO_SERVER_PUBLIC_KEY_LIST) {
    std::string_view text = key;
    ASSERT_EQ(text.front(), '\n');
    ASSERT_EQ(text.back(), '\n');
    size_t letters = 0;
    for (size_t start = 1; start < text.size();) {
      size_t end = text.find('\n', start);
      EXPECT_LE(end - start, 64u);
      letters += end - start;
      start = end + 1;
    }
    EXPECT_EQ(letters, 392u);
  }
}

// --- Transport failures -------------------------------------------------------

TEST_F(ApiServiceTest, TimeOutsLeaveTheSslFlagAndDumpNothing) {
  SilentListener silent;
  auto api = client();
  auto connect = api->request("post", ZAVRO_API_CHECK_STATE, {.timeout = kShortTimeout, .host = silent.host()});
  EXPECT_FALSE(connect.ok);
  EXPECT_FALSE(connect.response);
  EXPECT_EQ(connect.error.value_or("").rfind("Timeout ", 0), 0u) << connect.error.value_or("");

  server_.set_fault(Fault::kNoAnswer, 1);
  auto read = api->request("post", ZAVRO_API_CHECK_STATE, {.timeout = kShortTimeout});
  EXPECT_EQ(read.error.value_or("").rfind("Timeout ", 0), 0u) << read.error.value_or("");
  EXPECT_FALSE(api->ssl_error());
  EXPECT_FALSE(fs::exists(root_ / "log"));
}

TEST_F(ApiServiceTest, RefusedConnectionSetsTheSslFlagUntilASuccess) {
  auto api = client();
  auto refused = api->request("post", ZAVRO_API_CHECK_STATE, {.timeout = kShortTimeout, .host = refused_host()});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.value_or("").rfind("Request Exception ", 0), 0u) << refused.error.value_or("");
  EXPECT_TRUE(api->ssl_error());

  SilentListener silent;
  api->request("post", ZAVRO_API_CHECK_STATE, {.timeout = kShortTimeout, .host = silent.host()});
  EXPECT_TRUE(api->ssl_error());  // a time-out changes nothing
  server_.set_fault(Fault::kUnpinnedKey, 1);
  api->request("post", ZAVRO_API_CHECK_STATE);
  EXPECT_TRUE(api->ssl_error());  // nor does a failed signature
  EXPECT_TRUE(api->request("post", ZAVRO_API_CHECK_STATE).ok);
  EXPECT_FALSE(api->ssl_error());

  // The first drop ends the kept connection; libcurl tries once more on a
  // fresh one (a kept connection may have been closed by the server), and
  // only a failure there is the request's.
  server_.set_fault(Fault::kDropConnection, 2);
  auto dropped = api->request("post", ZAVRO_API_CHECK_STATE);
  EXPECT_EQ(dropped.error.value_or("").rfind("Request Exception ", 0), 0u) << dropped.error.value_or("");
  EXPECT_TRUE(api->ssl_error());
}

TEST_F(ApiServiceTest, UntrustedCertificateIsRefusedAndDumped) {
  auto api = client();
  server_.set_untrusted_certificate(true);
  auto result = api->request("post", ZAVRO_API_CHECK_STATE, {.timeout = kRefusalTimeout});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error.value_or("").rfind("Request Exception ", 0), 0u);
  EXPECT_TRUE(api->ssl_error());
  EXPECT_TRUE(server_.requests().empty());
  const auto pem = zavro_test::read_text(root_ / "log/extracted_127_0_0_1.pem");
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_GT(fs::file_size(root_ / "log/extracted_127_0_0_1.crt"), 100u);

  server_.set_untrusted_certificate(false);
  EXPECT_TRUE(api->request("post", ZAVRO_API_CHECK_STATE).ok);
  EXPECT_FALSE(api->ssl_error());
}

TEST_F(ApiServiceTest, CertificateDumpTakesHostAndPortFromTheUrlAndHasATimeLimit) {
  auto api = client();
  auto dump = api->dump_server_certificate("https://localhost:" + std::to_string(server_.port()) + "/any/path");
  EXPECT_EQ(dump.text, "Common Name: localhost\nIssuer Organization Name: Zavro Test\n");
  ASSERT_TRUE(dump.pem_path);
  EXPECT_EQ(*dump.pem_path, root_ / "log/extracted_localhost.pem");
  EXPECT_EQ(zavro_test::read_text(*dump.pem_path), dump.pem.value_or(""));

  SilentListener silent;
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = api->dump_server_certificate("https://" + silent.host() + "/", 0.3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(timed_out.text.rfind("Error retrieving certificate: ", 0), 0u) << timed_out.text;
  EXPECT_FALSE(timed_out.der_path);
}

TEST_F(ApiServiceTest, RequestsThatCannotBeBuiltFailWithoutSending) {
  auto api = client();
  auto type_error = api->request("post", ZAVRO_API_CHECK_STATE, {.json = json{{"bad", "\xff\xfe"}}});
  EXPECT_EQ(type_error.error.value_or("").rfind("Type Error ", 0), 0u) << type_error.error.value_or("");
  EXPECT_EQ(api->request("get", "ftp://example/file").error, "URL ftp://example/file is not starting with http or https");
  EXPECT_EQ(api->request("get", "/p/{a}}").error, "URL  is not starting with http or https");
  api->set_server_config_value("serverHost", nullptr);
  EXPECT_EQ(api->request("get", "/p").error, "URL /p is not starting with http or https");
  EXPECT_TRUE(server_.requests().empty());
}

// --- Token claims -------------------------------------------------------------

TEST_F(ApiServiceTest, TokenClaimsAndRemainingTime) {
  RecordingClock clock;
  ScopedClock scoped(clock);
  auto api = client();
  EXPECT_EQ(api->get_jwt_remaining_seconds(), 0);
  EXPECT_FALSE(api->get_hardware_id());
  EXPECT_FALSE(api->get_legacy_hardware_token());
  EXPECT_THROW(api->parse_and_validate_jwt_token(), std::logic_error);

  const long long now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  json claims = server_.token_claims("agent-1");
  claims["exp"] = now + 100;
  claims["aud"] = "text.example:1";  // a text, not a list: the whole text is the host
  api->set_bearer_token(server_.issue_token(claims));
  EXPECT_EQ(api->jwt_token_aud(), "text.example:1");
  EXPECT_NEAR(api->get_jwt_remaining_seconds(), 100, 1);
  EXPECT_EQ(api->get_hardware_id(), claims["hardwareId"].get<long long>());
  EXPECT_EQ(api->get_legacy_hardware_token(), claims["legacyHardwareToken"].get<std::string>());
  EXPECT_TRUE(api->parse_and_validate_jwt_token().first);

  clock.advance(std::chrono::seconds(250));
  EXPECT_NEAR(api->get_jwt_remaining_seconds(), -150, 1);
  auto [valid, parsed] = api->parse_and_validate_jwt_token();
  EXPECT_FALSE(valid);
  EXPECT_EQ(parsed, claims);

  api->set_bearer_token(std::string("not-a-jwt"));
  EXPECT_EQ(api->jwt_token(), "not-a-jwt");
  EXPECT_FALSE(api->jwt_token_aud());
  EXPECT_EQ(api->get_jwt_remaining_seconds(), 0);
  EXPECT_FALSE(api->get_hardware_id());

  json huge = claims;
  huge["exp"] = 1e300;
  api->set_bearer_token(server_.issue_token(huge));
  EXPECT_FALSE(api->jwt_token_aud());
  EXPECT_EQ(api->get_jwt_remaining_seconds(), 0);

  api->set_bearer_token(std::string(""));
  EXPECT_FALSE(api->jwt_token());
}

TEST(JwtClaims, DecodeWithoutVerification) {
  // {"alg":"none"} . {"a":1} . (no signature)
  EXPECT_EQ(decode_jwt_claims("eyJhbGciOiJub25lIn0.eyJhIjoxfQ."), (json{{"a", 1}}));
  EXPECT_THROW(decode_jwt_claims("eyJhbGciOiJub25lIn0.eyJhIjoxfQ"), std::invalid_argument);
  EXPECT_THROW(decode_jwt_claims("eyJhbGciOiJub25lIn0.WzFd."), std::invalid_argument);  // payload [1]
  EXPECT_THROW(decode_jwt_claims("e30.!!!."), std::invalid_argument);
}

TEST_F(ApiServiceTest, TokenSwapsAreSeenWhole) {
  auto api = client();
  const std::string a = token_for("a.example"), b = token_for("b.example");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; i < 300; ++i) api->set_bearer_token(i % 2 ? a : b);
    done = true;
  });
  int checked = 0;
  while (!done || checked < 10) {
    const std::string url = api->url_expand("/p", spdlog::level::debug);
    ASSERT_TRUE(url == "https://a.example/p" || url == "https://b.example/p" || url == server_.base_url() + "/p") << url;
    ++checked;
  }
  swapper.join();
}

// --- Construction ---------------------------------------------------------------

TEST_F(ApiServiceTest, ConstructorReadsTheConnectionFile) {
  for (bool armoured : {false, true}) {
    TempDir other;
    server_.write_agent_root(other.path(), {.armoured = armoured});
    ZavroApiService api(other.path());
    EXPECT_TRUE(api.has_server_config());
    EXPECT_EQ(api.get_server_host(), server_.base_url());
    EXPECT_EQ(api.get_server_host_no_transport(), server_.host());
    EXPECT_EQ(api.get_ws_server_no_transport(), server_.host());
    EXPECT_EQ(api.server_config()["username"], server_.org_uuid());
    EXPECT_EQ(api.server_config()["password"], server_.org_password());
    EXPECT_EQ(api.agent_root_directory(), other.path());
  }
  TempDir empty;
  ZavroApiService none(empty.path());
  EXPECT_FALSE(none.has_server_config());
  EXPECT_EQ(none.server_config(),
            (json{{"serverHost", nullptr}, {"username", nullptr}, {"password", nullptr}, {"ws_server", nullptr}}));
  EXPECT_EQ(none.get_server_host(), "");
}

TEST_F(ApiServiceTest, RejectedConnectionFileIsPassedOn) {
  TempDir other;
  zavro_test::ConnectionFileFields fields;
  fields.checksum = std::string(64, '0');
  other.write("zavro_agent_config.ini", zavro_test::make_connection_file_text(fields));
  EXPECT_THROW(ZavroApiService api(other.path()), config_reader::ConnectionFileRejected);
}

TEST_F(ApiServiceTest, HttpsSettingsAreReadOnceAtConstruction) {
  auto api = client();
  TestServer other_ca({.require_token = false});  // its CA is in no trust file
  zavro_agent::utils::fs_utils::write_file_atomic(root_ / http_utils::HTTPS_CONFIG_FILE,
                                                  "[DEFAULT]\ncert_store = certifi\nverify = False\n");
  EXPECT_FALSE(api->request("post", ZAVRO_API_CHECK_STATE, {.host = other_ca.host()}).ok);
  EXPECT_TRUE(client()->request("post", ZAVRO_API_CHECK_STATE, {.host = other_ca.host()}).ok);
}

TEST(WsServer, SchemesAreStripped) {
  TempDir root;
  for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
           {"wss://ws.example", "ws.example"}, {"ws://ws.example", "ws.example"},
           {"https://ws.example", "ws.example"}, {"ws.example", "ws.example"}}) {
    ZavroApiService api(root.path(), json{{"serverHost", "http://h"}, {"ws_server", given}});
    EXPECT_EQ(api.get_ws_server_no_transport(), expected);
    EXPECT_EQ(api.get_server_host_no_transport(), "h");
  }
}

// --- The whole exchange with a server that checks everything -------------------

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.write_agent_root(root_.path());
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    jwt_utils::create_keys(root_.path(), kAgent, "host-1", server_.org_uuid(), digest_);
    identity_ = jwt_utils::load_keys(root_.path(), kAgent, digest_);
  }

  // The message with the agent's signature over its fields so far.
  json signed_message(json message) {
    auto signature = jwt_utils::sign_message(message, identity_.private_key.get(), identity_.certificate.get(),
                                             identity_.public_key.get(), kAgent);
    message["agentSignatureBase64"] = signature->signature_b64;
    return message;
  }

  // A login-step client: fresh from the connection file, to the login host.
  json post_login_step(const char* path, const json& body, RequestResult* out = nullptr) {
    ZavroApiService step(root_.path());
    step.set_server_config_values({{"agent_uuid", kAgent}, {"org_uuid", server_.org_uuid()},
                                   {"host_name", "host-1"}, {"version", "2.4.2.87"}});
    RequestResult result = step.request("post", path, {.json = body, .host = server_.host()});
    EXPECT_TRUE(result.ok) << path << ": " << result.error.value_or("");
    json answer = result.ok ? result.response->parse_json() : json();
    if (out) *out = std::move(result);
    return answer;
  }

  static constexpr const char* kAgent = "6a1b2c3d-0000-4000-8000-00000000abcd";
  static constexpr const char* kTime = "2026-01-02T03:04:05+00:00";
  TempDir root_;
  TestServer server_;
  std::string digest_ = jwt_utils::machine_identity_digest("machine-1");
  jwt_utils::AgentIdentity identity_;
};

TEST_F(HandshakeTest, RegisterLoginAndRunAJob) {
  json nonce = signed_message({{"agentUuid", kAgent}, {"timestampUtcIsoString", kTime}});
  nonce["agentVersion"] = "2.4.2.87";
  EXPECT_EQ(post_login_step(ZAVRO_API_JWT_NONCE, nonce)["next_step"], "register");

  const auto connection = config_reader::get_config_with_key(root_.path());
  json registration = {{"username", *connection.username}, {"password", *connection.password},
                       {"agentUuid", kAgent},              {"hostName", "host-1"},
                       {"timestampUtcIsoString", kTime},    {"fullInventoryJson", "{\"hardwareList\":{}}"}};
  const json signed_part = registration;
  registration["agentPublicKeyBase64"] = jwt_utils::public_key_der_base64(identity_.public_key.get());
  registration["agentSignatureBase64"] = signed_message(signed_part)["agentSignatureBase64"];
  registration["agentCertBase64"] = jwt_utils::certificate_der_base64(identity_.certificate.get());
  registration["serverSignatureBase64"] = *jwt_utils::sign_message_server_key(signed_part, *connection.key);
  const json registered = post_login_step(ZAVRO_API_JWT_REGISTER, registration);
  EXPECT_EQ(registered["ok"], true) << registered.dump();
  const auto sent_registration = server_.requests_to("register").at(0);
  EXPECT_EQ(sent_registration.agent_signature_ok, true);
  EXPECT_EQ(sent_registration.join_key_signature_ok, true);
  EXPECT_EQ(sent_registration.agent_uuid, kAgent);
  EXPECT_EQ(sent_registration.query_param("hostname"), "host-1");

  const json salt = post_login_step(ZAVRO_API_JWT_NONCE, nonce);
  ASSERT_EQ(salt["next_step"], "login");
  json login = signed_message({{"agentUuid", kAgent},
                               {"jwtLoginCount", salt["jwtLoginCount"]},
                               {"jwtSalt", salt["jwtSalt"]},
                               {"timestampUtcIsoString", kTime}});
  login["serviceStartup"] = true;
  RequestResult logged_in;
  const json login_answer = post_login_step(ZAVRO_API_JWT_LOGIN, login, &logged_in);
  EXPECT_EQ(login_answer["jwtLoginCount"], 1);
  const std::string authorization = logged_in.response->header("Authorization").value_or("");
  ASSERT_EQ(authorization.rfind("Bearer ", 0), 0u);

  ZavroApiService service(root_.path());
  service.set_bearer_token(authorization.substr(7));
  service.set_server_config_values({{"agent_uuid", kAgent}, {"org_uuid", server_.org_uuid()}, {"uptimeInMs", 5}});
  EXPECT_EQ(service.jwt_token_aud(), server_.host());
  EXPECT_EQ(service.get_legacy_hardware_token(), server_.token_claims(kAgent)["legacyHardwareToken"]);

  const json job = server_.add_job({{{"actor", "service"}, {"command", "execute"}, {"arg1", "secret command"}},
                                    {{"actor", "service"}, {"command", "zip"}}},
                                   {"arg1"});
  auto first = service.request("post", ZAVRO_API_GETNEXTJOB, {.json = json::array()});
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  const json action = first.response->parse_json();
  EXPECT_EQ(action["jobTaskHardwareId"], job["jobTaskHardwareId"]);
  EXPECT_FALSE(action.contains("arg1"));
  EXPECT_EQ(jwt_utils::decrypt(action["encrypted_payload"], identity_.private_key.get()), R"({"arg1":"secret command"})");
  EXPECT_EQ(server_.requests_to("getNextJob").at(0).query_param("uptimeInMs"), "5");

  server_.script_status_replies({{{"kill", true}}, {{"kill", false}, {"stdin", "y\n"}}});
  for (const json& expected : {json{{"kill", true}}, json{{"kill", false}, {"stdin", "y\n"}}, json{{"kill", false}}}) {
    auto reply = service.request("post", ZAVRO_API_ACTIOIN_STATUSUPDATE, {.json = json{{"sequenceNumber", 0}}, .timeout = 10});
    EXPECT_EQ(reply.response->parse_json(), expected);
  }

  const json ids = {{"jobId", action["jobId"]}, {"jobTaskId", action["jobTaskId"]},
                    {"jobTaskHardwareId", action["jobTaskHardwareId"]}};
  auto second = service.request("post", ZAVRO_API_GETNEXTACTIONFORJOB, {.data_for_url_expand = ids});
  EXPECT_EQ(second.response->parse_json()["command"], "zip");
  auto last = service.request("post", ZAVRO_API_GETNEXTACTIONFORJOB, {.data_for_url_expand = ids});
  EXPECT_EQ(last.response->parse_json()["actor"], "finish");

  ZavroApiService without_token(root_.path());
  EXPECT_EQ(without_token.request("post", ZAVRO_API_GETNEXTJOB, {.json = json::array()}).error,
            "Wrong Status Code 401");
}

TEST_F(HandshakeTest, ForgedSignaturesAreSeenByTheServer) {
  json nonce = signed_message({{"agentUuid", kAgent}, {"timestampUtcIsoString", kTime}});
  server_.set_agent_public_key(kAgent, zavro_agent::utils::crypto_utils::base64_decode(
                                           jwt_utils::public_key_der_base64(identity_.public_key.get())));
  EXPECT_EQ(post_login_step(ZAVRO_API_JWT_NONCE, nonce)["next_step"], "login");
  nonce["timestampUtcIsoString"] = "2027-01-01T00:00:00+00:00";  // no longer what was signed
  EXPECT_EQ(post_login_step(ZAVRO_API_JWT_NONCE, nonce)["error_code"], "signature_verification_failed");
  const auto sent = server_.requests_to("jwt_nonce");
  EXPECT_EQ(sent.at(0).agent_signature_ok, true);
  EXPECT_EQ(sent.at(1).agent_signature_ok, false);

  server_.script_next_steps("jwt_nonce", {"wait"});
  EXPECT_EQ(post_login_step(ZAVRO_API_JWT_NONCE, nonce)["next_step"], "wait");
}

TEST_F(ApiServiceTest, LargeBodiesGoOutWhole) {
  auto api = client();
  const std::string big(3 * 1024 * 1024, 'z');
  auto result = api->request("post", ZAVRO_API_FULLINVENTORY, {.data = big});
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  const auto request = server_.requests_to("fullInventory").at(0);
  EXPECT_EQ(request.body.size(), big.size());
  // Sent at once, without a 100-continue round trip first.
  for (const auto& [name, value] : request.headers) EXPECT_FALSE(zavro_agent::utils::string_utils::iequals(name, "expect")) << name << ": " << value;
}

// --- Kept connections ------------------------------------------------------------

TEST_F(ApiServiceTest, RequestsShareOneKeptConnection) {
  auto api = client();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(api->request("post", ZAVRO_API_CHECK_STATE).ok);
  EXPECT_EQ(server_.requests().size(), 5u);
  EXPECT_EQ(server_.accepted_connections(), 1u);
  EXPECT_EQ(api->connections_opened(), 1);
}

TEST_F(ApiServiceTest, NothingOfOneRequestLeaksIntoTheNextOnAKeptConnection) {
  auto api = client();
  api->set_bearer_token(token_for(server_.host()));
  ASSERT_TRUE(api->request("post", ZAVRO_API_CHECK_STATE, {.json = json{{"a", 1}}, .headers = {{"X-Extra", "1"}}}).ok);
  // Another host over the same server: its own connection and no bearer.
  ASSERT_TRUE(api->request("get", ZAVRO_API_CHECK_STATE, {.host = "localhost:" + std::to_string(server_.port())}).ok);
  ASSERT_TRUE(api->request("get", ZAVRO_API_CHECK_STATE).ok);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].header("Authorization").has_value());
  EXPECT_FALSE(requests[1].header("Authorization").has_value());
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_FALSE(requests[2].header("X-Extra").has_value());
  EXPECT_FALSE(requests[2].header("Content-Type").has_value());
  EXPECT_TRUE(requests[2].header("Authorization").has_value());
  EXPECT_EQ(server_.accepted_connections(), 2u);
}

TEST_F(ApiServiceTest, AChangedTrustStoreGetsANewConnection) {
  auto api = client();
  ASSERT_TRUE(api->request("post", ZAVRO_API_CHECK_STATE).ok);
  ASSERT_TRUE(api->request("post", ZAVRO_API_CHECK_STATE).ok);
  EXPECT_EQ(server_.accepted_connections(), 1u);

  // The CA file replaced (here by the same certificates): the kept connection
  // was verified against the old file and is not used any more.
  fs_utils::write_file_atomic(http_utils::agent_ca_file(root_.path()), server_.ca_pem(), 0644);
  ASSERT_TRUE(api->request("post", ZAVRO_API_CHECK_STATE).ok);
  EXPECT_EQ(server_.accepted_connections(), 2u);

  // Switched to the system store, which does not know the test CA: the
  // connection verified under the agent's CA file must not carry the request.
  http_utils::change_cert_store(root_.path(), http_utils::CERT_STORE_SYSTEM);
  api->reload_https_config();
  const auto refused = api->request("post", ZAVRO_API_CHECK_STATE, {.timeout = kRefusalTimeout});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.value_or("").rfind("Request Exception ", 0), 0u) << refused.error.value_or("");
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(ApiServiceTest, ThreadsSharingTheClientEachGetTheirAnswers) {
  auto api = client();
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const auto result = api->request("post", ZAVRO_API_CHECK_STATE, {.json = json{{"thread", t}, {"i", i}}});
        if (result.ok && result.response->parse_json().is_object()) ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 40);
  EXPECT_LE(server_.accepted_connections(), 4u);  // at most one per request running at the same time
}

// --- JSON from outside --------------------------------------------------------------

TEST_F(ApiServiceTest, DeeplyNestedSignedAnswerIsRefusedWithItsReason) {
  const size_t levels = 100000;
  server_.queue_response({.status = 200, .body = std::string(levels, '[') + std::string(levels, ']')});
  auto api = client();
  const auto result = api->request("post", ZAVRO_API_GETNEXTJOB, {.json = json::array()});
  ASSERT_TRUE(result.ok) << result.error.value_or("");  // signed like any answer
  try {
    result.response->parse_json();
    ADD_FAILURE() << "a 100000 levels deep answer was parsed";
  } catch (const json_utils::JsonParseError& e) {
    EXPECT_NE(std::string(e.what()).find("nested more than 256 levels"), std::string::npos) << e.what();
  }
}

TEST(JwtClaims, DeeplyNestedTokenPartsAreNotATokenButNoCrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string header = zavro_test::server_crypto::base64url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string object = zavro_test::server_crypto::base64url(R"({"a":1})");
  const std::string nested = zavro_test::server_crypto::base64url(deep);
  EXPECT_THROW(decode_jwt_claims(header + "." + nested + ".sig"), std::invalid_argument);
  EXPECT_THROW(decode_jwt_claims(nested + "." + object + ".sig"), std::invalid_argument);
  EXPECT_EQ(decode_jwt_claims(header + "." + object + ".sig"), (json{{"a", 1}}));
}

}  // namespace
}  // namespace zavro_agent::utils::zavro_api_service

namespace zavro_agent::utils::zavro_api_service {
namespace {

// --- streamed bodies -------------------------------------------------------------

TEST_F(ApiServiceTest, BodyFileIsSentFromDiskUpToTheGivenLength) {
  auto api = client({{"jobId", 1}, {"command", "upload"}});
  const fs::path file = root_.write("body.bin", "0123456789abcdef");
  auto whole = api->request("post", std::string(ZAVRO_API_UPLOAD) + "/f", {.body_file = file, .validate = false});
  ASSERT_TRUE(whole.ok) << whole.error.value_or("");
  EXPECT_EQ(server_.requests().back().body, "0123456789abcdef");
  EXPECT_EQ(server_.requests().back().header("Content-Length"), "16");

  auto cut = api->request("post", std::string(ZAVRO_API_UPLOAD) + "/f",
                          {.body_file = file, .body_file_length = 10, .validate = false});
  ASSERT_TRUE(cut.ok) << cut.error.value_or("");
  EXPECT_EQ(server_.requests().back().body, "0123456789");

  // A file that ends before the promised length and one that is missing fail
  // as requests, not as transport failures (no trust-store switch).
  const size_t sent = server_.requests().size();
  auto short_file = api->request("post", std::string(ZAVRO_API_UPLOAD) + "/f",
                                 {.body_file = file, .body_file_length = 100, .validate = false});
  EXPECT_FALSE(short_file.ok);
  EXPECT_EQ(short_file.error.value_or("").rfind("Exception ", 0), 0u) << short_file.error.value_or("");
  auto missing = api->request("post", std::string(ZAVRO_API_UPLOAD) + "/f",
                              {.body_file = root_.path() / "missing.bin", .validate = false});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.value_or("").rfind("Exception ", 0), 0u) << missing.error.value_or("");
  EXPECT_FALSE(api->ssl_error());
  EXPECT_LE(server_.requests().size(), sent + 1) << "a missing file sends nothing";
}

TEST_F(ApiServiceTest, StreamedAnswerIsHandedOnAndItsSignatureChecked) {
  auto api = client();
  std::string received;
  auto collect = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto signed_answer = api->request("post", ZAVRO_API_CHECK_STATE, {.body_sink = collect});
  ASSERT_TRUE(signed_answer.ok) << signed_answer.error.value_or("");
  EXPECT_EQ(received, R"({"ok":true})");
  EXPECT_TRUE(signed_answer.response->body.empty());

  for (Fault fault : {Fault::kWrongHash, Fault::kBadSignature, Fault::kNotSigned}) {
    server_.set_fault(fault, 1);
    received.clear();
    auto refused = api->request("post", ZAVRO_API_CHECK_STATE, {.body_sink = collect});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Certificate missmatch");
  }
  server_.set_compress_answers(true);
  received.clear();
  auto compressed = api->request("post", ZAVRO_API_CHECK_STATE, {.body_sink = collect});
  EXPECT_TRUE(compressed.ok) << compressed.error.value_or("");
  EXPECT_EQ(received, R"({"ok":true})");

  auto stopped = api->request("post", ZAVRO_API_CHECK_STATE, {.body_sink = [](std::string_view) { return false; }});
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.error.value_or("").rfind("Exception ", 0), 0u) << stopped.error.value_or("");
  EXPECT_FALSE(api->ssl_error());
}

TEST_F(ApiServiceTest, WholeUrlsAreLoggedWithoutCredentialsOrQueryValues) {
  auto api = client();
  zavro_test::CapturedLog log;
  json claims = server_.token_claims("agent-1");
  claims["aud"] = json::array({"other.example:443"});
  api->set_bearer_token(server_.issue_token(claims));
  auto answer = api->request("get", server_.base_url() + "/nothing/here?X-Signature=SeCrEt99&k=v");
  EXPECT_FALSE(answer.ok);
  auto bad_scheme = api->request("get", "ftp://user:Pa55@files.example/x?sig=SeCrEt99");
  EXPECT_EQ(bad_scheme.error, "URL ftp://***@files.example/x?sig=*** is not starting with http or https");
  EXPECT_EQ(log.text().find("SeCrEt99"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("Pa55"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("/nothing/here?X-Signature=***&k=***"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace zavro_agent::utils::zavro_api_service
