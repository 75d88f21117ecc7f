#include "zavro_agent/actions/kestrup/windows_kestrup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/captured_log.h"
#include "support/test_server.h"
#include "zavro_agent/actions/kestrup/kestrup_fixture.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_handlers.h"
#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/utils/last_action_result.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::kestrup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using execute_engine::ExecutionResult;
using execute_engine::RunContext;
using Argv = std::vector<std::string>;

std::string fixture(const std::string& name) { return zavro_test::fixture_text(fs::path("kestrup") / name); }

std::string without_part(std::string text, const std::string& part) {
  const auto at = text.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

std::string with_part_replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The tool's report after pruning (by a clock after 2026): the Defender
// entry (antivirus) and the two failed old entries go; the entry with a zone
// in its date, the one without a title and the one from the future stay.
std::string pruned_windows_report() {
  std::string text = fixture("windows_report.xml");
  for (const char* entry :
       {"<updatehistoryentry><Title>Security Intelligence Update for Microsoft Defender Antivirus - KB2267602 "
        "(Version 1.391.1)</Title><ResultCode>Succeeded</ResultCode><Date>2021-05-17T08:11:02</Date>"
        "</updatehistoryentry>",
        "<updatehistoryentry><Title>2022-03 Cumulative Update for Windows 10 (KB5011487)</Title><ResultCode>Failed"
        "</ResultCode><Date>2022-03-09T03:12:45</Date></updatehistoryentry>",
        "<updatehistoryentry><Title>Update for Windows 10 (KB4023057)</Title><ResultCode>Aborted</ResultCode>"
        "<Date>2019-02-28 17:40:00.250</Date></updatehistoryentry>"})
    text = without_part(text, entry);
  text = with_part_replaced(text, "<kb_article_ids/>", "<kb_article_ids></kb_article_ids>");
  text = with_part_replaced(text, "<Description/>", "<Description></Description>");
  // White space outside the root element carries nothing and is not kept.
  text = with_part_replaced(text, "?>\n<kestrup", "?><kestrup");
  text.pop_back();
  return text;
}

// The Windows branch of the kestrup actor, run through the dispatcher with
// the real API client against the test server; the Kestrup tool is a fake
// that records its command lines and writes a captured report.
class WindowsKestrupTest : public KestrupFixture {
 protected:
  WindowsKestrupTest() : KestrupFixture("Windows", "23") {}
  void SetUp() override {
    KestrupFixture::SetUp();
    if (IsSkipped()) return;
    action_processor::action_handlers().process_kestrup = [this](Api& api, json& action, const fs::path& agent_root) {
      return run_windows_kestrup(api, action, agent_root, system());
    };
  }

  WindowsKestrupSystem system() {
    WindowsKestrupSystem s;
    s.executable_bits = [this] { return bits_; };
    s.run_tool = [this](const Argv& argv, const RunContext& context) {
      runs_.push_back(argv);
      job_data_ = context.job_data;
      tool_directory_ = context.work_directory;
      const auto xmlout = std::find(argv.begin(), argv.end(), "/xmlout");
      if (report_ && xmlout != argv.end() && xmlout + 1 != argv.end())
        std::ofstream(context.work_directory / *(xmlout + 1), std::ios::binary) << *report_;
      return tool_result_;
    };
    s.work_directory = work_;
    return s;
  }

  json action(const std::string& arg1) const {
    return {{"jobId", 21},         {"jobTaskId", 22},     {"jobTaskHardwareId", 23}, {"actionId", 24},
            {"stackPosition", 0}, {"actor", "kestrup"}, {"command", "anything"},   {"arg1", arg1}};
  }

  bool dispatch(json& action_config) {
    return action_processor::dispatch_action(action_config, root_.path(), *api_, work_);
  }

  std::string stamp() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count());
  }

  int bits_ = 64;
  std::optional<std::string> report_ = fixture("windows_report.xml");
  ExecutionResult tool_result_{true, 0, std::nullopt, std::nullopt};
  std::vector<Argv> runs_;
  json job_data_;
  fs::path tool_directory_;
};

