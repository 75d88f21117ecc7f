#include "zavro_agent/actions/kestrup/macos_kestrup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/captured_log.h"
#include "support/test_server.h"
#include "zavro_agent/actions/kestrup/kestrup_fixture.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/inventory/kestrup_xml_generator.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::kestrup {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using execute_engine::ExecutionResult;
using execute_engine::RunContext;
using inventory::kestrup_xml_generator::get_update_identity;
using utils::process_runner::CapturedRun;
using Argv = std::vector<std::string>;

std::string fixture(const std::string& name) { return zavro_test::fixture_text(fs::path("kestrup") / name); }

CapturedRun exited(int status, std::string out = "", std::string err = "") {
  return zavro_test::exited_run(status, std::move(out), std::move(err));
}

const std::string kMacOS = "macOS Ventura 13.6.3-22G436";
const std::string kSafari = "Safari17.2VenturaAuto-17.2";
const std::string kTools = "Command Line Tools for Xcode-15.1";
const std::string kTool = "/usr/sbin/softwareupdate";

std::string id_of(const std::string& label) { return get_update_identity(json{{"package_version", label}}); }

TEST(SoftwareUpdateOutputTest, TheListGivesLabelsAndDetails) {
  const auto updates = parse_softwareupdate_list(fixture("softwareupdate_list.txt"));
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0], (json{{"package_id", kMacOS}, {"package_version", kMacOS}, {"title", "macOS Ventura 13.6.3"},
                              {"version", "13.6.3"}, {"size", "1046152KiB"}, {"recommended", "YES"},
                              {"action", "restart"}}));
  EXPECT_EQ(updates[1]["title"], "Safari");
  EXPECT_EQ(updates[1]["action"], "");
  EXPECT_EQ(updates[2]["package_id"], kTools);
  EXPECT_EQ(updates[2]["title"], "Command Line Tools for Xcode") << "a comma inside a value is no separator";
  EXPECT_EQ(updates[2]["recommended"], "NO");
  EXPECT_THAT(parse_softwareupdate_list(fixture("softwareupdate_list_none.txt")), IsEmpty());
  EXPECT_THAT(parse_softwareupdate_list(""), IsEmpty());
}

TEST(SoftwareUpdateOutputTest, TheHistoryIsReadByItsColumns) {
  const auto entries = parse_softwareupdate_history(fixture("softwareupdate_history.txt"));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (json{{"package_id", "macOS Ventura 13.6.1 13.6.1"}, {"title", "macOS Ventura 13.6.1"},
                              {"version", "13.6.1"}, {"date", "11/02/2023, 09:12:03"}}));
  EXPECT_EQ(entries[3]["title"], "Background Task Management Configuration, Extended") << "a name filling its column";
  EXPECT_EQ(entries[3]["version"], "3.0");
  EXPECT_EQ(entries[4]["title"], "Sicherheitsaktualisierung f\u00fcr Safari \u2013 Ventura") << "columns by characters";
  EXPECT_EQ(entries[4]["version"], "16.6.1");
  EXPECT_EQ(entries[4]["date"], "08/12/2023, 07:30:00");
  EXPECT_THAT(parse_softwareupdate_history("no header here\n"), IsEmpty());
}

TEST(SoftwareUpdateOutputTest, AMegabyteLineIsReadWhole) {
  // A title of a megabyte of letters and of ", "-separated words that are no keys.
  const std::string letters(1u << 20, 'A');
  std::string words;
  while (words.size() < (1u << 20)) words += ", Word";
  const auto updates = parse_softwareupdate_list("* Label: Big-1\n\tTitle: " + letters + words +
                                                 ", Version: 1, Size: 5KiB, Recommended: YES,\n");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["title"], letters + words);
  EXPECT_EQ(updates[0]["version"], "1");
  EXPECT_EQ(updates[0]["recommended"], "YES");

  const auto entries =
      parse_softwareupdate_history("Display Name   Version   Date\n" + letters + "\nSafari         17.1      " + letters + "\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["date"], letters);
}

