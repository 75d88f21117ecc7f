#include "zavro_agent/actions/kestrup/linux_kestrup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/action_child_run.h"
#include "support/captured_log.h"
#include "support/test_server.h"
#include "zavro_agent/actions/kestrup/kestrup_fixture.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_handlers.h"
#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/actions/kestrup/kestrup_report.h"
#include "zavro_agent/inventory/kestrup_xml_generator.h"
#include "zavro_agent/utils/last_action_result.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::kestrup {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using execute_engine::ExecutionResult;
using execute_engine::RunContext;
using inventory::PackageFamily;
using inventory::kestrup_xml_generator::get_update_identity;
using utils::process_runner::CapturedRun;
using Argv = std::vector<std::string>;
using zavro_test::TempDir;
using zavro_test::TestServer;

std::string fixture(const std::string& name) { return zavro_test::fixture_text(fs::path("inventory") / name); }

CapturedRun exited(int status, std::string out = "", std::string err = "") {
  return zavro_test::exited_run(status, std::move(out), std::move(err));
}

const std::string kBash = "bash=5.1-6ubuntu1.1";
const std::string kLibssl = "libssl3=3.0.2-0ubuntu1.15";
const std::string kTzdata = "tzdata=2024a-0ubuntu0.22.04";
const std::string kLibc = "libc6=2.35-0ubuntu3.6";

std::string id_of(const std::string& package_version) {
  return get_update_identity(json{{"package_version", package_version}});
}

const Argv kAptInstallPrefix = {"/usr/bin/apt-get", "--yes", "-o", "Dpkg::Options::=--force-confdef",
                                "-o", "Dpkg::Options::=--force-confold", "install", "--"};
const Argv kAptUpgradeAll = {"/usr/bin/apt-get", "--yes", "-o", "Dpkg::Options::=--force-confdef",
                             "-o", "Dpkg::Options::=--force-confold", "upgrade"};

Argv apt_install(const std::vector<std::string>& package_versions) {
  Argv argv = kAptInstallPrefix;
  argv.insert(argv.end(), package_versions.begin(), package_versions.end());
  return argv;
}

// Runs the kestrup action through the dispatcher with the real API client
// against the test server; the package tools and the install command are
// fakes that answer with captured outputs and record every command line.
class LinuxKestrupTest : public KestrupFixture {
 protected:
  LinuxKestrupTest() : KestrupFixture("Linux", "13") {}
  void SetUp() override {
    KestrupFixture::SetUp();
    if (IsSkipped()) return;
    action_processor::action_handlers().process_linux_kestrup = [this](Api& api, json& action,
                                                                      const fs::path& agent_root) {
      return run_linux_kestrup(api, action, agent_root, system());
    };
    answers_[{"/usr/bin/apt", "list"}] = exited(0, fixture("apt_list_upgradable.txt"));
    answers_[{"/usr/bin/apt-cache", "show"}] = exited(0, fixture("apt_cache_show.txt"));
    answers_[{"/usr/bin/dnf", "check-update"}] = exited(100, fixture("dnf_check_update.txt"));
  }

  LinuxKestrupSystem system() {
    LinuxKestrupSystem s;
    s.tools.family = family_;
    s.tools.apt_cache_file = root_.path() / "no-such-pkgcache.bin";  // always stale: the refresh runs
    s.tools.dnf_cache_dir = root_.path() / "no-such-dnf-cache";
    s.tools.run = [this](const Argv& argv, std::optional<std::chrono::milliseconds>) {
      tool_calls_.push_back(argv);
      if (tool_missing_) return CapturedRun{false, -1, false, "", argv[0] + ": No such file or directory"};
      const auto it = answers_.find({argv.at(0), argv.size() > 1 ? argv[1] : ""});
      return it == answers_.end() ? exited(0) : it->second;
    };
    s.install = [this](const Argv& argv, const RunContext& context, const std::vector<std::string>& environment) {
      installs_.push_back(argv);
      install_environment_ = environment;
      install_job_data_ = context.job_data;
      install_work_directory_ = context.work_directory;
      return install_result_;
    };
    s.work_directory = work_;
    return s;
  }

