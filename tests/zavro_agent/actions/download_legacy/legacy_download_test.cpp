// The single-file download against the test management server: the API
// server's own URLs through the API client (bearer, signed answers), other
// URLs through the plain request; file names from Content-Disposition, the
// SHA-1 test, and that a failed transfer never leaves or replaces a file.
#include "zavro_agent/actions/download_legacy/legacy_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/action_child_run.h"
#include "support/captured_log.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/string_utils.h"

namespace {

namespace dl = zavro_agent::actions::download_legacy;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zavro_test::CannedResponse;
using zavro_test::json;
using zavro_test::TempDir;

const std::string kExternalApiHost = "https://api.example.test";

class LegacyDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    server_.write_agent_root(root_.path());
    fs::create_directories(work_);
  }

  json action(const std::string& url, json extra = json::object()) {
    json a = {{"jobId", 5}, {"jobTaskId", 6}, {"jobTaskHardwareId", 12}, {"actionId", 7},
              {"stackPosition", 1}, {"actor", "service"}, {"command", "download"}, {"arg1", url}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  // A client logged in with a token for the test server.
  std::unique_ptr<dl::Api> api(const std::string& server_host) {
    json config = {{"serverHost", server_host}, {"username", server_.org_uuid()}, {"password", "pw"},
                   {"org_uuid", "org-1"},       {"agent_uuid", "agent-1"}};
    auto client = std::make_unique<dl::Api>(root_.path(), config);
    json claims = server_.token_claims("agent-1");
    claims["aud"] = json::array({server_.host()});
    client->set_bearer_token(server_.issue_token(claims));
    return client;
  }
  // Downloads with the test server as the API server (internal) or as an outside one.
  bool download(json& a, bool internal) {
    const std::string host = internal ? server_.base_url() : kExternalApiHost;
    return dl::run_download(*api(host), a, root_.path(), host, work_);
  }
  void answer(int status, const std::string& body, const std::optional<std::string>& disposition, bool sign = true) {
    CannedResponse r{status, body, {}, sign};
    if (disposition) r.headers.emplace_back("Content-Disposition", *disposition);
    server_.queue_response(r);
  }
  std::vector<std::string> work_files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void expect_result(const json& a, bool ok, const std::string& msg, const std::string& filename) {
    EXPECT_EQ(a["ok"], ok) << a.dump();
    EXPECT_EQ(a["returnCode"], ok ? 0 : 1) << a.dump();
    EXPECT_EQ(a["msg"], msg) << a.dump();
    EXPECT_EQ(a["filename"], filename) << a.dump();
  }

  zavro_test::TestServer server_{{.require_token = false}};
  TempDir root_;
  fs::path work_ = root_.path() / "work" / "12";
};

TEST_F(LegacyDownloadTest, ApiServerUrlGoesThroughTheClientWithBearerAndSignature) {
  answer(200, "installer bytes", "attachment; filename=tool.msi");
  json a = action(server_.base_url() + "/agent-files/tool.msi");
  zavro_test::CapturedLog log;
  ASSERT_TRUE(download(a, true));
  expect_result(a, true, "", "tool.msi");
  EXPECT_EQ(zavro_test::read_text(work_ / "tool.msi"), "installer bytes");
  EXPECT_EQ(work_files(), std::vector<std::string>{"tool.msi"});
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_THAT(server_.requests()[0].header("Authorization").value_or(""), ::testing::StartsWith("Bearer "));
  EXPECT_TRUE(log.has("info Downloading from internal server"));
  EXPECT_TRUE(log.has("info got no hash to verify"));

  // An unsigned answer of the API server is refused: nothing is written.
  answer(200, "forged bytes", "attachment; filename=tool.msi", false);
  json forged = action(server_.base_url() + "/agent-files/tool.msi");
  EXPECT_FALSE(download(forged, true));
  expect_result(forged, false, "", "download.unknown");
  EXPECT_EQ(zavro_test::read_text(work_ / "tool.msi"), "installer bytes");
  EXPECT_EQ(work_files(), std::vector<std::string>{"tool.msi"});
  EXPECT_TRUE(log.has("error Unable to download file: Certificate missmatch"));
}

TEST_F(LegacyDownloadTest, OtherHostsGetThePlainRequestWithoutBearer) {
  answer(200, "outside bytes", "attachment; filename=../../bin/tool", false);
  json a = action(server_.base_url() + "/pub/tool");
  zavro_test::CapturedLog log;
  ASSERT_TRUE(download(a, false));
  expect_result(a, true, "", "tool");
  EXPECT_EQ(zavro_test::read_text(work_ / "tool"), "outside bytes");
  EXPECT_FALSE(server_.requests()[0].header("Authorization"));
  EXPECT_TRUE(log.has("info Downloading from external server / probably unsecure?"));

  // The API host with another scheme is not the API server either.
  json other_scheme = action("http://" + server_.host() + "/x");
  EXPECT_FALSE(dl::run_download(*api("https://" + server_.host()), other_scheme, root_.path(),
                                "https://" + server_.host(), work_));
  EXPECT_TRUE(log.has("info Downloading from external server / probably unsecure?"));
}

TEST_F(LegacyDownloadTest, RedirectsAreFollowedOnlyToHttpAndHttps) {
  server_.queue_response({302, "", {{"Location", server_.base_url() + "/moved"}}, false});
  answer(200, "after the redirect", "attachment; filename=moved.bin", false);
  json a = action(server_.base_url() + "/first");
  ASSERT_TRUE(download(a, false));
  EXPECT_EQ(zavro_test::read_text(work_ / "moved.bin"), "after the redirect");
  EXPECT_EQ(server_.requests().back().path, "/moved");

  server_.queue_response({302, "", {{"Location", "file:///etc/passwd"}}, false});
  json to_file = action(server_.base_url() + "/elsewhere");
  EXPECT_FALSE(download(to_file, false));
  expect_result(to_file, false, "", "download.unknown");
  EXPECT_EQ(work_files(), std::vector<std::string>{"moved.bin"});
}

TEST_F(LegacyDownloadTest, FailedTransfersNeverReplaceAFile) {
  root_.write("work/12/tool.msi", "the old file");
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"404", [&] { answer(404, "not here", "attachment; filename=tool.msi", false); }},
      {"cut", [&] { server_.set_fault(zavro_test::Fault::kDropConnection, 1); }},
      {"no name", [&] { answer(200, "bytes", "attachment", false); }},
      {"no header", [&] { answer(200, "bytes", std::nullopt, false); }},
      {"dot dot", [&] { answer(200, "bytes", "attachment; filename=..", false); }},
      {"trailing slash", [&] { answer(200, "bytes", "attachment; filename=sub/", false); }},
  };
  for (const Case& c : cases) {
    c.arrange();
    json a = action(server_.base_url() + "/tool.msi");
    EXPECT_FALSE(download(a, false)) << c.name;
    expect_result(a, false, "", "download.unknown");
    EXPECT_EQ(zavro_test::read_text(work_ / "tool.msi"), "the old file") << c.name;
    EXPECT_EQ(work_files(), std::vector<std::string>{"tool.msi"}) << c.name << ": no partial file is left";
  }
  // A complete one replaces it.
  answer(200, "the new file", "attachment; filename=tool.msi", false);
  json a = action(server_.base_url() + "/tool.msi");
  EXPECT_TRUE(download(a, false));
  EXPECT_EQ(zavro_test::read_text(work_ / "tool.msi"), "the new file");
}