TEST_F(WindowsKestrupTest, TheToolRunsWithTheServersWordsAndThePrunedReportIsUploaded) {
  execute_environment::set("ZAVRO_KT_DIR", "C:/Temp/kt");
  json a = action("/search \"/third_party_progress x\" /category:$ZAVRO_KT_DIR 'a b' %ZAVRO_KT_DIR% $UNSET_KT_VAR");
  a["arg2"] = "/extended_error; del C:\\*";  // one word, whatever it holds
  a["arg3"] = "%ZAVRO_KT_DIR%/out dir";
  a["match"] = json::array({"id_aa", "id_bb"});
  a["nomatch"] = json::array();
  zavro_test::CapturedLog log;
  EXPECT_TRUE(dispatch(a));
  execute_environment::unset("ZAVRO_KT_DIR");

  const std::string t = stamp();
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0], (Argv{(root_.path() / "KestrupAMD64.exe").string(), "/search", "/third_party_progress x",
                            "/category:C:/Temp/kt", "a b", "C:/Temp/kt", "$UNSET_KT_VAR", "/extended_error; del C:\\*",
                            "C:/Temp/kt/out dir", "/xmlout", "kestrup_" + t + ".xml", "/logfile",
                            "kestrup_" + t + ".log", "/matchfile", "matchfile.txt"}));
  EXPECT_EQ(tool_directory_, work_);
  EXPECT_EQ(job_data_["jobTaskHardwareId"], 23);
  EXPECT_EQ(zavro_test::read_text(work_ / "matchfile.txt"), "id_aa\nid_bb\n");
  EXPECT_FALSE(fs::exists(work_ / "nomatchfile.txt"));

  const auto uploads = server_.requests_to("kestrupxml");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Content-type"), "text/xml;charset=utf-8");
  EXPECT_EQ(uploads[0].query_param("jobId"), "21");
  EXPECT_EQ(uploads[0].body, pruned_windows_report());
  EXPECT_EQ(zavro_test::read_text(work_ / ("kestrup_reduced_" + t + ".xml")), uploads[0].body);
  EXPECT_EQ(zavro_test::read_text(work_ / "kestrup.xml"), uploads[0].body);
  EXPECT_THAT(log.text(), HasSubstr("3 entries removed (1 antivirus, 0 older than five years, 2 failed), 2 kept"));
  EXPECT_THAT(log.text(), HasSubstr("unable to parse entry Windows Malicious Software Removal Tool x64 - v5.118 "
                                    "(KB890830) Got can't compare offset-naive and offset-aware datetimes"));

  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["returnCode"], 0);
  EXPECT_EQ(a["msg"], "");
  EXPECT_FALSE(a.contains("error_code"));
  ASSERT_TRUE(utils::last_action_result::send_last_action_result(*api_, a));
  const auto results = server_.requests_to("sendLastActionResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].json_body()["ok"], true);
}

TEST_F(WindowsKestrupTest, TheToolIsChosenByTheAgentsWordSize) {
  struct Case {
    int bits;
    const char* tool;
    bool warned;
  };
  for (const Case& c : {Case{64, "KestrupAMD64.exe", false}, Case{32, "kestrup.exe", false},
                        Case{16, "kestrup.exe", true}}) {
    SCOPED_TRACE(c.bits);
    bits_ = c.bits;
    runs_.clear();
    zavro_test::CapturedLog log;
    json a = action("/search");
    dispatch(a);
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0][0], (root_.path() / c.tool).string());
    EXPECT_EQ(log.text().find("Unknown architecture 16") != std::string::npos, c.warned);
  }
}

TEST_F(WindowsKestrupTest, AbsentArgumentsAndEmptyListsAddNoWordsAndNoFiles) {
  json a = action("/install");
  a["arg2"] = nullptr;
  a["match"] = json::array();
  a["nomatch"] = json::array({"id_cc"});
  dispatch(a);
  const std::string t = stamp();
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0], (Argv{(root_.path() / "KestrupAMD64.exe").string(), "/install", "/xmlout",
                            "kestrup_" + t + ".xml", "/logfile", "kestrup_" + t + ".log", "/nomatchfile",
                            "nomatchfile.txt"}));
  EXPECT_FALSE(fs::exists(work_ / "matchfile.txt"));
  EXPECT_EQ(zavro_test::read_text(work_ / "nomatchfile.txt"), "id_cc\n");
}

