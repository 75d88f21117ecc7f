// The upload commands against the test management server: what goes on the
// wire (address, parameters, body, content type), the size limits, patterns,
// the restricted form without the feature, and the agent-log upload.
#include "zavro_agent/actions/upload/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <set>

#include "support/action_child_run.h"
#include "support/captured_log.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/upload/file_scan.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/utils/crypto_utils.h"

namespace {

namespace up = zavro_agent::actions::upload;
namespace crypto = zavro_agent::utils::crypto_utils;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zavro_test::json;
using zavro_test::RecordedRequest;
using zavro_test::TempDir;

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    server_.write_agent_root(root_.path());
    fs::create_directories(work_);
  }

  json action(json extra) {
    json a = {{"jobId", 5},         {"jobTaskId", 6},   {"jobTaskHardwareId", 12}, {"actionId", 7},
              {"stackPosition", 1}, {"command", "upload"}, {"actor", "service"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  std::unique_ptr<up::Api> api(const json& action_config, const std::string& server_host = "") {
    json config = {{"serverHost", server_host.empty() ? server_.base_url() : server_host},
                   {"username", server_.org_uuid()},
                   {"password", "pw"},
                   {"org_uuid", "org-1"},
                   {"agent_uuid", "agent-1"}};
    return std::make_unique<up::Api>(root_.path(), config, action_config);
  }
  bool upload(json& a) { return up::run_upload(*api(a), a, root_.path(), work_); }
  std::vector<RecordedRequest> uploads() { return server_.requests_to("upload"); }
  void features(const std::string& enabled) {
    root_.write("zavro_agent_features.ini", "[features]\nenabled_features = " + enabled + "\n");
  }

  zavro_test::TestServer server_{{.require_token = false}};
  TempDir root_;
  fs::path work_ = root_.path() / "work" / "12";
};

TEST_F(UploadTest, OneFileGoesOutWithItsIdentityDigestAndName) {
  const std::string content = "name;city\nJos\xC3\xA9;K\xC3\xB6ln\n";
  const fs::path file = root_.write("work/12/report A.txt", content);
  json a = action({{"arg1", ""}, {"arg2", "report A.txt"}, {"arg3", "text/csv"}});
  ASSERT_TRUE(upload(a)) << a.dump();
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["returnCode"], 0);
  EXPECT_EQ(a["msg"], "");
  EXPECT_EQ(a["filename"], file.string());

  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const RecordedRequest& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.header("Content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.path, "/zavro-agent-api-jwt/rest/org-1/agent-1/api/upload");
  // The name belongs to the template's last field; the parameters follow it.
  EXPECT_THAT(r.query, StartsWith("jobId=5&jobTaskId=6&jobTaskHardwareId=12&actionId=7&stackPosition=1"
                                  "&command=upload/report%20A.txt&jobId=5&"));
  const std::string digest = crypto::hex_decode(crypto::sha1_hex(content));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"jobId", "5"},
      {"jobTaskId", "6"},
      {"jobTaskHardwareId", "12"},
      {"actionId", "7"},
      {"stackPosition", "1"},
      {"command", "upload/report A.txt"},
      {"jobId", "5"},
      {"jobTaskId", "6"},
      {"jobTaskHardwareId", "12"},
      {"actionId", "7"},
      {"stackPosition", "1"},
      {"command", "upload"},
      {"JobTaskHardwareId", "12"},
      {"fileHashSHA1B64", crypto::base64_encode(digest)},
      {"fileHashSHA1HEX", crypto::sha1_hex(content)},
      {"fileSize", std::to_string(content.size())},
      {"fileName", "report A.txt"},
      {"fileNameWithPath", file.string()},
  };
  EXPECT_EQ(r.query_params(), expected);
  // The answer carried no signature and was accepted all the same.
  EXPECT_FALSE(r.header("X-MYSIGN-B64"));
}

