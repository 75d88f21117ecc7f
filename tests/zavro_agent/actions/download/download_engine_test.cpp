// The download engine against the test management server's file serving,
// over real TLS on the loopback address. Pauses between tries go through the
// recording clock, so the budgets of the sources pass in no time.
#include "zavro_agent/actions/download/download_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <utility>

#include "support/captured_log.h"
#include "support/test_server.h"
#include "support/test_server_files.h"
#include "support/test_support.h"
#include "support/tunnel_proxy.h"
#include "zavro_agent/actions/download2_checksums.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/http_utils.h"

namespace zavro_agent::actions::download2 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zavro_test::FileFault;
using zavro_test::ServedFileOptions;
namespace crypto = utils::crypto_utils;

std::string pattern(size_t size, char seed = 'a') {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return s;
}

// A port on the loopback address where nothing listens.
unsigned short closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class DownloadTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.write_agent_root(root_.path());
    dest_ = root_.path() / "dest";
  }
  void TearDown() override { GenericStatusUpdate::current().shutdown(); }

  std::string url(const std::string& name) const { return server_.base_url() + "/files/" + name; }
  json action(const std::vector<json>& downloads) const {
    return {{"destinationDirectory", dest_.string()}, {"downloads", json(downloads)}};
  }
  static json entry(const std::string& name, const json& sources, json extra = json::object()) {
    json e = json::object();
    if (!name.empty()) e["filename_after_download"] = name;
    for (auto& [k, v] : extra.items()) e[k] = v;
    e["sources"] = sources;
    return e;
  }
  SuccessMessageData run(const json& a) {
    GenericStatusUpdate& status = GenericStatusUpdate::fresh();  // no client: nothing is posted
    return download_files(a, root_.path(), status);
  }
  std::vector<zavro_test::RecordedRequest> file_requests() { return server_.files().requests(); }
  static const json& sources_of(const SuccessMessageData& r, size_t entry = 0) {
    return r.data["download_results"][entry]["sources"];
  }

  zavro_test::TempDir root_;
  zavro_test::TestServer server_{{.require_token = false}};
  fs::path dest_;
};

// The recording clock, which can also act at the first pause between two
// tries (as another local user might do then).
class PauseClock : public zavro_test::RecordingClock {
 public:
  void sleep_for(utils::Seconds d) override {
    if (at_first_pause) std::exchange(at_first_pause, nullptr)();
    RecordingClock::sleep_for(d);
  }
  std::function<void()> at_first_pause;
};

class DownloadTest : public DownloadTestBase {
 protected:
  PauseClock clock_;
  zavro_test::ScopedClock scoped_{clock_};
};

TEST_F(DownloadTest, LaterSourcesStandInForFailedOnesAndTheResultTellsEach) {
  const std::string good = pattern(300000);
  server_.files().put("good.bin", good);
  server_.files().put("bad.bin", pattern(300000, 'b'));
  const json sources = json::array({{{"url", url("missing.bin")}}, {{"url", url("bad.bin")}}, {{"url", url("good.bin")}}});
  const auto r = run(action({entry("a.bin", sources, {{"checksum", crypto::sha1_hex(good)}})}));

  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.msg, "download finished successfully");
  const json& result = r.data["download_results"][0];
  EXPECT_EQ(result["filename_after_download"], "a.bin");
  EXPECT_EQ(result["download_ok"], true);
  const json& s = result["sources"];
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]["http_status_code"], 404);
  EXPECT_EQ(s[0]["download_msg"], "File not found");
  EXPECT_FALSE(s[0].contains("filesize_on_disk"));
  EXPECT_EQ(s[1]["download_ok"], false);
  EXPECT_EQ(s[1]["http_status_code"], 200);
  EXPECT_THAT(s[1]["download_msg"].get<std::string>(), HasSubstr("downloaded successfully but checksum is different"));
  EXPECT_FALSE(s[1].contains("filesize_on_disk"));  // the unverified bytes never reached the target
  EXPECT_EQ(s[2]["download_ok"], true);
  EXPECT_EQ(s[2]["url"], url("good.bin"));
  EXPECT_EQ(s[2]["filesize_on_disk"], good.size());
  EXPECT_EQ(s[2]["filename_on_disk"], "a.bin");
  EXPECT_EQ(s[2]["sha1_on_disk"], crypto::sha1_hex(good));
  EXPECT_EQ(s[2]["md5_on_disk"], crypto::md5_hex(good));
  EXPECT_EQ(s[2]["sha256_on_disk"], crypto::sha256_hex(good));
  EXPECT_TRUE(zavro_test::read_text(dest_ / "a.bin") == good);
  EXPECT_FALSE(fs::exists(partial_path(dest_ / "a.bin")));
}