  json action(const std::string& command) const {
    return {{"jobId", 11},         {"jobTaskId", 12}, {"jobTaskHardwareId", 13}, {"actionId", 14},
            {"stackPosition", 1}, {"actor", "kestrup"}, {"command", command}};
  }

  bool dispatch(json& action_config) {
    return action_processor::dispatch_action(action_config, root_.path(), *api_, work_);
  }

  void enable_install_updates() {
    root_.write("zavro_agent_features.ini", "[features]\nenabled_features = install_updates\n");
  }

  bool ran_tool(const std::string& program, const std::string& word) const {
    for (const auto& argv : tool_calls_)
      if (argv.size() > 1 && argv[0] == program && argv[1] == word) return true;
    return false;
  }

  PackageFamily family_ = PackageFamily::Apt;
  std::map<std::pair<std::string, std::string>, CapturedRun> answers_;
  bool tool_missing_ = false;
  std::vector<Argv> tool_calls_;
  ExecutionResult install_result_{true, 0, std::nullopt, std::nullopt};
  std::vector<Argv> installs_;
  std::vector<std::string> install_environment_;
  json install_job_data_;
  fs::path install_work_directory_;
};

TEST_F(LinuxKestrupTest, SearchUploadsTheReportAndTheResultReachesTheServer) {
  json a = action("search");
  EXPECT_TRUE(dispatch(a));

  EXPECT_TRUE(ran_tool("/usr/bin/apt", "update")) << "a stale cache is refreshed first";
  EXPECT_TRUE(ran_tool("/usr/bin/apt-cache", "show"));
  const auto uploads = server_.requests_to("kestrupxml");
  ASSERT_EQ(uploads.size(), 1u);
  const auto& upload = uploads[0];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.header("Content-type"), "text/xml;charset=utf-8");
  EXPECT_EQ(upload.query_param("jobId"), "11");
  EXPECT_EQ(upload.query_param("jobTaskHardwareId"), "13");
  EXPECT_EQ(upload.query_param("command"), "search");

  // The report of the listed upgrades with their details, as the generator renders it.
  std::vector<json> expected = inventory::parse_apt_upgradable(fixture("apt_list_upgradable.txt"));
  inventory::PackageTools tools = system().tools;
  inventory::extend_upgrade_info(expected, tools);
  EXPECT_EQ(upload.body, inventory::create_kestrupxml(expected));
  const std::string& xml = upload.body;
  EXPECT_TRUE(xml.starts_with("<kestrup runtime_seconds=\"9\" runtime=\"0d 00:00:09\"><system-info>")) << xml;
  EXPECT_THAT(xml, HasSubstr("<updates count=\"4\"><update><title>bash 5.1-6ubuntu1.1</title>"
                             "<description>bash 5.1-6ubuntu1.1</description><max_download_size>1864"
                             "</max_download_size><msrc_severity>Important</msrc_severity>"));
  for (const auto& pv : {kBash, kLibssl, kTzdata, kLibc})
    EXPECT_THAT(xml, HasSubstr("<identity>" + id_of(pv) + "</identity>")) << pv;
  EXPECT_THAT(xml, HasSubstr("<updatehistory count=\"0\" />"));
  EXPECT_EQ(zavro_test::read_text(work_ / "kestrup.xml"), xml);

  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["returnCode"], 0);
  EXPECT_TRUE(a["msg"].is_null());
  EXPECT_TRUE(a["error_code"].is_null());
  EXPECT_THAT(installs_, IsEmpty());

  ASSERT_TRUE(utils::last_action_result::send_last_action_result(*api_, a));
  const auto results = server_.requests_to("sendLastActionResult");
  ASSERT_EQ(results.size(), 1u);
  const json sent = results[0].json_body();
  EXPECT_EQ(sent["ok"], true);
  EXPECT_EQ(sent["returnCode"], 0);
  EXPECT_EQ(sent["command"], "search");
}