TEST_F(WindowsKestrupTest, WithoutTheToolsReportNothingIsUploaded) {
  report_.reset();
  tool_result_ = {false, -2, "unable to start KestrupAMD64.exe. ", "ACTION_EXECUTE_ERROR"};
  json a = action("/search");
  EXPECT_FALSE(dispatch(a));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["returnCode"], -2);
  EXPECT_EQ(a["msg"], "no kestrup.xml file to upload");
  EXPECT_EQ(a["error_code"], "ACTION_EXECUTE_ERROR");
  EXPECT_THAT(server_.requests_to("kestrupxml"), IsEmpty());
}

TEST_F(WindowsKestrupTest, AReportThatDoesNotParseIsUploadedAsTheToolWroteIt) {
  report_ = "<kestrup><updatehistory count=\"1\"><updatehistoryentry>";
  tool_result_ = {false, 3010, "exit status 3010. ", std::nullopt};
  zavro_test::CapturedLog log;
  json a = action("/install");
  EXPECT_TRUE(dispatch(a));
  const auto uploads = server_.requests_to("kestrupxml");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, *report_);
  EXPECT_THAT(log.text(), HasSubstr("Unable to reduce kestrup_" + stamp() + ".xml. got"));
  EXPECT_FALSE(fs::exists(work_ / ("kestrup_reduced_" + stamp() + ".xml")));
  EXPECT_EQ(a["ok"], true) << "the upload's outcome";
  EXPECT_EQ(a["returnCode"], 3010);
  EXPECT_EQ(a["msg"], "exit status 3010. ");
}

TEST_F(WindowsKestrupTest, AnUploadThatKeepsFailingEndsTheToolsMessage) {
  server_.set_fault_status(500);
  server_.set_fault(zavro_test::Fault::kStatus);
  tool_result_ = {true, 0, "done. ", std::nullopt};
  json a = action("/search");
  EXPECT_FALSE(dispatch(a));
  EXPECT_EQ(server_.requests_to("kestrupxml").size(), 3u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{60, 60, 60}));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["returnCode"], 0);
  EXPECT_EQ(a["msg"], "done. Unable to upload kestrup.xml");
}

TEST_F(WindowsKestrupTest, ArgumentsTheToolCannotTakeAreRefusedWithoutARun) {
  struct Case {
    const char* name;
    json arg1;
    const char* msg;
  };
  const Case cases[] = {
      {"no arg1", nullptr, "arg1 missing: no arguments for the Kestrup tool"},
      {"empty arg1", "", "arg1 missing: no arguments for the Kestrup tool"},
      {"unclosed quote", "/search \"/x", "unable to build the Kestrup command line: No closing quotation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json a = action("");
    a["arg1"] = c.arg1;
    EXPECT_FALSE(dispatch(a));
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["returnCode"], 1);
    EXPECT_EQ(a["msg"], c.msg);
    EXPECT_EQ(a["error_code"], "ACTION_EXECUTE_ERROR");
  }
  json a = action("/search");
  a["match"] = "id_aa";  // not a list
  EXPECT_FALSE(dispatch(a));
  EXPECT_EQ(a["msg"], "unable to build the Kestrup command line: match is not a list of update identities");
  EXPECT_THAT(runs_, IsEmpty());
  EXPECT_THAT(server_.requests_to("kestrupxml"), IsEmpty());
}