TEST_F(DownloadTest, ACutTransferResumesWithARangeAndIsVerifiedWhole) {
  const std::string content = pattern(1000000);
  server_.files().put("big.bin", content);
  server_.files().add_fault({.kind = FileFault::Kind::kCut, .after_bytes = 300000});
  const auto r = run(action({entry("big.bin", json::array({{{"url", url("big.bin")}}}),
                                   {{"checksum", crypto::sha256_hex(content)}, {"checksum_algorithm", "sha256"}})}));
  ASSERT_TRUE(r.ok) << r.data.dump();
  const auto requests = file_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("Range"));
  EXPECT_EQ(requests[1].header("Range"), "bytes=300000-");
  EXPECT_TRUE(requests[1].header("If-Range").has_value());
  EXPECT_TRUE(zavro_test::read_text(dest_ / "big.bin") == content);
  EXPECT_EQ(sources_of(r)[0]["download_msg"], "File " + (dest_ / "big.bin").string() +
                                                   " downloaded successfully and checksum is the same");
}

TEST_F(DownloadTest, ACutTransferWithoutRangesStartsOver) {
  const std::string content = pattern(500000);
  server_.files().put("plain.bin", content, ServedFileOptions{.accept_ranges = false});
  server_.files().add_fault({.kind = FileFault::Kind::kCut, .after_bytes = 150000});
  auto r = run(action({entry("plain.bin", json::array({{{"url", url("plain.bin")}}}))}));
  ASSERT_TRUE(r.ok);
  auto requests = file_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].header("Range"));
  EXPECT_TRUE(zavro_test::read_text(dest_ / "plain.bin") == content);
  // The source succeeded; its message is the first try's error.
  EXPECT_THAT(sources_of(r)[0]["download_msg"].get<std::string>(), HasSubstr("Error:"));}

TEST_F(DownloadTest, RetriesUntilTheBudgetEnds) {
  // 500 on every try: a pause of one tenth of the 10 s budget plus 1 s after each unexpected status.
  server_.files().put("x.bin", "x");
  server_.files().add_fault({.kind = FileFault::Kind::kStatus, .status = 500}, -1);
  auto r = run(action({entry("x.bin", json::array({{{"url", url("x.bin")}, {"timeout", 10}}}))}));
  EXPECT_FALSE(r.ok);
  // Another status is only logged: the source ends with no message.
  EXPECT_EQ(r.msg, "download failed with http statuscode 500 None");
  EXPECT_EQ(file_requests().size(), 6u);  // at 0, 2, 4, 6, 8 and 10 seconds
  EXPECT_EQ(sources_of(r)[0]["download_time_sec"], 11.0);
  server_.files().clear_faults();

  // A refused connection with the default budget: pauses of 6 s until 60 s have passed.
  const auto before = clock_.sleeps().size();
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port()) + "/files/x.bin";
  r = run(action({entry("y.bin", json::array({{{"url", refused}}}))}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg.value_or("").find("download failed with http statuscode 0 Source: "), 0u) << *r.msg;
  EXPECT_THAT(*r.msg, HasSubstr("Error related to Connections"));
  const auto sleeps = clock_.sleeps();
  EXPECT_EQ(std::vector<double>(sleeps.begin() + static_cast<long>(before), sleeps.end()), std::vector<double>(10, 6.0));

  // 500 once, then the file: the good try carries no text of the failed one.
  server_.files().add_fault({.kind = FileFault::Kind::kStatus, .status = 500});
  r = run(action({entry("z.bin", json::array({{{"url", url("x.bin")}}}))}));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(sources_of(r)[0]["download_msg"].is_null()) << sources_of(r)[0].dump();
  EXPECT_EQ(sources_of(r)[0]["http_status_code"], 200);
}