TEST_F(LinuxKestrupTest, SearchWithoutUpgradesUploadsAnEmptyReport) {
  answers_[{"/usr/bin/apt", "list"}] = exited(0, "Listing...\n");
  json a = action("search");
  EXPECT_TRUE(dispatch(a));
  const auto uploads = server_.requests_to("kestrupxml");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0].body, HasSubstr("<updates count=\"0\" />"));
  EXPECT_EQ(a["ok"], true);
}

TEST_F(LinuxKestrupTest, SearchOnTheRpmFamilyListsWithDnf) {
  family_ = PackageFamily::Dnf;
  json a = action("search");
  EXPECT_TRUE(dispatch(a));
  EXPECT_TRUE(ran_tool("/usr/bin/dnf", "makecache"));
  EXPECT_FALSE(ran_tool("/usr/bin/apt-cache", "show"));
  const auto uploads = server_.requests_to("kestrupxml");
  ASSERT_EQ(uploads.size(), 1u);
  const auto records = inventory::parse_dnf_check_update(fixture("dnf_check_update.txt"));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(uploads[0].body, inventory::create_kestrupxml(records));
  EXPECT_EQ(a["ok"], true);
}

// Failures of the package tools are results of their own: nothing is
// reported as "no updates", and the action never crashes.
TEST_F(LinuxKestrupTest, ToolFailuresBecomeErrorResultsWithoutAnUpload) {
  struct Case {
    const char* name;
    PackageFamily family;
    bool missing;
    CapturedRun listing;
    int return_code;
    const char* msg;
  };
  const Case cases[] = {
      {"apt missing", PackageFamily::Apt, true, {}, -2, "unable to run /usr/bin/apt"},
      {"apt list fails", PackageFamily::Apt, false, exited(100, "", "E: broken\n"), 1,
       "/usr/bin/apt list --upgradable failed: exit status 100: E: broken"},
      {"dnf fails", PackageFamily::Dnf, false, exited(1, "", "Error: no repos"), 1,
       "/usr/bin/dnf check-update --quiet failed: exit status 1: Error: no repos"},
  };
  enable_install_updates();
  for (const auto& c : cases) {
    for (const char* command : {"search", "install"}) {
      SCOPED_TRACE(std::string(c.name) + " " + command);
      family_ = c.family;
      tool_missing_ = c.missing;
      answers_[{"/usr/bin/apt", "list"}] = c.listing;
      answers_[{"/usr/bin/dnf", "check-update"}] = c.listing;
      json a = action(command);
      EXPECT_FALSE(dispatch(a));
      EXPECT_EQ(a["ok"], false);
      EXPECT_EQ(a["returnCode"], c.return_code);
      EXPECT_THAT(a["msg"].get<std::string>(), HasSubstr(c.msg));
      EXPECT_EQ(a["error_code"], "ACTION_EXECUTE_ERROR");
      EXPECT_THAT(server_.requests_to("kestrupxml"), IsEmpty());
      EXPECT_THAT(installs_, IsEmpty());
    }
  }
}