TEST(KestrupToolWordsTest, ShellWordsAndVariables) {
  execute_environment::set("ZAVRO_KT_A", "one two");
  EXPECT_EQ(expand_tool_variables("%ZAVRO_KT_A%|$ZAVRO_KT_A|${ZAVRO_KT_A}|%NOT_SET_KT%|$NOT_SET_KT|100%|%|$"),
            "one two|one two|one two|%NOT_SET_KT%|$NOT_SET_KT|100%|%|$");
  EXPECT_EQ(expand_tool_variables("%NOT_SET_KT%ZAVRO_KT_A%"), "%NOT_SET_KTone two");
  EXPECT_EQ(expand_tool_variables("$ZAVRO_KT_A_x"), "$ZAVRO_KT_A_x") << "the longest name";
  execute_environment::unset("ZAVRO_KT_A");

  EXPECT_THAT(split_shell_words("  a\t'b c'  \"d \\\" e\" f\\ g h'i'\"j\" ''"),
              ElementsAre("a", "b c", "d \" e", "f g", "hij", ""));
  EXPECT_THAT(split_shell_words("\"C:\\Program Files\\x\" C:\\y"), ElementsAre("C:\\Program Files\\x", "C:y"));
  EXPECT_THAT(split_shell_words("'$HOME' \"a'b\""), ElementsAre("$HOME", "a'b"));
  EXPECT_THAT(split_shell_words(""), IsEmpty());
  for (const char* bad : {"'a", "\"a", "a\\"}) EXPECT_THROW(split_shell_words(bad), std::invalid_argument) << bad;
}

// The history pruning, with the local time given.
class HistoryPruningTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::sys_seconds kNow =
      std::chrono::sys_days(std::chrono::year(2026) / 6 / 15) + std::chrono::hours(12);

  static std::string date_days_ago(int days) {
    const auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(kNow) - std::chrono::days(days));
    return fmt::format("{:04}-{:02}-{:02}T12:00:00", static_cast<int>(day.year()),
                       static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  }
  static std::string entry(const std::string& title, const std::string& result, const std::string& date) {
    return "<updatehistoryentry><Title>" + title + "</Title>" + result + "<Date>" + date + "</Date></updatehistoryentry>";
  }
  static std::string report(const std::string& entries) {
    return "<kestrup><updatehistory count=\"9\">" + entries + "</updatehistory></kestrup>";
  }
  static std::string pruned(const std::string& entries, HistoryPruning* counts = nullptr) {
    return prune_update_history(report(entries), kNow, counts);
  }
  static std::string kept(const std::string& entries) {
    return "<?xml version=\"1.0\"?><kestrup><updatehistory count=\"9\">" + entries + "</updatehistory></kestrup>";
  }
  static constexpr const char* kOk = "<ResultCode>Succeeded</ResultCode>";
  static constexpr const char* kFailed = "<ResultCode>Failed</ResultCode>";
};