TEST_F(UploadTest, ContentTypesAndCharacterSets) {
  struct Case {
    json arg3;
    std::string content;
    std::string expected;
  };
  const std::string binary("\x00\x01\x02\x03\xff\xfe\x00\x80\x81\x82\x83\x84", 12);
  const std::vector<Case> cases = {
      {nullptr, "plain ascii text\n", "application/octet-stream"},
      {"", "plain ascii text\n", "application/octet-stream"},
      {"JOB", "plain ascii text\n", "application/octet-stream"},
      {"SAVE_FILE", "plain ascii text\n", "application/octet-stream"},
      {"application/xml", "<a>caf\xC3\xA9 au lait</a>\n", "application/xml"},
      {"system", "plain ascii text\n", "text/plain; charset=ascii"},
      {"ansi", "caf\xC3\xA9 au lait, cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65\n", "text/plain; charset=utf-8"},
      {"system", binary, "text/plain"},
      {"text/csv", binary, "text/csv"},
  };
  for (const Case& c : cases) {
    server_.clear_requests();
    root_.write("work/12/f.dat", c.content);
    json a = action({{"arg2", "f.dat"}});
    if (!c.arg3.is_null()) a["arg3"] = c.arg3;
    ASSERT_TRUE(upload(a)) << c.arg3 << " " << a.dump();
    ASSERT_EQ(uploads().size(), 1u) << c.arg3;
    EXPECT_EQ(uploads()[0].header("Content-type"), c.expected) << c.arg3;
  }
}

TEST_F(UploadTest, SizeLimits) {
  root_.write("work/12/nine.txt", "123456789");
  json nine = action({{"arg2", "nine.txt"}});
  EXPECT_FALSE(upload(nine));
  EXPECT_EQ(nine["msg"], "file too small");
  EXPECT_EQ(nine["returnCode"], 1);
  EXPECT_TRUE(uploads().empty());

  root_.write("work/12/ten.txt", "1234567890");
  json ten = action({{"arg2", "ten.txt"}});
  EXPECT_TRUE(upload(ten)) << ten.dump();
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].body, "1234567890");

  // Sparse: the size is there without the disk space.
  const fs::path big = work_ / "big.bin";
  { std::ofstream(big).put('x'); }
  fs::resize_file(big, up::MAX_UPLOAD_SIZE + 1);
  json too_big = action({{"arg2", "big.bin"}});
  EXPECT_FALSE(upload(too_big));
  EXPECT_EQ(too_big["msg"], "file " + big.string() + " too big 209715201");
  EXPECT_EQ(uploads().size(), 1u) << "no request for a refused file";
}

TEST(UploadSize, TheLimitsAreInclusive) {
  const std::pair<std::uint64_t, up::SizeCheck> cases[] = {
      {0, up::SizeCheck::kTooSmall},
      {up::MIN_UPLOAD_SIZE - 1, up::SizeCheck::kTooSmall},
      {up::MIN_UPLOAD_SIZE, up::SizeCheck::kSent},
      {up::MAX_UPLOAD_SIZE, up::SizeCheck::kSent},
      {up::MAX_UPLOAD_SIZE + 1, up::SizeCheck::kTooBig},
      {std::numeric_limits<std::uint64_t>::max(), up::SizeCheck::kTooBig},
  };
  for (const auto& [size, expected] : cases) EXPECT_EQ(up::check_upload_size(size), expected) << size;
  EXPECT_EQ(up::MAX_UPLOAD_SIZE, 209715200u);
}

// A file of exactly the limit is read, hashed and offered to the server. The
// server is unreachable, so no body moves: the failure is the missing answer,
// not the size.
TEST_F(UploadTest, AFileOfExactlyTheLimitIsNotRefused) {
  const fs::path big = work_ / "limit.bin";
  { std::ofstream(big).put('x'); }
  fs::resize_file(big, up::MAX_UPLOAD_SIZE);
  json a = action({{"arg2", "limit.bin"}});
  EXPECT_FALSE(up::run_upload(*api(a, "https://127.0.0.1:1"), a, root_.path(), work_));
  EXPECT_EQ(a["msg"], "Unable to upload file " + big.string() + " no response");
}