TEST_F(DownloadTest, ForbiddenAndRangeNotSatisfiableEndTheSourceAtOnce) {
  server_.files().put("f.bin", "forbidden bytes");
  struct Case {
    int status;
    long reported_status;
    json message;
  };
  for (const Case& c : {Case{403, 403, "Forbidden"}, Case{416, 200, nullptr}}) {
    const auto sleeps = clock_.sleeps().size();
    const auto requests = file_requests().size();
    server_.files().add_fault({.kind = FileFault::Kind::kStatus, .status = c.status});
    const auto r = run(action({entry("f.bin", json::array({{{"url", url("f.bin")}}}))}));
    EXPECT_FALSE(r.ok) << c.status;
    const json& s = sources_of(r)[0];
    EXPECT_EQ(s["http_status_code"], c.reported_status) << c.status;
    EXPECT_EQ(s["download_msg"], c.message) << c.status;
    EXPECT_EQ(file_requests().size(), requests + 1) << c.status;  // one try, no pause
    EXPECT_EQ(clock_.sleeps().size(), sleeps) << c.status;
    EXPECT_FALSE(fs::exists(dest_ / "f.bin")) << c.status;
    EXPECT_FALSE(fs::exists(partial_path(dest_ / "f.bin"))) << c.status;
  }
}

TEST_F(DownloadTest, ARangeAnswerForOtherBytesIsNeverAppended) {
  const std::string content = pattern(1000000);
  server_.files().put("r.bin", content);
  server_.files().add_fault({.kind = FileFault::Kind::kCut, .after_bytes = 300000});
  server_.files().add_fault({.kind = FileFault::Kind::kWrongRange, .length_delta = 1}, 2);
  const auto r = run(action({entry("r.bin", json::array({{{"url", url("r.bin")}, {"timeout", 10}}}))}));
  ASSERT_TRUE(r.ok) << r.data.dump();
  const auto requests = file_requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].header("Range"), "bytes=300000-") << i;
  EXPECT_TRUE(zavro_test::read_text(dest_ / "r.bin") == content);
  // The good try keeps the message of the failed one before it.
  EXPECT_EQ(sources_of(r)[0]["download_msg"],
            "other exception Content Range bytes 300001-999999/1000000 does not match file size 300000");

  // For ever: retried until the budget ends, and nothing is left.
  server_.files().add_fault({.kind = FileFault::Kind::kCut, .after_bytes = 300000});
  server_.files().add_fault({.kind = FileFault::Kind::kWrongRange, .length_delta = -1}, -1);
  const auto failed = run(action({entry("s.bin", json::array({{{"url", url("r.bin")}, {"timeout", 10}}}))}));
  server_.files().clear_faults();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.msg, "download failed with http statuscode 206 other exception Content Range bytes 299999-999999/1000000 "
                        "does not match file size 300000");
  EXPECT_EQ(file_requests().size(), 4u + 11u);  // at 0, 1, ..., 10 seconds
  EXPECT_FALSE(fs::exists(dest_ / "s.bin"));
  EXPECT_FALSE(fs::exists(partial_path(dest_ / "s.bin")));
}