TEST_F(LegacyDownloadTest, Sha1IsComparedLowerCasedAndOtherwiseAsGiven) {
  const std::string body = "payload for the digest";
  const std::string sha1 = zavro_agent::utils::crypto_utils::sha1_hex(body);
  answer(200, body, "attachment; filename=p.bin", false);
  json upper = action(server_.base_url() + "/p.bin", {{"arg2", zavro_agent::utils::string_utils::to_upper(sha1)}});
  zavro_test::CapturedLog log;
  EXPECT_TRUE(download(upper, false));
  EXPECT_TRUE(log.has("info Hash of downloaded file is OK"));

  std::string separated;
  for (size_t i = 0; i < sha1.size(); i += 2) separated += (i ? ":" : "") + sha1.substr(i, 2);
  answer(200, body, "attachment; filename=p.bin", false);
  json with_colons = action(server_.base_url() + "/p.bin", {{"arg2", separated}});
  EXPECT_FALSE(download(with_colons, false));
  const std::string msg = "hash missmatch. downloaded file: " + sha1 + " != " + separated + ". file size: 22";
  expect_result(with_colons, false, msg, "p.bin");
  EXPECT_TRUE(log.has("error " + msg));
  EXPECT_TRUE(fs::exists(work_ / "p.bin")) << "the file stays";
}

TEST_F(LegacyDownloadTest, RefusedUrlsWriteNoResult) {
  for (const char* url : {"http://localhost/setup.exe", "ftp://files.example.test/a", "https://.example/a",
                          "https:/a.b/c", "file:///etc/passwd"}) {
    json a = action(url);
    EXPECT_FALSE(download(a, false)) << url;
    EXPECT_FALSE(a.contains("ok")) << url;
    EXPECT_FALSE(a.contains("returnCode")) << url;
    EXPECT_FALSE(a.contains("filename")) << url;
  }
  EXPECT_TRUE(server_.requests().empty());
  json no_url = action("");
  no_url.erase("arg1");
  EXPECT_THROW(download(no_url, false), std::invalid_argument);
}