// The macOS branch of the kestrup actor through the dispatcher with the real
// API client against the test server; softwareupdate and the install runner
// are fakes that answer with captured outputs and record their calls.
class MacOSKestrupTest : public KestrupFixture {
 protected:
  MacOSKestrupTest() : KestrupFixture("Darwin", "33") {}
  void SetUp() override {
    KestrupFixture::SetUp();
    if (IsSkipped()) return;
    action_processor::action_handlers().process_macOS_kestrup = [this](Api& api, json& action,
                                                                      const fs::path& agent_root) {
      return run_macos_kestrup(api, action, agent_root, system());
    };
    answers_["--list"] = exited(0, fixture("softwareupdate_list.txt"));
    answers_["--history"] = exited(0, fixture("softwareupdate_history.txt"));
  }

  MacOSKestrupSystem system() {
    MacOSKestrupSystem s;
    s.softwareupdate = [this](const Argv& argv, std::optional<std::chrono::milliseconds>) {
      listings_.push_back(argv);
      if (tool_missing_) return CapturedRun{false, -1, false, "", argv[0] + ": No such file or directory"};
      return answers_.at(argv.at(1));
    };
    s.run_command = [this](const Argv& argv, const RunContext& context) {
      commands_.push_back(argv);
      job_data_ = context.job_data;
      return command_result_;
    };
    s.work_directory = work_;
    return s;
  }

  json action(const std::string& command) const {
    return {{"jobId", 31},         {"jobTaskId", 32},     {"jobTaskHardwareId", 33}, {"actionId", 34},
            {"stackPosition", 0}, {"actor", "kestrup"}, {"command", command}};
  }

  bool dispatch(json& action_config) {
    return action_processor::dispatch_action(action_config, root_.path(), *api_, work_);
  }

  void enable_install_updates() {
    root_.write("zavro_agent_features.ini", "[features]\nenabled_features = install_updates\n");
  }

  std::map<std::string, CapturedRun> answers_;
  bool tool_missing_ = false;
  std::vector<Argv> listings_;
  std::vector<Argv> commands_;
  json job_data_;
  ExecutionResult command_result_{true, 0, std::nullopt, std::nullopt};
};

TEST_F(MacOSKestrupTest, SearchUploadsTheAvailableAndInstalledUpdates) {
  json a = action("search");
  EXPECT_TRUE(dispatch(a));
  EXPECT_EQ(listings_, (std::vector<Argv>{{kTool, "--list", "--all"}, {kTool, "--history", "--all"}}));
  const auto uploads = server_.requests_to("kestrupxml");
  ASSERT_EQ(uploads.size(), 1u);
  const std::string& xml = uploads[0].body;
  EXPECT_EQ(xml, create_macos_kestrupxml(parse_softwareupdate_list(fixture("softwareupdate_list.txt")),
                                         parse_softwareupdate_history(fixture("softwareupdate_history.txt"))));
  EXPECT_THAT(xml, HasSubstr("<updates count=\"3\"><update><title>macOS Ventura 13.6.3 13.6.3</title>"
                             "<description>macOS Ventura 13.6.3 13.6.3</description><max_download_size>1046152"
                             "</max_download_size><msrc_severity>Important</msrc_severity>"));
  for (const auto& label : {kMacOS, kSafari, kTools})
    EXPECT_THAT(xml, HasSubstr("<identity>" + id_of(label) + "</identity>")) << label;
  EXPECT_THAT(xml, HasSubstr("<updatehistory count=\"5\"><updatehistoryentry><Title>macOS Ventura 13.6.1 13.6.1"
                             "</Title><Date>2023-11-02T09:12:03</Date>"));
  EXPECT_EQ(zavro_test::read_text(work_ / "kestrup.xml"), xml);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["returnCode"], 0);
  EXPECT_TRUE(a["msg"].is_null());
  EXPECT_TRUE(a["error_code"].is_null());
  EXPECT_THAT(commands_, IsEmpty());
}