TEST_F(UploadTest, PatternUploadsTheMatchingEntriesAndCollectsFailures) {
  root_.write("work/12/out/a.txt", "short");                       // too small: fails
  root_.write("work/12/out/b.TXT", "case differs on Linux");       // not matched
  root_.write("work/12/out/c.txt", "long enough to be sent");      // sent
  root_.write("work/12/out/deeper/e.txt", "not descended into at all");
  json a = action({{"arg1", "out"}, {"arg2", "*.txt"}});
  EXPECT_FALSE(upload(a));
  EXPECT_EQ(a["msg"], "file too small") << "only the failure's text";
  EXPECT_EQ(a["filename"], "multiple");
  EXPECT_EQ(a["returnCode"], 1);
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].query_param("fileName"), "c.txt");
  EXPECT_EQ(uploads()[0].body, "long enough to be sent");

  // A matching directory fails like an unreadable file; the others still go.
  server_.clear_requests();
  fs::create_directories(work_ / "out" / "dir.txt");
  fs::remove(work_ / "out" / "a.txt");
  json with_dir = action({{"arg1", (work_ / "out").string()}, {"arg2", "*.txt"}});
  EXPECT_FALSE(upload(with_dir));
  EXPECT_THAT(with_dir["msg"].get<std::string>(),
              StartsWith("Exception in uploading file " + (work_ / "out" / "dir.txt").string() + ", "));
  EXPECT_EQ(uploads().size(), 1u);

  json none = action({{"arg2", "*.nothing"}});
  EXPECT_TRUE(upload(none));
  EXPECT_EQ(none["msg"], "");
}

TEST_F(UploadTest, WithoutTheFeatureOnlyAFileOfTheWorkDirectoryIsRead) {
  features("reboot");
  root_.write("secret/data.txt", "the secret outside the work directory");
  const fs::path inside = root_.write("work/12/data.txt", "the copy inside the work directory");
  zavro_test::CapturedLog log;
  json a = action({{"arg1", root_.path().string()}, {"arg2", "../secret/data.txt"}});
  ASSERT_TRUE(upload(a)) << a.dump();
  EXPECT_TRUE(log.has("error full upload not enabled"));
  EXPECT_EQ(a["filename"], inside.string());
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].body, "the copy inside the work directory");
  EXPECT_EQ(uploads()[0].query_param("fileName"), "../secret/data.txt");
  EXPECT_EQ(uploads()[0].query_param("fileNameWithPath"), inside.string());

  // A pattern is not expanded then.
  json pattern = action({{"arg2", "*.txt"}});
  EXPECT_FALSE(upload(pattern));
  EXPECT_EQ(pattern["msg"], "File " + (work_ / "*.txt").string() + " does not exist");
}

TEST_F(UploadTest, FailuresAreReturnedWithTheirTexts) {
  const fs::path file = root_.write("work/12/r.txt", "some report text");
  json missing = action({{"arg2", "nope.txt"}});
  EXPECT_FALSE(upload(missing));
  EXPECT_EQ(missing["msg"], "File " + (work_ / "nope.txt").string() + " does not exist");

  // Without the status reporter, which would race for the canned answer.
  server_.queue_response({.status = 500, .body = "broken", .sign = false});
  json refused = action({});
  const up::UploadResult r = up::upload_single_file(*api(refused), refused, file, "r.txt", std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "Unable to upload file " + file.string() + " 500");

  json unreachable = action({{"arg2", "r.txt"}});
  EXPECT_FALSE(up::run_upload(*api(unreachable, "https://127.0.0.1:1"), unreachable, root_.path(), work_));
  EXPECT_EQ(unreachable["msg"], "Unable to upload file " + file.string() + " no response");

  json no_arg2 = action({});
  EXPECT_THROW(upload(no_arg2), std::invalid_argument);
}