TEST_F(DownloadTest, AStalledServerIsLeftAfterTheReadTimeout) {
  // No kill flag: the read time-out of the source (1 s, the shortest) ends the
  // try of a server that sends its head and then nothing; the next try succeeds.
  const std::string content = pattern(400000);
  server_.files().put("stalled.bin", content);
  server_.files().add_fault({.kind = FileFault::Kind::kStall, .after_bytes = 0});
  const auto r = run(action({entry("stalled.bin", json::array({{{"url", url("stalled.bin")}, {"timeout", 1}}}))}));
  ASSERT_TRUE(r.ok) << r.data.dump();
  EXPECT_EQ(file_requests().size(), 2u);
  EXPECT_TRUE(zavro_test::read_text(dest_ / "stalled.bin") == content);
  // A read time-out is an "other" failure; the good try keeps its message.
  EXPECT_EQ(sources_of(r)[0]["download_msg"].get<std::string>().find("other exception "), 0u);
  EXPECT_EQ(clock_.sleeps(), std::vector<double>{1.0});
}

TEST_F(DownloadTest, ASourcesOwnProxyComesBeforeTheProxyOfTheSettings) {
  // The settings name a proxy where nothing listens.
  const fs::path settings = root_.path() / utils::http_utils::HTTPS_CONFIG_FILE;
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  std::ofstream(settings, std::ios::app) << "https_proxy = " << dead_proxy << "\n";
  server_.files().put("p.bin", "through the proxy");
  zavro_test::TunnelProxy proxy;

  auto r = run(action({entry("p.bin", json::array({{{"url", url("p.bin")}, {"proxies", {{"https", proxy.url()}}}}}))}));
  ASSERT_TRUE(r.ok) << r.data.dump();
  EXPECT_EQ(zavro_test::read_text(dest_ / "p.bin"), "through the proxy");
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0].find("CONNECT " + server_.host()), 0u) << proxy.request_lines()[0];
  EXPECT_EQ(file_requests().size(), 1u);

  // A proxy for another scheme is not used; the settings' proxy then stands, and fails.
  r = run(action({entry("q.bin", json::array({{{"url", url("p.bin")}, {"timeout", 1}, {"proxies", {{"http", proxy.url()}}}}}))}));
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(*r.msg, HasSubstr("Error related to Connections"));
  EXPECT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(file_requests().size(), 1u);
}