TEST_F(LegacyDownloadTest, WithoutArg1TheActionChildEndsWithoutClaimingAResult) {
  root_.write("zavro_agent_features.ini", "[features]\nenabled_features = execute_commands\n");
  json a = action("", {{"arg2", "0123456789abcdef0123456789abcdef01234567"}, {"maxRuntime", 300}});
  a.erase("arg1");
  zavro_agent::actions::ActionChild::set_program(zavro_test::service_binary());
  const zavro_test::ChildEnd end = zavro_test::run_child_to_end(root_.path(), zavro_test::child_args(server_, a));
  zavro_agent::actions::ActionChild::set_program("");
  EXPECT_EQ(end.exit_code, 0) << "the child ends by itself";
  EXPECT_NE(end.result_flag, zavro_agent::constants::action_constants::SEND_ACTION_RESULT_OK)
      << "the job thread reports the action as failed (crashed)";
  EXPECT_TRUE(server_.requests_to("sendLastActionResult").empty());
  EXPECT_TRUE(work_files().empty());
  EXPECT_THAT(zavro_test::read_text(root_ / "log/subprocess_actions-INFO.log"),
              HasSubstr("Error in action_subprocess arg1 (the URL) is required"));
}

TEST_F(LegacyDownloadTest, CredentialsAndSignedQueriesStayOutOfTheLog) {
  answer(200, "secret content", "attachment; filename=s.bin", false);
  const std::string url = "https://first.last:Pa55word@" + server_.host() + "/s.bin?X-Sig=SeCrEt42&exp=1";
  json a = action(url);
  zavro_test::CapturedLog log;
  ASSERT_TRUE(download(a, false));
  EXPECT_EQ(server_.requests()[0].query_param("X-Sig"), "SeCrEt42");
  EXPECT_THAT(server_.requests()[0].header("Authorization").value_or(""), ::testing::StartsWith("Basic "));
  // Through the API client as well, and when the transfer fails.
  json failing = action(server_.base_url() + "/missing?X-Sig=SeCrEt42");
  EXPECT_FALSE(download(failing, true));
  json failing_outside = action("https://first.last:Pa55word@" + server_.host() + "/missing?X-Sig=SeCrEt42");
  EXPECT_FALSE(download(failing_outside, false));
  EXPECT_THAT(log.text(), HasSubstr("/missing?X-Sig=***"));
  EXPECT_EQ(log.text().find("Pa55word"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("SeCrEt42"), std::string::npos) << log.text();
}

TEST(ContentDisposition, NamesAreReducedToTheirLastComponentOrRefused) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"attachment; filename=tool.msi", "tool.msi"},
      {"attachment; filename=../../bin/tool", "tool"},
      {"attachment; filename=..\\..\\bin\\tool.exe", "tool.exe"},
      {"attachment; filename=\"quoted name.txt\"", "\"quoted name.txt\""},
      {"attachment; filename=a.txt; size=5", "a.txt; size=5"},
      {"attachment; filename=/abs/path/x.bin", "x.bin"},
      {"attachment; filename=", std::nullopt},
      {"attachment; filename=.", std::nullopt},
      {"attachment; filename=..", std::nullopt},
      {"attachment; filename=dir/", std::nullopt},
      {"attachment; filename=a\tb", std::nullopt},
      {std::string("attachment; filename=a\x01") + "b", std::nullopt},
      {"attachment; filename*=UTF-8''x.txt", std::nullopt},
      {"inline", std::nullopt},
  };
  for (const auto& [header, expected] : cases) {
    std::string why;
    EXPECT_EQ(dl::filename_from_content_disposition(header, &why), expected) << header;
    if (!expected) {
      EXPECT_FALSE(why.empty()) << header;
    }
  }
}

TEST(LegacyUrl, AcceptedUrlsAndOrigins) {
  EXPECT_TRUE(dl::is_accepted_url("https://files.example.test/a"));
  EXPECT_TRUE(dl::is_accepted_url("http://127.0.0.1:8443/a"));
  EXPECT_TRUE(dl::is_accepted_url("https://a_b.c-d"));
  EXPECT_FALSE(dl::is_accepted_url("http://localhost/setup.exe"));
  EXPECT_FALSE(dl::is_accepted_url("HTTP://a.b/"));
  for (const char* refused : {"", "https://", "https://.b", "https://a.", "https://a./b", "https://a..b", "ftp://a.b",
                              " https://a.b", "https://a\xc3\xa9.b", "https://a.\xc3\xa9", "http:/a.b"})
    EXPECT_FALSE(dl::is_accepted_url(refused)) << refused;
  EXPECT_TRUE(dl::is_accepted_url("https://a.b..c?x"));  // only the first two labels are looked at
  // A host name of a megabyte is read in one pass.
  EXPECT_TRUE(dl::is_accepted_url("https://" + std::string(1 << 20, 'a') + ".b"));
  EXPECT_FALSE(dl::is_accepted_url("https://" + std::string(1 << 20, 'a')));
  EXPECT_EQ(dl::url_origin("https://u@h.example:8443/p?q"), "https://u@h.example:8443");
  EXPECT_EQ(dl::url_origin("https://h.example?q"), "https://h.example");
  EXPECT_EQ(dl::url_origin("https://h.example"), "https://h.example");
}

}  // namespace