TEST_F(UploadTest, WithoutArg2TheActionChildEndsWithoutClaimingAResult) {
  // Feature on or off: the handler stops before it reads a file or sends anything.
  for (const char* enabled : {"execute_commands", ""}) {
    SCOPED_TRACE(enabled);
    features(enabled);
    server_.clear_requests();
    fs::remove(root_ / "log/subprocess_actions-INFO.log");
    root_.write("work/12/r.txt", "some report text");
    json a = action({{"arg1", (work_).string()}, {"maxRuntime", 300}});
    zavro_agent::actions::ActionChild::set_program(zavro_test::service_binary());
    const zavro_test::ChildEnd end = zavro_test::run_child_to_end(root_.path(), zavro_test::child_args(server_, a));
    zavro_agent::actions::ActionChild::set_program("");
    EXPECT_EQ(end.exit_code, 0) << "the child ends by itself";
    EXPECT_NE(end.result_flag, zavro_agent::constants::action_constants::SEND_ACTION_RESULT_OK)
        << "the job thread reports the action as failed (crashed)";
    EXPECT_TRUE(server_.requests_to("sendLastActionResult").empty());
    EXPECT_TRUE(uploads().empty());
    EXPECT_THAT(zavro_test::read_text(root_ / "log/subprocess_actions-INFO.log"),
                HasSubstr("Error in action_subprocess arg2 (the file name or pattern) is required"));
  }
}

TEST_F(UploadTest, SingleFileToAGivenAddressLogsItWithoutItsSecrets) {
  const fs::path file = root_.write("work/12/out.csv", "a,b\n1,2\n3,4\n");
  json a = action({});
  zavro_test::CapturedLog log;
  const std::string address = server_.base_url() + "/storage/put?X-Signature=SeCrEt123&expires=99";
  server_.queue_response({.status = 200, .body = "stored", .sign = false});
  const up::UploadResult r = up::upload_single_file(*api(a), a, file, "out.csv", "text/csv", address);
  ASSERT_TRUE(r.ok) << r.msg;
  EXPECT_EQ(r.path, file);
  const auto all = server_.requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, "/storage/put");
  EXPECT_EQ(all[0].query_param("X-Signature"), "SeCrEt123");
  EXPECT_EQ(all[0].query_param("fileName"), "out.csv");
  EXPECT_THAT(log.text(), HasSubstr("uploading file to " + server_.base_url() + "/storage/put?X-Signature=***"));
  EXPECT_EQ(log.text().find("SeCrEt123"), std::string::npos) << log.text();
}

TEST_F(UploadTest, AgentLogsAreSentAsPlainTextWithoutTheirBackups) {
  root_.write("log/subprocess_actions-INFO.log", "2024-01-01 10:00:00 INFO     started\n");
  root_.write("log/subprocess_actions-DEBUG.log", "2024-01-01 10:00:00 DEBUG    [main] started\n");
  root_.write("log/subprocess_actions-INFO.log.1", "an older backup file\n");
  json a = action({{"command", "uploadBriskornServiceLog"}});
  const json before = a;
  EXPECT_TRUE(up::process_service_uploadBriskornServiceLog(*api(a), a, root_.path(), "ignored"));
  EXPECT_EQ(a, before) << "the results stay in the new record";
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  std::set<std::string> names;
  for (const auto& r : sent) {
    const std::string name = r.query_param("fileName").value_or("");
    names.insert(name);
    EXPECT_EQ(r.header("Content-type"), "text/plain; charset=ascii");
    EXPECT_EQ(r.query_param("command"), "uploadBriskornServiceLog/" + name) << "the new record keeps the command";
  }
  EXPECT_EQ(names, (std::set<std::string>{"subprocess_actions-INFO.log", "subprocess_actions-DEBUG.log"}));

  // A log under 10 bytes fails the action; the others are still sent.
  server_.clear_requests();
  root_.write("log/tiny.log", "x\n");
  EXPECT_FALSE(up::process_service_uploadBriskornServiceLog(*api(a), a, root_.path(), "ignored"));
  EXPECT_EQ(uploads().size(), 2u);
}

TEST(FileScan, DigestSizeAndCharsetInOnePass) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i) + " gr\xC3\xBC\xC3\x9F\x65\n";
  const fs::path file = dir.write("t.txt", text);
  const up::FileScan scan = up::scan_file(file, true);
  EXPECT_EQ(scan.size, text.size());
  EXPECT_EQ(crypto::hex_encode(scan.sha1), crypto::sha1_hex(text));
  EXPECT_EQ(scan.charset, "utf-8");
  EXPECT_FALSE(up::scan_file(file, false).charset);
  EXPECT_THROW(up::scan_file(dir.path(), false), std::system_error);
  EXPECT_THROW(up::scan_file(dir / "missing", false), std::system_error);
}

}  // namespace