TEST_F(DownloadTest, ChecksumsGoodBadAndFromAChecksumFile) {
  const std::string content = pattern(70000);
  server_.files().put("c.bin", content);
  const json one = json::array({{{"url", url("c.bin")}}});

  // Good, written with upper case and separators.
  std::string spaced = crypto::sha1_hex(content);
  for (char& c : spaced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  spaced.insert(2, ":");
  EXPECT_TRUE(run(action({entry("good.bin", one, {{"checksum", spaced}})})).ok);
  EXPECT_TRUE(zavro_test::read_text(dest_ / "good.bin") == content);

  // Bad, and an unknown algorithm name: the entry fails and no file is left.
  for (const json& extra : {json{{"checksum", std::string(40, '0')}},
                            json{{"checksum", crypto::sha256_hex(content)}, {"checksum_algorithm", "SHA256"}}}) {
    const auto r = run(action({entry("bad.bin", one, extra)}));
    EXPECT_FALSE(r.ok) << extra.dump();
    EXPECT_EQ(sources_of(r)[0]["http_status_code"], 200);
    EXPECT_FALSE(fs::exists(dest_ / "bad.bin"));
    EXPECT_FALSE(fs::exists(partial_path(dest_ / "bad.bin")));
  }

  // From a checksum file (its first line; the checksum field itself is what counts).
  server_.files().put("c.sha256", crypto::sha256_hex(content) + "  c.bin\nffff  other.bin\n");
  auto r = run(action({entry("from_url.bin", one,
                             {{"checksum_from_url", url("c.sha256")}, {"checksum_algorithm", "sha256"},
                              {"checksum", "ignored"}})}));
  EXPECT_TRUE(r.ok) << r.data.dump();

  // A checksum file that cannot be fetched: nothing is downloaded unverified.
  server_.files().clear_faults();
  const auto before = file_requests().size();
  r = run(action({entry("unverified.bin", one, {{"checksum_from_url", url("missing.sha256")}})}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "download failed with http statuscode 404 Unable to load checksum from " + url("missing.sha256") +
                       " got status code 404");
  EXPECT_EQ(r.data["download_results"][0]["download_ok"], false);
  EXPECT_EQ(file_requests().size(), before + 1);  // only the checksum file was asked for
  EXPECT_FALSE(fs::exists(dest_ / "unverified.bin"));
}

TEST_F(DownloadTest, OverwriteRules) {
  const std::string content = pattern(5000);
  server_.files().put("o.bin", content);
  const json one = json::array({{{"url", url("o.bin")}}});
  fs::create_directories(dest_);
  auto existing = [&](const std::string& name, const std::string& text) {
    std::ofstream(dest_ / name, std::ios::binary) << text;
  };

  existing("never.bin", "old");
  auto r = run(action({entry("never.bin", one, {{"overwrite", "never"}})}));
  EXPECT_TRUE(r.ok);
  json s = sources_of(r);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["download_ok"], true);
  EXPECT_EQ(s[0]["http_status_code"], 0);
  EXPECT_EQ(s[0]["download_time_sec"], 0.0);
  EXPECT_EQ(s[0]["filesize_on_disk"], 3);
  EXPECT_EQ(s[0]["sha1_on_disk"], crypto::sha1_hex("old"));
  EXPECT_EQ(s[0]["download_msg"], "File " + (dest_ / "never.bin").string() + " already exists and overwrite is set to never");
  EXPECT_EQ(zavro_test::read_text(dest_ / "never.bin"), "old");

  existing("same.bin", content);
  r = run(action({entry("same.bin", one, {{"overwrite", "ifchecksumdiffers"}, {"checksum", crypto::sha1_hex(content)}})}));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(sources_of(r)[0]["download_msg"], "File " + (dest_ / "same.bin").string() + " already exists and checksum is the same");

  existing("differs.bin", "old");
  r = run(action({entry("differs.bin", one, {{"overwrite", "ifchecksumdiffers"}, {"checksum", crypto::sha1_hex(content)}})}));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(zavro_test::read_text(dest_ / "differs.bin") == content);

  existing("anew.bin", "old");
  r = run(action({entry("anew.bin", one, {{"overwrite", "always"}})}));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(zavro_test::read_text(dest_ / "anew.bin") == content);
  EXPECT_EQ(file_requests().size(), 2u);  // "never" and the equal checksum asked for nothing

  // A checksum file that cannot be fetched: "never" needs no checksum and keeps the file;
  // "ifchecksumdiffers" cannot compare, so the entry fails and the file stays as it was.
  const auto before = file_requests().size();
  const json unreachable = {{"checksum_from_url", url("missing.sha1")}};
  json extra = unreachable;
  extra["overwrite"] = "never";
  r = run(action({entry("never.bin", one, extra)}));
  EXPECT_TRUE(r.ok) << r.msg.value_or("");
  EXPECT_EQ(sources_of(r)[0]["sha1_on_disk"], crypto::sha1_hex("old"));
  EXPECT_EQ(file_requests().size(), before);  // not even the checksum file
  extra["overwrite"] = "ifchecksumdiffers";
  r = run(action({entry("never.bin", one, extra)}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "download failed with http statuscode 404 Unable to load checksum from " + url("missing.sha1") +
                       " got status code 404");
  EXPECT_EQ(file_requests().size(), before + 1);
  EXPECT_EQ(zavro_test::read_text(dest_ / "never.bin"), "old");

  // What an interrupted earlier run left is a partial file, never the target: "never" downloads.
  existing("never.bin.zavro-partial", content.substr(0, 100));
  r = run(action({entry("late.bin", one, {{"overwrite", "never"}})}));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(zavro_test::read_text(dest_ / "late.bin") == content);
}

TEST_F(DownloadTest, ServerFileNamesAreReducedToTheirLastComponent) {
  server_.files().put("cd.bin", "cd", ServedFileOptions{.content_disposition = "attachment; filename=../../etc/x.bin"});
  server_.files().put("get/setup new.exe", "exe");
  server_.files().put("dots.bin", "dots", ServedFileOptions{.content_disposition = "attachment; filename=.."});
  server_.files().redirect("moved", "/files/target.bin");
  server_.files().put("target.bin", "moved here");
  const auto r = run(action({entry("", json::array({{{"url", url("cd.bin")}}})),
                             entry("", json::array({{{"url", url("get/setup%20new.exe?x=1")}}})),
                             entry("", json::array({{{"url", url("dots.bin")}}})),
                             entry("", json::array({{{"url", url("moved")}}}))}));
  EXPECT_TRUE(r.ok) << r.data.dump();
  const json& results = r.data["download_results"];
  EXPECT_EQ(results[0]["filename_after_download"], "x.bin");
  EXPECT_EQ(zavro_test::read_text(dest_ / "x.bin"), "cd");
  EXPECT_FALSE(fs::exists(root_.path() / "etc"));
  EXPECT_EQ(results[1]["filename_after_download"], "setup new.exe?x=1");
  EXPECT_EQ(zavro_test::read_text(dest_ / "setup new.exe?x=1"), "exe");
  EXPECT_EQ(results[2]["filename_after_download"], "filename.unknown");
  EXPECT_EQ(results[3]["filename_after_download"], "target.bin");
  EXPECT_EQ(zavro_test::read_text(dest_ / "target.bin"), "moved here");
}

TEST_F(DownloadTest, AnOfferedNameEqualToTheProvisionalOneKeepsTheFile) {
  for (const std::string offered : {"filename.unknown", "../dir/filename.unknown"}) {
    server_.files().put("same.bin", "kept " + offered,
                        ServedFileOptions{.content_disposition = "attachment; filename=" + offered});
    const auto r = run(action({entry("", json::array({{{"url", url("same.bin")}}}))}));
    EXPECT_TRUE(r.ok) << offered;
    EXPECT_EQ(r.data["download_results"][0]["filename_after_download"], "filename.unknown");
    EXPECT_EQ(zavro_test::read_text(dest_ / "filename.unknown"), "kept " + offered);
    EXPECT_EQ(sources_of(r)[0]["filesize_on_disk"], ("kept " + offered).size()) << offered;
  }
}

TEST_F(DownloadTest, LinksAtTheNamesOfTheEngineAreNeverFollowed) {
  server_.files().put("l.bin", "downloaded");
  server_.files().put("named.bin", "named", ServedFileOptions{.content_disposition = "attachment; filename=named.bin"});
  const fs::path victim = root_.path() / "victim";
  std::ofstream(victim) << "victim";
  fs::create_directories(dest_);

  // At the target and at the server's name: replaced by the download.
  fs::create_symlink(victim, dest_ / "l.bin");
  fs::create_symlink(victim, dest_ / "named.bin");
  auto r = run(action({entry("l.bin", json::array({{{"url", url("l.bin")}}})),
                       entry("", json::array({{{"url", url("named.bin")}}}))}));
  EXPECT_TRUE(r.ok) << r.data.dump();
  EXPECT_FALSE(fs::is_symlink(dest_ / "l.bin"));
  EXPECT_EQ(zavro_test::read_text(dest_ / "l.bin"), "downloaded");
  EXPECT_FALSE(fs::is_symlink(dest_ / "named.bin"));
  EXPECT_EQ(zavro_test::read_text(dest_ / "named.bin"), "named");
  EXPECT_EQ(zavro_test::read_text(victim), "victim");

  // At the partial file's name before the source starts: every try fails and says why.
  fs::create_symlink(victim, partial_path(dest_ / "p.bin"));
  r = run(action({entry("p.bin", json::array({{{"url", url("l.bin")}, {"timeout", 1}}}))}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "download failed with http statuscode 0 other exception Unable to create " +
                       (dest_ / "p.bin").string() + ": a link stands at p.bin.zavro-partial and is not followed");
  EXPECT_TRUE(file_requests().size() == 2u);  // nothing was asked for
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "p.bin")));
  EXPECT_EQ(zavro_test::read_text(victim), "victim");

  // Put there between two tries: the resumed bytes go to the file begun, which
  // is then not taken since its name no longer holds it.
  const std::string content = pattern(400000);
  server_.files().put("c.bin", content);
  server_.files().add_fault({.kind = FileFault::Kind::kCut, .after_bytes = 100000});
  clock_.at_first_pause = [&] {
    fs::remove(partial_path(dest_ / "c.bin"));
    fs::create_symlink(victim, partial_path(dest_ / "c.bin"));
  };
  r = run(action({entry("c.bin", json::array({{{"url", url("c.bin")}}}))}));
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(*r.msg, HasSubstr("c.bin.zavro-partial was replaced by something else, which is not used"));
  EXPECT_EQ(file_requests().back().header("Range"), "bytes=100000-");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "c.bin")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(partial_path(dest_ / "c.bin"))));
  EXPECT_EQ(zavro_test::read_text(victim), "victim");
}