TEST_F(LinuxKestrupTest, InstallOfTheServersSelection) {
  enable_install_updates();
  execute_environment::set("LD_LIBRARY_PATH", "/opt/agent/lib");
  execute_environment::set("DEBIAN_FRONTEND", "dialog");
  struct Case {
    const char* name;
    json match;
    json nomatch;
    Argv expected;
  };
  const Case cases[] = {
      {"match two, in the order of the available list", json::array({id_of(kTzdata), id_of(kLibssl)}), nullptr,
       apt_install({kLibssl, kTzdata})},
      {"nomatch one", nullptr, json::array({id_of(kLibssl)}), apt_install({kBash, kTzdata, kLibc})},
      {"match wins over nomatch", json::array({id_of(kBash)}), json::array({id_of(kBash)}), apt_install({kBash})},
      {"unknown identities in match are ignored", json::array({id_of(kLibc), "id_0000", 7}), nullptr,
       apt_install({kLibc})},
      {"neither list", nullptr, nullptr, kAptUpgradeAll},
      {"both lists empty", json::array(), json::array(), kAptUpgradeAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installs_.clear();
    tool_calls_.clear();
    json a = action("install");
    if (!c.match.is_null()) a["match"] = c.match;
    if (!c.nomatch.is_null()) a["nomatch"] = c.nomatch;
    EXPECT_FALSE(dispatch(a));

    ASSERT_EQ(installs_.size(), 1u);
    EXPECT_EQ(installs_[0], c.expected);
    EXPECT_FALSE(ran_tool("/usr/bin/apt", "update")) << "install lists afresh without a refresh";
    EXPECT_FALSE(ran_tool("/usr/bin/apt-cache", "show"));
    EXPECT_THAT(install_environment_, Contains("DEBIAN_FRONTEND=noninteractive"));
    EXPECT_THAT(install_environment_, Not(Contains("DEBIAN_FRONTEND=dialog")));
    EXPECT_THAT(install_environment_, Contains("LANG=en_US.UTF-8"));
    EXPECT_THAT(install_environment_, Not(Contains("LD_LIBRARY_PATH=/opt/agent/lib")));
    EXPECT_EQ(install_job_data_, (json{{"jobId", 11}, {"jobTaskId", 12}, {"jobTaskHardwareId", 13}, {"actionId", 14},
                                       {"stackPosition", 1}, {"command", "install"}}));
    EXPECT_EQ(install_work_directory_, work_);
    // An install renders no report.
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["returnCode"], 0);
    EXPECT_EQ(a["msg"], "no kestrup.xml to upload");
    EXPECT_TRUE(a["error_code"].is_null());
  }
  EXPECT_THAT(server_.requests_to("kestrupxml"), IsEmpty());
  execute_environment::unset("DEBIAN_FRONTEND");
}

TEST_F(LinuxKestrupTest, InstallOnTheRpmFamilyUsesDnf) {
  enable_install_updates();
  family_ = PackageFamily::Dnf;
  const auto records = inventory::parse_dnf_check_update(fixture("dnf_check_update.txt"));
  ASSERT_GE(records.size(), 2u);
  json a = action("install");
  a["match"] = json::array({get_update_identity(records[1])});
  dispatch(a);
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0], (Argv{"/usr/bin/dnf", "install", "--assumeyes",
                                records[1]["package"].get<std::string>() + "-" +
                                    records[1]["version"].get<std::string>()}));
}

TEST_F(LinuxKestrupTest, ASelectionOfNothingAvailableInstallsNothing) {
  enable_install_updates();
  struct Case {
    const char* name;
    const char* key;
    json list;
    std::string listing;
  };
  const Case cases[] = {
      {"match names no available update", "match", json::array({"id_00000000000000000000000000000000"}),
       fixture("apt_list_upgradable.txt")},
      {"nomatch names them all", "nomatch", json::array({id_of(kBash), id_of(kLibssl), id_of(kTzdata), id_of(kLibc)}),
       fixture("apt_list_upgradable.txt")},
      {"match while nothing is available", "match", json::array({id_of(kBash)}), "Listing...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_[{"/usr/bin/apt", "list"}] = exited(0, c.listing);
    json a = action("install");
    a[c.key] = c.list;
    EXPECT_FALSE(dispatch(a));
    EXPECT_THAT(installs_, IsEmpty());
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["returnCode"], 0);
    EXPECT_EQ(a["msg"], "No selected update is available: nothing installed. no kestrup.xml to upload");
    EXPECT_TRUE(a["error_code"].is_null());
  }
}

TEST_F(LinuxKestrupTest, ASelectionThatIsNoListIsRefused) {
  enable_install_updates();
  for (const char* key : {"match", "nomatch"}) {
    SCOPED_TRACE(key);
    json a = action("install");
    a[key] = id_of(kBash);  // a text, not a list: never "all updates"
    EXPECT_FALSE(dispatch(a));
    EXPECT_THAT(installs_, IsEmpty());
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["msg"], std::string(key) + " is not a list of update identities");
    EXPECT_EQ(a["error_code"], "ACTION_UNKNOWN_EXCEPTION");
  }
}