TEST_F(MacOSKestrupTest, AHistoryDateOfAMegabyteIsSentAsItStands) {
  const std::string date = "11/02/2023, 09:12:03" + std::string(1u << 20, '0');
  answers_["--history"] = exited(0, "Display Name   Version   Date\nSafari         17.1      " + date + "\n");
  json a = action("search");
  EXPECT_TRUE(dispatch(a));
  const auto uploads = server_.requests_to("kestrupxml");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0].body, HasSubstr("<Date>" + date + "</Date>"));
}

TEST_F(MacOSKestrupTest, SearchWithNothingAvailableUploadsAnEmptyList) {
  answers_["--list"] = exited(0, fixture("softwareupdate_list_none.txt"), "No new software available.\n");
  json a = action("search");
  EXPECT_TRUE(dispatch(a));
  const auto uploads = server_.requests_to("kestrupxml");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0].body, HasSubstr("<updates count=\"0\" />"));
}

TEST_F(MacOSKestrupTest, InstallAndDownloadOfTheServersSelection) {
  enable_install_updates();
  struct Case {
    const char* name;
    const char* command;
    json match;
    json nomatch;
    Argv expected;
  };
  const Case cases[] = {
      {"install match, in the available order", "install", json::array({id_of(kTools), id_of(kMacOS)}), nullptr,
       {kTool, "--install", kMacOS, kTools}},
      {"install nomatch", "install", nullptr, json::array({id_of(kMacOS)}), {kTool, "--install", kSafari, kTools}},
      {"download match wins", "download", json::array({id_of(kSafari)}), json::array({id_of(kSafari)}),
       {kTool, "--download", kSafari}},
      {"install all", "install", nullptr, nullptr, {kTool, "--install", "--all"}},
      {"download all, both lists empty", "download", json::array(), json::array(), {kTool, "--download", "--all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.clear();
    listings_.clear();
    json a = action(c.command);
    if (!c.match.is_null()) a["match"] = c.match;
    if (!c.nomatch.is_null()) a["nomatch"] = c.nomatch;
    EXPECT_FALSE(dispatch(a));
    ASSERT_EQ(commands_.size(), 1u);
    EXPECT_EQ(commands_[0], c.expected) << "each label one word, spaces and all";
    EXPECT_EQ(listings_, (std::vector<Argv>{{kTool, "--list", "--all"}}));
    EXPECT_EQ(job_data_["command"], c.command);
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["returnCode"], 0);
    EXPECT_EQ(a["msg"], "no kestrup.xml to upload");
    EXPECT_TRUE(a["error_code"].is_null());
  }
  EXPECT_THAT(server_.requests_to("kestrupxml"), IsEmpty());
}

TEST_F(MacOSKestrupTest, ASelectionOfNothingAvailableRunsNothing) {
  enable_install_updates();
  for (const char* command : {"install", "download"}) {
    SCOPED_TRACE(command);
    json a = action(command);
    a["nomatch"] = json::array({id_of(kMacOS), id_of(kSafari), id_of(kTools)});
    EXPECT_FALSE(dispatch(a));
    EXPECT_THAT(commands_, IsEmpty());
    EXPECT_EQ(a["returnCode"], 0);
    EXPECT_THAT(a["msg"].get<std::string>(), HasSubstr("No selected update is available: nothing"));
  }
  json a = action("install");
  a["match"] = "not a list";
  EXPECT_FALSE(dispatch(a));
  EXPECT_EQ(a["error_code"], "ACTION_UNKNOWN_EXCEPTION");
  EXPECT_THAT(commands_, IsEmpty());
}

TEST_F(MacOSKestrupTest, InstallAndDownloadWithoutTheFeatureRunNothing) {
  root_.write("zavro_agent_features.ini", "[features]\nenabled_features = execute_commands\n");
  for (const char* command : {"install", "download"}) {
    SCOPED_TRACE(command);
    zavro_test::CapturedLog log;
    json a = action(command);
    EXPECT_TRUE(dispatch(a));
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["returnCode"], 996);
    EXPECT_EQ(a["msg"], "Feature not enabled");
    EXPECT_FALSE(a.contains("error_code"));
    EXPECT_THAT(log.text(), HasSubstr("process_macOS_kestrup install not enabled"));
  }
  EXPECT_THAT(listings_, IsEmpty());
  EXPECT_THAT(commands_, IsEmpty());
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(MacOSKestrupTest, AFailedCommandIsReportedWithTheEnginesResult) {
  enable_install_updates();
  command_result_ = {false, 1, "Error installing updates. ", "ACTION_EXECUTE_ERROR"};
  json a = action("install");
  EXPECT_FALSE(dispatch(a));
  EXPECT_EQ(a["returnCode"], 1);
  EXPECT_EQ(a["msg"], "Error installing updates. no kestrup.xml to upload");
  EXPECT_EQ(a["error_code"], "ACTION_EXECUTE_ERROR");
}

TEST_F(MacOSKestrupTest, ListingFailuresAreErrorsAndNeverNoUpdates) {
  enable_install_updates();
  struct Case {
    const char* name;
    bool missing;
    const char* failing;
    CapturedRun answer;
    int return_code;
    const char* msg;
  };
  CapturedRun timed_out = exited(-9);
  timed_out.timed_out = true;
  const Case cases[] = {
      {"tool missing", true, "--list", {}, -2, "unable to run /usr/sbin/softwareupdate --list --all"},
      {"list fails", false, "--list", exited(1, "", "softwareupdate: cannot reach the catalog\n"), 1,
       "/usr/sbin/softwareupdate --list --all failed: exit status 1: softwareupdate: cannot reach the catalog"},
      {"list times out", false, "--list", timed_out, 1, "/usr/sbin/softwareupdate --list --all failed: timed out"},
      {"history fails", false, "--history", exited(2), 1, "/usr/sbin/softwareupdate --history --all failed: exit status 2"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"search", "install"}) {
      if (std::string(c.failing) == "--history" && std::string(command) == "install") continue;  // not read
      SCOPED_TRACE(std::string(c.name) + " " + command);
      answers_["--list"] = exited(0, fixture("softwareupdate_list.txt"));
      answers_["--history"] = exited(0, fixture("softwareupdate_history.txt"));
      tool_missing_ = c.missing;
      answers_[c.failing] = c.answer;
      json a = action(command);
      EXPECT_FALSE(dispatch(a));
      EXPECT_EQ(a["ok"], false);
      EXPECT_EQ(a["returnCode"], c.return_code);
      EXPECT_THAT(a["msg"].get<std::string>(), HasSubstr(c.msg));
      EXPECT_EQ(a["error_code"], "ACTION_EXECUTE_ERROR");
      EXPECT_THAT(server_.requests_to("kestrupxml"), IsEmpty());
      EXPECT_THAT(commands_, IsEmpty());
    }
  }
}