TEST_F(DownloadTest, RedirectsGoOnlyToHttpAndLocalFilesOnlyAsGivenSources) {
  const fs::path local = root_.path() / "local.bin";
  std::ofstream(local, std::ios::binary) << "local bytes";
  server_.files().redirect("to_file", "file://" + local.string());
  auto r = run(action({entry("r.bin", json::array({{{"url", url("to_file")}, {"timeout", 1}}}))}));
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(*r.msg, HasSubstr("other exception"));
  EXPECT_FALSE(fs::exists(dest_ / "r.bin"));

  r = run(action({entry("", json::array({{{"url", "file://" + local.string()}}}))}));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.data["download_results"][0]["filename_after_download"], "local.bin");
  EXPECT_EQ(zavro_test::read_text(dest_ / "local.bin"), "local bytes");

  const auto sleeps = clock_.sleeps().size();
  r = run(action({entry("m.bin", json::array({{{"url", "file://" + (root_.path() / "missing").string()}}}))}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(sources_of(r)[0]["http_status_code"], 404);
  EXPECT_EQ(sources_of(r)[0]["download_msg"], "File not found");
  EXPECT_EQ(clock_.sleeps().size(), sleeps);  // one try

  r = run(action({entry("n.bin", json::array({json::object()}))}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "download failed with http statuscode 400 URL is not set in source");
}

TEST_F(DownloadTest, BrokenLengthsAndContentNeverPassAsTheFile) {
  const std::string content = pattern(200000);
  server_.files().put("w.bin", content);
  const json checked = {{"checksum", crypto::sha1_hex(content)}};
  // Announced longer than sent (an incomplete read, after which the server has
  // no more bytes to give: 416), announced shorter, and altered bytes.
  for (const FileFault& fault : {FileFault{.kind = FileFault::Kind::kWrongLength, .length_delta = 1000},
                                 FileFault{.kind = FileFault::Kind::kWrongLength, .length_delta = -1000},
                                 FileFault{.kind = FileFault::Kind::kWrongContent}}) {
    server_.files().add_fault(fault);
    const auto r = run(action({entry("w.bin", json::array({{{"url", url("w.bin")}}}), checked)}));
    EXPECT_FALSE(r.ok) << fault.length_delta;
    EXPECT_FALSE(fs::exists(dest_ / "w.bin"));
    EXPECT_FALSE(fs::exists(partial_path(dest_ / "w.bin")));
  }
  SuccessMessageData r;
  // Two entries, the first failing: the action fails with the last source's status and message.
  r = run(action({entry("f.bin", json::array({{{"url", url("nothing")}}})),
                  entry("g.bin", json::array({{{"url", url("w.bin")}}}))}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "download failed with http statuscode 200 None");
  // No entries at all.
  r = run(action({}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "download failed with http statuscode 0 None");
  EXPECT_EQ(r.data, (json{{"download_results", json::array()}}));
}

TEST_F(DownloadTest, CredentialsReachTheServerButNoLogLine) {
  server_.files().put("s.bin", "secret file");
  zavro_test::CapturedLog log;
  const json sources = json::array(
      {{{"url", url("nothing?X-Signature=QUERYSECRET")},
        {"authentication", {{"username", "me"}, {"password", "AUTHSECRET"}}}},
       {{"url", "https://user:URLSECRET@" + server_.host() + "/files/s.bin"},
        {"extend_headers", {{"Authorization", "Bearer HEADERSECRET"}, {"X-Trace", "t1"}}}}});
  const auto r = run(action({entry("s.bin", sources)}));
  EXPECT_TRUE(r.ok);
  const auto requests = file_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Basic " + crypto::base64_encode("me:AUTHSECRET"));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer HEADERSECRET");
  EXPECT_EQ(requests[1].header("X-Trace"), "t1");
  for (const char* secret : {"QUERYSECRET", "AUTHSECRET", "URLSECRET", "HEADERSECRET"})
    EXPECT_THAT(log.text(), Not(HasSubstr(secret))) << secret;
}

// ---- with the real clock ----

class DownloadRealTimeTest : public DownloadTestBase {};

TEST_F(DownloadRealTimeTest, ASpeedCapHoldsTheTransferBack) {
  const std::string content = pattern(1024 * 1024);
  server_.files().put("slow.bin", content);
  const auto start = std::chrono::steady_clock::now();
  const auto r = run(action({entry("slow.bin", json::array({{{"url", url("slow.bin")}, {"maxDownloadSpeed_MBit", 4}}}))}));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.ok);
  // 1 MiB at 4 Mbit/s (0.5 MiB/s) takes 2 s; only a lower bound is asserted.
  EXPECT_GE(seconds, 2.0 * 0.8);
  EXPECT_TRUE(zavro_test::read_text(dest_ / "slow.bin") == content);
}

TEST_F(DownloadRealTimeTest, TheKillFlagEndsTheActionAndKeepsOnlyFinishedEntries) {
  std::vector<int> signals;
  GenericStatusUpdate::set_signal_sender([&](int signal) { signals.push_back(signal); });
  server_.files().put("stall.bin", pattern(500000));
  server_.files().add_fault({.kind = FileFault::Kind::kStall, .after_bytes = 100000});
  server_.script_status_replies({{{"kill", true}}});
  fs::create_directories(dest_);
  std::ofstream(dest_ / "kept.bin") << "kept";
  json config = {{"serverHost", server_.base_url()}, {"org_uuid", "org-1"}, {"agent_uuid", "agent-1"}};
  utils::zavro_api_service::ZavroApiService api(root_.path(), config);
  json a = action({entry("kept.bin", json::array({{{"url", url("stall.bin")}}}), {{"overwrite", "never"}}),
                   entry("stall.bin", json::array({{{"url", url("stall.bin")}, {"timeout", 30}}}))});
  a["jobId"] = 7;
  const auto start = std::chrono::steady_clock::now();
  const auto r = process_download(api, a, root_.path());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the stall's time-out
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "Got kill from server");
  ASSERT_EQ(r.data["download_results"].size(), 1u);
  EXPECT_EQ(r.data["download_results"][0]["filename_after_download"], "kept.bin");
  EXPECT_FALSE(fs::exists(dest_ / "stall.bin"));
  EXPECT_FALSE(fs::exists(partial_path(dest_ / "stall.bin")));
  const auto posts = server_.requests_to("action_statusupdate");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].json_body()["jobId"], 7);
  GenericStatusUpdate::current().shutdown();  // the self-kill timer ends without a signal
  GenericStatusUpdate::set_signal_sender(nullptr);
  EXPECT_TRUE(signals.empty());
}

}  // namespace
}  // namespace zavro_agent::actions::download2