TEST_F(LinuxKestrupTest, InstallWithoutTheFeatureRunsNothing) {
  for (const char* features : {"[features]\n", "[features]\nenabled_features = execute_commands, reboot\n"}) {
    SCOPED_TRACE(features);
    root_.write("zavro_agent_features.ini", features);
    zavro_test::CapturedLog log;
    json a = action("install");
    EXPECT_TRUE(dispatch(a));
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["returnCode"], 996);
    EXPECT_EQ(a["msg"], "Feature not enabled");
    EXPECT_FALSE(a.contains("error_code"));
    EXPECT_THAT(tool_calls_, IsEmpty());
    EXPECT_THAT(installs_, IsEmpty());
    EXPECT_THAT(log.text(), HasSubstr("process_linux_kestrup install not enabled"));
  }
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(LinuxKestrupTest, AFailedInstallCommandIsReportedWithTheEnginesResult) {
  enable_install_updates();
  install_result_ = {false, 100, "E: Unable to locate package. ", "ACTION_EXECUTE_ERROR"};
  json a = action("install");
  EXPECT_FALSE(dispatch(a));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["returnCode"], 100);
  EXPECT_EQ(a["msg"], "E: Unable to locate package. no kestrup.xml to upload");
  EXPECT_EQ(a["error_code"], "ACTION_EXECUTE_ERROR");
}

TEST_F(LinuxKestrupTest, AnUnknownCommandUploadsTheMinimalReport) {
  json a = action("download");
  EXPECT_TRUE(dispatch(a));
  const auto uploads = server_.requests_to("kestrupxml");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "<?xml version=\"1.0\" ?><kestrup runtime_seconds=\"0\" runtime=\"0d 00:00:09\" />");
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["returnCode"], 0);
  EXPECT_TRUE(a["msg"].is_null());
  EXPECT_THAT(installs_, IsEmpty());
}

TEST_F(LinuxKestrupTest, AnUploadThatKeepsFailingIsTriedThreeTimes) {
  server_.set_fault_status(500);
  server_.set_fault(zavro_test::Fault::kStatus);
  json a = action("search");
  EXPECT_FALSE(dispatch(a));
  EXPECT_EQ(server_.requests_to("kestrupxml").size(), 3u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{60, 60, 60}));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["returnCode"], 0);
  EXPECT_EQ(a["msg"], "Unable to upload kestrup.xml");
  EXPECT_TRUE(fs::exists(work_ / "kestrup.xml")) << "the report stays in the work directory";
}

// The agent program's own action child: a refused install and an unknown
// command, neither of which runs a package tool on this machine.
TEST(LinuxKestrupChildTest, TheAgentsActionChildAnswersKestrupActions) {
  if (!utils::platform::system_name().starts_with("Linux")) GTEST_SKIP() << "the Linux handler";
  TempDir root;
  TestServer server({.require_token = false});
  server.write_agent_root(root.path());
  if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
  root.write("zavro_agent_features.ini", "[features]\nenabled_features = execute_commands\n");
  ActionChild::set_program(zavro_test::service_binary());

  json job = {{"jobId", 1},         {"jobTaskId", 2},                {"jobTaskHardwareId", 3}, {"actionId", 4},
              {"stackPosition", 0}, {"actor", "multiple_actions"}, {"command", "run"},        {"maxRuntime", 600}};
  job["actions"] = json::array({{{"actor", "kestrup"}, {"command", "install"}, {"match", json::array()}},
                                {{"actor", "kestrup"}, {"command", "no_such_command"}}});
  zavro_test::run_child_to_end(root.path(), zavro_test::child_args(server, job), std::chrono::seconds(60));
  ActionChild::set_program("");

  const auto results = server.requests_to("sendLastActionResult");
  ASSERT_EQ(results.size(), 1u);
  const json entries = results[0].json_body().value("actions", json::array());
  ASSERT_EQ(entries.size(), 2u) << results[0].body;
  EXPECT_EQ(entries[0]["ok"], false);
  EXPECT_EQ(entries[0]["returnCode"], 996);
  EXPECT_EQ(entries[0]["msg"], "Feature not enabled");
  EXPECT_EQ(entries[1]["ok"], true) << entries[1].dump();
  EXPECT_EQ(entries[1]["returnCode"], 0);
  const auto uploads = server.requests_to("kestrupxml");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "<?xml version=\"1.0\" ?><kestrup runtime_seconds=\"0\" runtime=\"0d 00:00:09\" />");
  EXPECT_EQ(zavro_test::read_text(root.path() / "work" / "3" / "kestrup.xml"), uploads[0].body);
}