TEST_F(MacOSKestrupTest, AnUnknownCommandUploadsTheMinimalReport) {
  json a = action("scan");
  EXPECT_TRUE(dispatch(a));
  const auto uploads = server_.requests_to("kestrupxml");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "<?xml version=\"1.0\" ?><kestrup runtime_seconds=\"0\" runtime=\"0d 00:00:09\" />");
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["returnCode"], 0);
  EXPECT_THAT(listings_, IsEmpty());
}

TEST(MacOSKestrupCommandsTest, ALabelThatReadsAsAnOptionIsLeftOut) {
  const std::vector<json> updates = {{{"package_id", "--all"}}, {{"package_id", "Safari-1"}}, {{"title", "x"}}};
  EXPECT_EQ(get_install_selected_os_updates_command(updates), (Argv{kTool, "--install", "Safari-1"}));
  EXPECT_THAT(get_download_selected_os_updates_command({updates[0]}), IsEmpty());
}

// The tool's output is not repaired to UTF-8: a refused label with a byte
// that is none is still logged, not thrown on.
TEST(MacOSKestrupCommandsTest, ARefusedLabelThatIsNoUtf8IsLoggedReadably) {
  const std::vector<json> updates =
      parse_softwareupdate_list("* Label: -Mise \xe0 jour\n* Label: Safari-1\n");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(get_install_selected_os_updates_command(updates), (Argv{kTool, "--install", "Safari-1"}));
}

}  // namespace
}  // namespace zavro_agent::actions::kestrup
