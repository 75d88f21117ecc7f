#include "zavro_agent/utils/agent_utils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/test_support.h"
#include "zavro_agent/build_settings.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/thread_name.h"

namespace {

namespace fs = std::filesystem;
namespace crypto_utils = zavro_agent::utils::crypto_utils;
namespace sentry_client = zavro_agent::utils::sentry_client;
using namespace zavro_agent::utils::agent_utils;
using zavro_agent::utils::config_reader::ConnectionFileRejected;
using zavro_test::read_text;
using zavro_test::TempDir;

constexpr const char* DSN = "https://0123456789abcdef0123456789abcdef@errors.example.com/15";

// init1e/init2e as the portal writes them: base64 of AES-128-ECB with PKCS#7.
std::string encrypt_init_value(const std::string& plain) {
  const std::string key = crypto_utils::base64_decode(zavro_agent::build_settings::CONNECTION_FILE_KEY);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return crypto_utils::base64_encode(out);
}

void write_connection_file(const TempDir& root, bool good_checksum) {
  const std::string org = "6f1c2a8e-0000-4000-8000-000000000001", password = "org-secret";
  const std::string checksum = good_checksum ? crypto_utils::sha256_hex("example.com" + org + password) : "00";
  root.write("zavro_agent_config.ini",
             "[Server]\napi_server = api.example.com\nws_server = ws.example.com\n"
             "domain = example.com\ninit1e = " +
                 encrypt_init_value(org) + "\ninit2e = " + encrypt_init_value(password) + "\nchecksum = " + checksum +
                 "\n");
}

void set_age_in_days(const fs::path& file, double days) {
  const double when =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - days * 86400;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((when - static_cast<double>(times[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

void log_error_on_thread(const std::string& thread_name, const std::string& text) {
  std::thread([&] {
    zavro_agent::utils::set_current_thread_name(thread_name);
    spdlog::error(text);
  }).join();
}

class AgentUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { init_logging(root_.path(), "test"); }
  void TearDown() override {
    shutdown_logging();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("silent"));
  }

  std::string debug_log() { return read_text(root_ / "log/test-DEBUG.log"); }
  std::string info_log() { return read_text(root_ / "log/test-INFO.log"); }

  void start_reporting(const fs::path& agent_root) {
    init_sentry(agent_root, DSN, [this](const std::string&, const sentry_client::Headers&, const std::string& body) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(body);
      return true;
    });
  }

  // Stops the client (delivering what it holds) and returns the events sent.
  std::vector<json> sent_events() {
    shutdown_logging();
    std::lock_guard lock(mutex_);
    std::vector<json> events;
    for (const auto& body : bodies_) {
      std::istringstream in(body);
      std::string line;
      for (int i = 0; i < 3; ++i) std::getline(in, line);
      events.push_back(json::parse(line));
    }
    return events;
  }

  std::string sent_text() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& body : bodies_) all += body;
    return all;
  }

  TempDir root_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

TEST_F(AgentUtilsTest, InitLoggingWritesTheInfoAndTheDebugFile) {
  spdlog::debug("a debug record");
  spdlog::info("an info record");
  const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";
  EXPECT_TRUE(std::regex_match(info_log(), std::regex(ts + " INFO     an info record\n"))) << info_log();
  const std::string thread = zavro_agent::utils::current_thread_name();
  EXPECT_TRUE(std::regex_match(debug_log(), std::regex(ts + " DEBUG    " + thread + " a debug record\n" + ts +
                                                       " INFO     " + thread + " an info record\n")))
      << debug_log();
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0027, 0u);
}

TEST_F(AgentUtilsTest, SecondInitLoggingReplacesTheFilesAndClosesAWorldWritableFolder) {
  TempDir other;
  fs::create_directory(other / "log");
  ::chmod((other / "log").c_str(), 0777);
  init_logging(other.path(), "second");
  spdlog::info("written once");
  EXPECT_EQ(read_text(other / "log/second-INFO.log").find("written once"),
            read_text(other / "log/second-INFO.log").rfind("written once"));
  EXPECT_EQ(info_log().find("written once"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((other / "log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(AgentUtilsTest, LogsToStandardOutputWhenTheFolderCannotBeMade) {
  const fs::path not_a_folder = root_.write("plain-file", "x");
  testing::internal::CaptureStdout();
  init_logging(not_a_folder, "test");
  spdlog::debug("still logged");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR Unable to init logging"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG still logged\n"), std::string::npos) << out;
}

TEST_F(AgentUtilsTest, FeatureGateFollowsTheFeaturesFile) {
  struct Case {
    std::optional<std::string> file;
    std::string feature;
    bool enabled;
    std::string logged;  // expected in the log, if anything
  };
  const std::string only_execute = "[features]\nenabled_features = execute_commands\n";
  const std::vector<Case> cases = {
      {std::nullopt, "reboot", true, "INFO     all Feature enabled"},
      {only_execute, "reboot", false, "WARNING  Feature reboot not enabled"},
      {only_execute, "execute_commands", true, ""},
      {"[features]\nenabled_features = all\n", "install_updates", true, "all Feature enabled"},
      {"[features]\nReboot = true\n", "reboot", false, "Feature reboot not enabled"},
      {"[features]\nreboot = 1\n", "reboot", true, ""},
      {"[restricted_execute]\na = /opt\n", "execute_commands", false, "Feature execute_commands not enabled"},
      {"[features]\nreboot = 1\nreboot = 1\n", "reboot", false, "Feature reboot not enabled"},
  };
  for (const auto& c : cases) {
    TempDir agent_root;
    if (c.file) agent_root.write("zavro_agent_features.ini", *c.file);
    const size_t before = info_log().size();
    EXPECT_EQ(has_feature_enabled(agent_root.path(), c.feature), c.enabled)
        << c.feature << " with " << c.file.value_or("no file");
    const std::string logged = info_log().substr(before);
    if (!c.logged.empty()) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    if (c.enabled) {
      EXPECT_EQ(logged.find("not enabled"), std::string::npos) << logged;
    }
  }
}

TEST_F(AgentUtilsTest, EventsFromProgramOutputThreadsAreDroppedOthersTagged) {
  start_reporting(root_.path());
  for (const std::string name : {"send_stdout", "stdout_reader", "stderr_reader", "job_worker"})
    log_error_on_thread(name, "failure on " + name);
  std::vector<json> events;
  for (const auto& e : sent_events())
    if (e["message"]["formatted"].get<std::string>().rfind("failure on ", 0) == 0) events.push_back(e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"]["formatted"], "failure on job_worker");
  EXPECT_EQ(events[0]["tags"]["thread_name"], "job_worker");
  for (const std::string name : {"send_stdout", "stdout_reader", "stderr_reader"})
    EXPECT_NE(debug_log().find("Ignore Sentry Event, since its on Thread " + name), std::string::npos) << name;
}

TEST_F(AgentUtilsTest, VersionTxtOlderThanNinetyDaysKeepsReportingOff) {
  struct Case {
    std::optional<double> age_days;
    bool reporting;
    std::string logged;  // {path} stands for the full path of version.txt
  };
  const std::vector<Case> cases = {
      {91, false, "INFO     MainThread Skip Sentry init, since {path} is older than 90 days (91.00 days)"},
      {89, true, "DEBUG    MainThread Sentry init, since {path} is newer than 90 days (89.00 days)"},
      {std::nullopt, true, "DEBUG    MainThread Sentry init, since {path} does not exist"},
  };
  for (const auto& c : cases) {
    TempDir agent_root;
    const fs::path version_txt = agent_root / "version.txt";
    if (c.age_days) set_age_in_days(agent_root.write("version.txt", "2.4.2"), *c.age_days);
    bodies_.clear();
    start_reporting(agent_root.path());
    spdlog::error("reported?");
    const auto events = sent_events();
    const auto reported = std::count_if(events.begin(), events.end(),
                                        [](const json& e) { return e["message"]["formatted"] == "reported?"; });
    EXPECT_EQ(reported, c.reporting ? 1 : 0) << version_txt;
    const std::string expected = std::regex_replace(c.logged, std::regex(R"(\{path\})"), version_txt.string());
    EXPECT_NE(debug_log().find(expected), std::string::npos) << expected;
  }
}

TEST(ActionBreadcrumb, ReducesProtectedActionsAndDropsSecretsAtAnyDepth) {
  const json identity = {{"jobId", 1},    {"jobTaskId", 2},     {"jobTaskHardwareId", 3},
                         {"actionId", 4}, {"stackPosition", 5}, {"command", "download"}};
  json base = identity;
  base["actor"] = "file";
  base["arg1"] = "https://files.example.com/a.zip";
  base["password"] = "download-secret";
  json reduced = identity;
  reduced["actor"] = "file";

  struct Case {
    json extra;
    bool reduce;
  };
  const std::vector<Case> cases = {
      {{{"disable_logging", true}}, true},
      {{{"encrypted_payload", "AAEC"}}, true},
      {{{"encrypted_payload", json::object()}, {"disable_logging", true}}, true},
      {{{"encrypted_payload", json::object()}, {"disable_logging", false}}, false},
      {{{"encrypted_payload", ""}}, false},
      {json::object(), false},
  };
  for (const auto& c : cases) {
    json action = base;
    action.update(c.extra);
    json expected = action;
    expected.erase("password");
    EXPECT_EQ(action_breadcrumb(action), c.reduce ? reduced : expected) << c.extra.dump();
  }

  const json nested = {{"actor", "system"},
                       {"arg1", {{"password", "p1"}, {"user", "u"}, {"list", {{{"password", "p2"}, {"keep", 1}}}}}},
                       {"token", "device-token"},
                       {"password", "p0"}};
  EXPECT_EQ(action_breadcrumb(nested),
            (json{{"actor", "system"}, {"arg1", {{"user", "u"}, {"list", {{{"keep", 1}}}}}}}));
}

TEST_F(AgentUtilsTest, ReportsCarryTagsUserDigestAndActionWithoutSecrets) {
  TempDir agent_root;
  write_connection_file(agent_root, true);
  start_reporting(agent_root.path());
  sentry_set_hardware_token("device-token-123");
  sentry_set_server("api.example.com");
  sentry_set_action_config(
      {{"jobId", 7}, {"actor", "file"}, {"command", "download"}, {"arg2", {{"auth", {{"password", "very-secret"}}}}}});
  spdlog::error("download failed");
  const auto events = sent_events();
  ASSERT_EQ(events.size(), 1u);
  const json& tags = events[0]["tags"];
  EXPECT_EQ(tags["agent_version"], zavro_agent::utils::config_reader::get_agent_version(agent_root.path()));
  EXPECT_EQ(tags["org_username"], "6f1c2a8e-0000-4000-8000-000000000001");
  EXPECT_EQ(tags["agent_server"], "https://api.example.com");
  EXPECT_EQ(tags["ws_server"], "ws.example.com");
  EXPECT_EQ(tags["server"], "api.example.com");
  EXPECT_EQ(tags["actor"], "file");
  EXPECT_EQ(tags["command"], "download");
  EXPECT_EQ(events[0]["user"]["id"], crypto_utils::sha256_hex("device-token-123"));
  const json& crumbs = events[0]["breadcrumbs"]["values"];
  auto action = std::find_if(crumbs.begin(), crumbs.end(), [](const json& c) { return c["type"] == "action"; });
  ASSERT_NE(action, crumbs.end());
  EXPECT_EQ(json::parse((*action)["message"].get<std::string>()),
            (json{{"jobId", 7}, {"actor", "file"}, {"command", "download"}, {"arg2", {{"auth", json::object()}}}}));
  const std::string sent = sent_text();
  for (const char* secret : {"very-secret", "device-token-123", "org-secret"})
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
}

TEST_F(AgentUtilsTest, RejectedConnectionFileIsPassedOnOtherFailuresAreLogged) {
  TempDir agent_root;
  write_connection_file(agent_root, false);
  EXPECT_THROW(start_reporting(agent_root.path()), ConnectionFileRejected);
  shutdown_logging();
  bodies_.clear();

  init_sentry(root_.path(), "https://short@errors.example.com/15", {});
  EXPECT_NE(debug_log().find("ERROR    MainThread Unable to init Sentry"), std::string::npos);

  init_sentry(root_.path(), "", {});
  EXPECT_NE(debug_log().find("Error reporting is off"), std::string::npos);
  sentry_set_hardware_token("t");  // no client: no effect, no failure
  sentry_set_server(std::nullopt);
  sentry_set_action_config(json::array());
  spdlog::error("nobody listens");
  EXPECT_TRUE(sent_events().empty());
}

TEST(AgentInfo, HasTheKeysInOrderWithTheSystemsValues) {
  TempDir agent_root;
  const json info = get_agent_info(agent_root.path());
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "os_name", "os_platform", "os_release", "os_version", "os_system",
                                      "os_machine", "os_processor", "os_cpu_count", "uptime", "os_executable"}));
  EXPECT_EQ(info["version"], zavro_agent::utils::config_reader::get_agent_version(agent_root.path()));
  EXPECT_EQ(info["os_name"], "posix");
  EXPECT_EQ(info["os_system"], "Linux");
  const std::string prefix =
      "Linux-" + info["os_release"].get<std::string>() + "-" + info["os_machine"].get<std::string>() + "-with-glibc";
  EXPECT_EQ(info["os_platform"].get<std::string>().rfind(prefix, 0), 0u) << info["os_platform"];
  EXPECT_TRUE(info["os_processor"].is_string());
  EXPECT_GT(info["os_cpu_count"].get<int>(), 0);
  EXPECT_GT(info["uptime"].get<double>(), 0);
  EXPECT_EQ(info["os_executable"], fs::read_symlink("/proc/self/exe").string());

  zavro_agent::utils::platform::set_system_name_for_tests("Windows");
  EXPECT_EQ(get_agent_info(agent_root.path())["os_name"], "nt");
  zavro_agent::utils::platform::set_system_name_for_tests("");
}

TEST(RestrictedFeatures, ListsEnabledFeaturesAndDirectoriesInFileOrder) {
  TempDir agent_root;
  agent_root.write("zavro_agent_features.ini",
                   "[features]\nenabled_features = reboot, execute commands\n"
                   "[restricted_execute]\nzeta = /opt/z\nalpha = /opt/a\n");
  const json record = get_restricted_features(agent_root.path());
  EXPECT_EQ(record["features"].get<std::set<std::string>>(), (std::set<std::string>{"execute_commands", "reboot"}));
  EXPECT_EQ(record["secure_execute_directories"], (json{"/opt/z", "/opt/a"}));
}

TEST(WithoutSecretsTest, UrlCredentialsAndCredentialHeadersAreHidden) {
  const json record = {{"url", "https://user:pw@host/a.bin?X-Signature=sig"},
                       {"serverHost", "https://host:8443"},
                       {"note", "no URL @ all?"},
                       {"list", json::array({"http://u:p@proxy:3128"})},
                       {"extend_headers", {{"Authorization", "Bearer t"}, {"X-Trace", "1"}}}};
  const json expected = {{"url", "https://***@host/a.bin?X-Signature=***"},
                         {"serverHost", "https://host:8443"},
                         {"note", "no URL @ all?"},
                         {"list", json::array({"http://***@proxy:3128"})},
                         {"extend_headers", {{"Authorization", "***"}, {"X-Trace", "1"}}}};
  EXPECT_EQ(zavro_agent::utils::agent_utils::without_secrets(record), expected);
}

}  // namespace