TEST_F(HistoryPruningTest, EachEntryIsJudgedByTitleAgeAndResult) {
  struct Case {
    const char* name;
    std::string entry;
    bool removed;
  };
  const Case cases[] = {
      {"Defender, 31 days", entry("Update for Microsoft Defender", kOk, date_days_ago(31)), true},
      {"Defender, 30 days", entry("Update for Microsoft Defender", kOk, date_days_ago(30)), false},
      {"definition update in any case, 40 days", entry("DEFINITION UPDATE 1.2", kOk, date_days_ago(40)), true},
      {"KB890830, 31 days", entry("Tool (kb890830)", kOk, date_days_ago(31)), true},
      {"failed, 31 days", entry("Update", kFailed, date_days_ago(31)), true},
      {"failed, yesterday", entry("Update", kFailed, date_days_ago(1)), false},
      {"succeeded in other case, 400 days", entry("Update", "<ResultCode>SUCCEEDED</ResultCode>", date_days_ago(400)),
       false},
      {"no result code, 31 days", entry("Update", "", date_days_ago(31)), true},
      {"date only, 31 days", entry("Update", kFailed, date_days_ago(31).substr(0, 10)), true},
      {"future date", entry("Update", kFailed, date_days_ago(-20)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryPruning counts;
    EXPECT_EQ(pruned(c.entry, &counts), kept(c.removed ? "" : c.entry));
    EXPECT_EQ(counts.removed(), c.removed ? 1 : 0);
    EXPECT_EQ(counts.kept, c.removed ? 0 : 1);
  }
}

TEST_F(HistoryPruningTest, EntriesThatCannotBeJudgedStayUncounted) {
  zavro_test::CapturedLog log;
  const std::string entries = entry("", kFailed, date_days_ago(400)) +  // no title
                              entry("No date", kFailed, "") +
                              entry("With zone", kFailed, "2020-01-01T00:00:00+02:00") +
                              entry("Not a date", kFailed, "15.01.2020") +
                              entry("Empty result", "<ResultCode/>", date_days_ago(40)) +
                              entry("Empty result, recent", "<ResultCode/>", date_days_ago(3));
  HistoryPruning counts;
  const std::string out = pruned(entries, &counts);
  EXPECT_EQ(counts.removed(), 0);
  EXPECT_EQ(counts.kept, 1) << "only the recent entry is counted";
  EXPECT_THAT(out, HasSubstr("<ResultCode></ResultCode>")) << "empty elements as start and end tag";
  EXPECT_THAT(log.text(), HasSubstr("unable to parse entry With zone Got can't compare offset-naive"));
  EXPECT_THAT(log.text(), HasSubstr("unable to parse entry Not a date Got Invalid isoformat string: '15.01.2020'"));
  EXPECT_THAT(log.text(), HasSubstr("unable to parse entry Empty result Got"));
  EXPECT_THAT(log.text(), Not(HasSubstr("unable to parse entry Empty result, recent")));
}

TEST_F(HistoryPruningTest, AMegabyteDateIsNoDate) {
  zavro_test::CapturedLog log;
  const std::string long_entry = entry("Long", kFailed, date_days_ago(40) + std::string(1u << 20, '0'));
  HistoryPruning counts;
  EXPECT_EQ(pruned(long_entry, &counts), kept(long_entry));
  EXPECT_EQ(counts.kept, 0);
  EXPECT_EQ(counts.removed(), 0);
  EXPECT_THAT(log.text(), HasSubstr("unable to parse entry Long Got Invalid isoformat string: a text of 1048595 bytes"));
}

TEST_F(HistoryPruningTest, OldSucceededEntriesGoOnlyAfterMoreThanAHundredCounted) {
  const std::string old_entry = entry("Old", kOk, date_days_ago(2000));
  std::string recent;
  for (int i = 0; i < 100; ++i) recent += entry("Recent " + std::to_string(i), kOk, date_days_ago(2));
  HistoryPruning counts;
  EXPECT_EQ(pruned(recent + old_entry, &counts), kept(recent + old_entry)) << "100 counted before it";
  EXPECT_EQ(counts.kept, 101);
  const std::string one_more = entry("Recent 100", kOk, date_days_ago(2));
  EXPECT_EQ(pruned(recent + one_more + old_entry + old_entry, &counts), kept(recent + one_more));
  EXPECT_EQ(counts.older_than_five_years, 2);
  EXPECT_EQ(counts.kept, 101);
}

TEST_F(HistoryPruningTest, AReportWithoutHistoryIsUnchangedAndNoXmlIsAnError) {
  EXPECT_EQ(prune_update_history("<kestrup a=\"1\"><updates count=\"0\"/></kestrup>", kNow),
            "<?xml version=\"1.0\"?><kestrup a=\"1\"><updates count=\"0\"></updates></kestrup>");
  EXPECT_EQ(pruned(""), kept(""));
  EXPECT_THROW(prune_update_history("not xml <", kNow), std::runtime_error);
  EXPECT_THROW(prune_update_history("", kNow), std::runtime_error);
}

TEST(WindowsKestrupSlotTest, TheBuildHasTheWindowsAndMacOSHandlers) {
  const auto handlers = action_processor::built_in_action_handlers();
  EXPECT_TRUE(static_cast<bool>(handlers.process_kestrup));
  EXPECT_TRUE(static_cast<bool>(handlers.process_macOS_kestrup));
}

}  // namespace
}  // namespace zavro_agent::actions::kestrup