TEST(LinuxKestrupSlotTest, TheBuildHandlesKestrupOnLinux) {
  EXPECT_TRUE(static_cast<bool>(action_processor::built_in_action_handlers().process_linux_kestrup));
}

// The agent's own install runner runs only a program that exists: a missing
// package manager never becomes a line for the system shell.
TEST(LinuxKestrupSlotTest, TheInstallRunnerRefusesAMissingPackageManager) {
  TempDir dir;
  const fs::path marker = dir.path() / "ran";
  const RunContext context{{}, json::object(), dir.path(), dir.path(), 0};
  for (const Argv& argv : {Argv{(dir.path() / "apt-get").string(), "install"}, Argv{"apt-get", "install"},
                           Argv{"touch " + marker.string()}, Argv{}}) {
    const ExecutionResult r = run_install_command(argv, context, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.return_code, -2);
    EXPECT_THAT(r.msg.value_or(""), HasSubstr("is not available"));
    EXPECT_EQ(r.error_code, "ACTION_EXECUTE_ERROR");
  }
  EXPECT_FALSE(fs::exists(marker));
}

// The package tools of the search see what the handler set for started programs.
TEST(LinuxKestrupSlotTest, PackageToolsRunWithTheEnvironmentOfStartedPrograms) {
  execute_environment::set("ZAVRO_KESTRUP_TEST", "set by the handler");
  const auto run = default_package_tools().run({"/usr/bin/env"}, std::chrono::seconds(30));
  execute_environment::unset("ZAVRO_KESTRUP_TEST");
  EXPECT_TRUE(run.started) << run.err;
  EXPECT_THAT(run.out, HasSubstr("ZAVRO_KESTRUP_TEST=set by the handler\n"));
}

TEST(KestrupSelectionTest, MatchWinsAndKeepsTheAvailableOrder) {
  const std::vector<json> available = {{{"package_version", "a=1"}}, {{"package_version", "b=1"}},
                                       {{"package_version", "c=1"}}};
  const auto names = [](const std::optional<std::vector<json>>& s) {
    std::vector<std::string> out;
    for (const auto& u : *s) out.push_back(u.at("package_version").get<std::string>());
    return out;
  };
  EXPECT_FALSE(get_matching_available_updates(json::object(), available).has_value());
  EXPECT_FALSE(get_matching_available_updates({{"match", nullptr}, {"nomatch", json::array()}}, available));
  EXPECT_EQ(names(get_matching_available_updates({{"match", {id_of("c=1"), id_of("a=1")}}}, available)),
            (std::vector<std::string>{"a=1", "c=1"}));
  EXPECT_EQ(names(get_matching_available_updates({{"nomatch", {id_of("b=1")}}}, available)),
            (std::vector<std::string>{"a=1", "c=1"}));
  EXPECT_EQ(names(get_matching_available_updates({{"match", {id_of("b=1")}}, {"nomatch", {id_of("b=1")}}}, available)),
            (std::vector<std::string>{"b=1"}));
  EXPECT_THAT(names(get_matching_available_updates({{"match", {"id_x"}}}, available)), IsEmpty());
  EXPECT_THROW(get_matching_available_updates({{"match", "id_x"}}, available), std::invalid_argument);
  EXPECT_THROW(get_matching_available_updates({{"nomatch", json::object()}}, available), std::invalid_argument);
}

}  // namespace
}  // namespace zavro_agent::actions::kestrup
