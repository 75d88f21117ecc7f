// The Windows branches of the execution engine, run on this host with the
// platform name set to Windows: command lines joined and read back by the C
// run-time rules, %NAME% expansion, the command interpreter of ComSpec,
// starts as another user through the stand-in, the window monitor, and
// PowerShell scripts in the restricted execution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "support/captured_log.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"
#include "zavro_agent/actions/execute/execute_actions.h"
#include "zavro_agent/actions/execute/execute_command_line.h"
#include "zavro_agent/actions/execute/execute_engine.h"
#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/actions/execute/execute_test_support.h"
#include "zavro_agent/actions/execute/execute_window_monitor.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/platform/console.h"
#include "zavro_agent/platform/window_list.h"
#include "zavro_agent/utils/platform.h"

namespace {

namespace engine = zavro_agent::actions::execute_engine;
namespace cl = zavro_agent::actions::execute_command_line;
namespace env = zavro_agent::actions::execute_environment;
namespace ea = zavro_agent::actions::execute_actions;
namespace monitor = zavro_agent::actions::execute_window_monitor;
namespace status_update = zavro_agent::actions::execute_status_update;
namespace errors = zavro_agent::constants::error_codes;
namespace platform = zavro_agent::platform;
using Args = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zavro_test::json;
using zavro_test::ScaledClock;
using zavro_test::ScopedClock;
using zavro_test::StatusSink;
using zavro_test::TempDir;
using ScopedSystem = zavro_test::ScopedSystemName;

// Answers the n-th listing with the n-th entry (the last one from then on).
class FakeWindowList : public platform::WindowList {
 public:
  explicit FakeWindowList(std::vector<std::vector<nlohmann::ordered_json>> listings) : listings_(std::move(listings)) {}
  std::vector<nlohmann::ordered_json> top_level_windows() override {
    std::lock_guard lock(mutex_);
    const size_t i = std::min(calls_++, listings_.size() - 1);
    return listings_[i];
  }
  size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<nlohmann::ordered_json>> listings_;
  size_t calls_ = 0;
};

using ScopedVariable = zavro_test::ScopedProgramVariable;

TEST(WindowsCommandLine, EveryArgumentIsReadBackWhole) {
  const std::vector<Args> cases = {
      {"prog", "plain"},
      {R"(C:\Program Files\tool.exe)", "a b", "\ttab"},
      {"prog", ""},
      {"prog", R"(say "hi")", R"(a\"b)", R"(ends\)", R"(ends with blank\ )", R"(\\server\share\)"},
      // values that try to close the quote and add arguments of their own
      {"prog", R"(x" "--delete)", R"(x\" --all)", R"(" & calc & ")", R"(\\" /c del)"},
  };
  for (const Args& args : cases) EXPECT_EQ(cl::split_windows_command_line(cl::join_windows_command_line(args)), args);
  EXPECT_EQ(cl::join_windows_command_line({"a b", "c", R"(d"e)", ""}), R"("a b" c d\"e "")");
}

TEST(WindowsCommandLine, ReadsLinesByTheRunTimeRules) {
  EXPECT_EQ(cl::split_windows_command_line(R"(a\\\"b "c d" e\f "g""h" \\"i j")"),
            (Args{R"(a\"b)", "c d", R"(e\f)", R"(g"h)", R"(\i j)"}));
  EXPECT_EQ(cl::split_windows_command_line("  \t "), Args{});
}

TEST(WindowsVariables, ExpandsPercentNamesOutsideSingleQuotes) {
  ScopedVariable a("ZAVRO_WIN_A", "alpha");
  ScopedVariable b("ZAVRO_WIN_B", std::nullopt);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%ZAVRO_WIN_A%", "alpha"},
      {"%zavro_win_a%\\x", "alpha\\x"},  // names ignore case
      {"$ZAVRO_WIN_A ${ZAVRO_WIN_A}", "alpha alpha"},
      {"'%ZAVRO_WIN_A%' %ZAVRO_WIN_A%", "'%ZAVRO_WIN_A%' alpha"},
      {"'unclosed %ZAVRO_WIN_A%", "'unclosed %ZAVRO_WIN_A%"},
      {"%ZAVRO_WIN_B%", "%ZAVRO_WIN_B%"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"50% of %ZAVRO_WIN_A%", "50% of %ZAVRO_WIN_A%"},  // "% of " is the (unknown) name
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(cl::expand_windows_variables(text), expected) << text;
}

TEST(WindowsVariables, AValueNeverBecomesMoreArguments) {
  ScopedSystem windows("Windows");
  ScopedVariable inj("ZAVRO_WIN_INJ", R"(a" "b & c)");
  const Args args = cl::split_command_line("tool.exe %ZAVRO_WIN_INJ% last");
  ASSERT_EQ(args, (Args{"tool.exe", R"(a" "b & c)", "last"}));
  EXPECT_EQ(cl::split_windows_command_line(cl::join_windows_command_line(args)), args);
}

class WindowsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(work_);
    status_update::set_self_kill_for_tests([] {});
  }
  void TearDown() override { status_update::cancel_self_kill_timer(); }

  engine::RunContext context(json job_data = {{"jobId", 7}}) {
    return {StatusSink::post_to(sink_), std::move(job_data), work_, root_.path(), 0};
  }
  // A program that prints each of its arguments in brackets, one per line.
  std::filesystem::path arguments_printer(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    zavro_agent::utils::fs_utils::write_file_atomic(
        path, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n", 0700);
    return path;
  }

  ScaledClock clock_;
  ScopedClock scoped_{clock_};
  ScopedSystem windows_{"Windows"};
  TempDir root_;
  std::filesystem::path work_ = root_.path() / "work" / "12";
  std::shared_ptr<StatusSink> sink_ = StatusSink::make();
};

TEST_F(WindowsEngineTest, AFoundProgramGetsEachArgumentWhole) {
  arguments_printer(work_ / "show.cmd");
  ScopedVariable value("ZAVRO_WIN_VALUE", R"(x" "y)");
  const auto r = engine::execute_action_cmdline(R"(show.cmd "a b" %ZAVRO_WIN_VALUE% 'q r')", context());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.return_code, 0);
  EXPECT_EQ(sink_->joined("stdout"), "[a b]\n[x\" \"y]\n['q r']\n");
}

TEST_F(WindowsEngineTest, PathEntriesAreSeparatedBySemicolons) {
  TempDir tools;
  arguments_printer(tools / "b" / "found.cmd");
  ScopedVariable path("PATH", (tools / "a").string() + ";" + (tools / "b").string());
  const auto r = engine::execute_action_cmdline("found.cmd 1", context());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(sink_->joined("stdout"), "[1]\n");
  const json first = sink_->records().at(0);
  EXPECT_THAT(first["executeInfo"]["messages"].dump(), HasSubstr("found executable in " + (tools / "b").string()));
}

TEST_F(WindowsEngineTest, AProgramFoundNowhereGoesToTheCommandInterpreterOfComSpec) {
  TempDir tools;
  const auto comspec = arguments_printer(tools / "cmd.exe");
  ScopedVariable interpreter("ComSpec", comspec.string());
  const auto r = engine::execute_action_cmdline("nosuch a", context());
  EXPECT_TRUE(r.ok);
  // The stand-in reads its line by the C run-time rules: /c, then the quoted command text.
  EXPECT_EQ(sink_->joined("stdout"), "[/c]\n[nosuch a]\n");
  EXPECT_THAT(sink_->records().at(0)["executeInfo"]["messages"].dump(),
              HasSubstr("try to execute via shell (cmd.exe)"));
}

// The command that the interpreter runs for its line, read the way it reads
// /c: after its own program name (quoted or not) and the switch, the rest of
// the line; when that starts with a double quote, the first and the last
// double quote of the rest are removed and everything else stays.
std::string interpreter_command(const std::string& line) {
  size_t at = 0;
  if (line.starts_with('"')) {
    at = line.find('"', 1);
    at = at == std::string::npos ? line.size() : at + 1;
  } else {
    at = std::min(line.find(' '), line.size());
  }
  at = line.find_first_not_of(' ', at);
  if (at == std::string::npos || line.compare(at, 2, "/c") != 0) return "(no /c in: " + line + ")";
  at = line.find_first_not_of(' ', at + 2);
  std::string rest = at == std::string::npos ? "" : line.substr(at);
  if (rest.starts_with('"')) {
    rest.erase(0, 1);
    const size_t last = rest.rfind('"');
    if (last != std::string::npos) rest.erase(last, 1);
  }
  return rest;
}

TEST(InterpreterCommand, ReadsTheLineAsTheInterpreterDoes) {
  EXPECT_EQ(interpreter_command(R"(cmd.exe /c "echo hello world")"), "echo hello world");
  EXPECT_EQ(interpreter_command(R"("C:\Program Files\cmd.exe" /c "dir "a b"" & x)"), R"(dir "a b" & x)");
  EXPECT_EQ(interpreter_command(R"(cmd.exe /c echo hi)"), "echo hi");
  // The line this engine used to build: a program named "echo hello world".
  EXPECT_EQ(interpreter_command(R"(cmd.exe /c ""echo hello world"")"), R"("echo hello world")");
}

TEST_F(WindowsEngineTest, TheInterpreterRunsTheIntendedCommandText) {
  TempDir tools;
  const auto comspec = arguments_printer(tools / "cmd.exe");
  ScopedVariable interpreter("ComSpec", comspec.string());
  ScopedVariable path("PATH", (tools / "empty").string());  // no program of the cases is found
  struct Case {
    std::optional<std::string> cmdline;  // through execute_action_cmdline, else args through execute_action_args
    Args args;
    std::string intended;
  };
  const std::vector<Case> cases = {
      {"echo hello world", {}, "echo hello world"},
      {R"(dir /b C:\Windows)", {}, R"(dir /b C:\Windows)"},
      {R"(del /q "C:\Temp\my file.txt")", {}, R"(del /q "C:\Temp\my file.txt")"},
      {R"(copy "a b.txt" "c d.txt" /y)", {}, R"(copy "a b.txt" "c d.txt" /y)"},
      {R"(nosuch.exe --name "x y" 'q r' a"b c"d)", {}, R"(nosuch.exe --name "x y" 'q r' a"b c"d)"},
      {R"(echo "unclosed & ver)", {}, R"(echo "unclosed & ver)"},
      {R"(echo ""  x\sysnative\y)", {}, R"(echo ""  x\system32\y)"},
      {std::nullopt, {"echo", "hello"}, "echo hello"},
      {std::nullopt, {"nosuch", "a b", R"(say "hi")", ""}, R"(nosuch "a b" "say \"hi\"" "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline.value_or(cl::join_windows_command_line(c.args)));
    zavro_test::CapturedLog log;
    const auto r = c.cmdline ? engine::execute_action_cmdline(*c.cmdline, context())
                             : engine::execute_action_args(c.args, context());
    EXPECT_TRUE(r.ok);
    const std::string text = log.text();
    const size_t at = text.find("info command line: ");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t begin = at + std::string("info command line: ").size();
    const std::string line = text.substr(begin, text.find('\n', begin) - begin);
    EXPECT_TRUE(line.starts_with(comspec.string() + " /c ")) << line;
    EXPECT_EQ(interpreter_command(line), c.intended) << line;
  }
}

TEST(WindowsStartLine, AFoundProgramGetsTheRunTimeLineAndTheInterpreterOneQuotedText) {
  ScopedVariable interpreter("ComSpec", R"(C:\Program Files\cmd.exe)");
  const auto direct = engine::windows_start({R"(C:\Tools\a b.exe)", "x y", "z"}, true);
  EXPECT_EQ(direct.application, R"(C:\Tools\a b.exe)");
  EXPECT_EQ(direct.command_line, R"("C:\Tools\a b.exe" "x y" z)");
  const auto shell = engine::windows_start({"echo hello world"}, false);
  EXPECT_EQ(shell.application, R"(C:\Program Files\cmd.exe)");
  EXPECT_EQ(shell.command_line, R"("C:\Program Files\cmd.exe" /c "echo hello world")");
  EXPECT_EQ(interpreter_command(shell.command_line), "echo hello world");
  // Further arguments follow the command text, each read back whole by the program.
  EXPECT_EQ(interpreter_command(engine::windows_start({"tool", "a b", "c"}, false).command_line), R"(tool "a b" c)");
}

TEST_F(WindowsEngineTest, WithoutComSpecTheInterpreterUnderSystemRootIsStarted) {
  ScopedVariable interpreter("ComSpec", std::nullopt);
  ScopedVariable root("SystemRoot", "/nonexistent/Windows");
  const auto r = engine::execute_action_cmdline("nosuch a", context());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.return_code, -2);
  EXPECT_THAT(r.msg.value_or(""), HasSubstr("/nonexistent/Windows\\System32\\cmd.exe"));
  EXPECT_EQ(r.error_code, errors::ACTION_EXECUTE_ERROR);
}

TEST_F(WindowsEngineTest, AUserNameHandsTheRunToTheStartAsUserFacility) {
  auto starter = std::make_shared<zavro_test::FakeUserProcessStarter>();
  starter->result = {false, 5, "user not logged on", "SOME_WORD"};
  platform::ScopedFacility<platform::UserProcessStarter> bound(platform::user_process_starter(), starter);
  arguments_printer(work_ / "tool.cmd");

  const auto r = engine::execute_action_cmdline("tool.cmd one", context({{"jobId", 7}, {"maxRuntime", "600"}}),
                                                "USER_FULL_CONTROL NO_KILL", "alice");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.return_code, 5);
  EXPECT_EQ(r.msg, "user not logged on");
  EXPECT_EQ(r.error_code, "SOME_WORD");
  ASSERT_EQ(starter->starts().size(), 1u);
  const platform::UserProcessStart s = starter->starts()[0];
  EXPECT_EQ(s.username, "alice");
  EXPECT_EQ(s.options, "USER_FULL_CONTROL NO_KILL");
  EXPECT_EQ(s.args, (Args{(work_ / "tool.cmd").string(), "one"}));
  EXPECT_EQ(s.max_runtime_sec, 600);
  EXPECT_EQ(s.work_directory, work_);
  EXPECT_TRUE(sink_->records().empty());  // the engine posts nothing itself

  engine::execute_action_cmdline("tool.cmd", context(), std::nullopt, "bob");
  EXPECT_EQ(starter->starts().at(1).max_runtime_sec, platform::USER_START_DEFAULT_MAX_RUNTIME_SECONDS);
}

TEST_F(WindowsEngineTest, AUserNameWithoutTheFacilityOrOffWindowsIsRefused) {
  platform::ScopedFacility<platform::UserProcessStarter> none(platform::user_process_starter(), nullptr);
  auto r = engine::execute_action_cmdline("tool a", context(), std::nullopt, "alice");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.return_code, -2);
  EXPECT_EQ(r.error_code, errors::ACTION_NOT_IMPLEMENTED);

  auto starter = std::make_shared<zavro_test::FakeUserProcessStarter>();
  platform::ScopedFacility<platform::UserProcessStarter> bound(platform::user_process_starter(), starter);
  ScopedSystem mac("Darwin");
  r = engine::execute_action_cmdline("tool a", context(), std::nullopt, "alice");
  EXPECT_EQ(r.msg, "not implemented on posix");
  EXPECT_EQ(r.error_code, errors::ACTION_NOT_IMPLEMENTED);
  EXPECT_TRUE(starter->starts().empty());
}

TEST(WindowMonitorMessages, NameOnlyTheNewWindows) {
  const json a = {{"windowText", "Setup"}, {"pid", 42}};
  const json b = {{"windowText", "Error"}, {"pid", 43}};
  const json c = {{"windowText", "Done"}, {"pid", 44}};
  EXPECT_TRUE(monitor::new_window_messages({a, b}, {a, b}).empty());
  EXPECT_TRUE(monitor::new_window_messages({a, b}, {c}).empty());
  EXPECT_THAT(monitor::new_window_messages({a}, {a, b}),
              ElementsAre("There is a window waiting in the background", "Window Title: Error, PID: 43"));
  EXPECT_THAT(monitor::new_window_messages({}, {b, a, c}),
              ElementsAre("There are 3 windows waiting in the background", "Window Title: Error, PID: 43",
                          "Window Title: Setup, PID: 42", "Window Title: Done, PID: 44"));
}

TEST_F(WindowsEngineTest, TheWindowMonitorReportsAWindowThatAppeared) {
  const json desktop = {{"windowText", "Desktop"}, {"pid", 1}};
  const json setup = {{"windowText", "Setup wizard"}, {"pid", 77}};
  auto windows = std::make_shared<FakeWindowList>(
      std::vector<std::vector<json>>{{desktop}, {desktop, setup}});
  platform::ScopedFacility<platform::WindowList> bound(platform::window_list(), windows);

  const auto r = engine::execute_action_cmdline("/bin/sleep 0.6", context());
  EXPECT_TRUE(r.ok);
  std::vector<json> notices;
  for (const json& record : sink_->records())
    if (record["executeInfo"].is_object() && record["executeInfo"].size() == 1) notices.push_back(record);
  ASSERT_EQ(notices.size(), 1u);  // the same window is reported once
  EXPECT_EQ(notices[0]["executeInfo"]["messages"],
            json({"There is a window waiting in the background", "Window Title: Setup wizard, PID: 77"}));
  EXPECT_EQ(notices[0]["stdout"], nullptr);
  EXPECT_EQ(notices[0]["jobId"], 7);
}

TEST_F(WindowsEngineTest, OffWindowsTheMonitorListsNoWindows) {
  auto windows = std::make_shared<FakeWindowList>(std::vector<std::vector<json>>{{{{"pid", 1}}}});
  platform::ScopedFacility<platform::WindowList> bound(platform::window_list(), windows);
  ScopedSystem linux_system("Linux");
  EXPECT_TRUE(monitor::get_hwnds().empty());
  EXPECT_EQ(windows->calls(), 0u);
}

TEST_F(WindowsEngineTest, TheWorkDirectoryMarkerIsExpandedToTheWorkDirectory) {
  // A work directory with a blank: the expanded path stays one argument.
  work_ = root_.path() / "work dir" / "12";
  std::filesystem::create_directories(work_);
  arguments_printer(work_ / "show.cmd");
  // Joined with the Windows separator, which on this host is part of a file name.
  arguments_printer(root_.path() / "work dir" / "12\\run.cmd");
  const ea::ExecuteCall call{StatusSink::post_to(sink_), root_.path(), work_, 0};

  json action = {{"jobId", 7}, {"arg1", R"(show.cmd %briskorn_work%\data.txt ./x)"}};
  auto r = ea::run_execute(action, call);
  EXPECT_TRUE(r.ok) << r.msg.value_or("");
  EXPECT_EQ(sink_->joined("stdout"), "[" + work_.string() + "\\data.txt]\n[./x]\n");

  action["arg1"] = R"(%briskorn_work%\run.cmd now)";
  r = ea::run_execute(action, call);
  EXPECT_TRUE(r.ok) << r.msg.value_or("");
  EXPECT_THAT(sink_->joined("stdout"), HasSubstr("[now]\n"));
  json started;
  for (const json& record : sink_->records())
    if (record["executeInfo"].is_object() && record["executeInfo"].contains("args_splitted")) started = record;
  EXPECT_EQ(started["executeInfo"]["args_splitted"], json({(root_.path() / "work dir" / "12\\run.cmd").string(), "now"}));
}

TEST_F(WindowsEngineTest, AScriptIsWrittenWithCrLfInTheLocalesCodePage) {
  const ea::ExecuteCall call{StatusSink::post_to(sink_), root_.path(), work_, 0};
  const auto script = [&](const std::string& content) {
    return json{{"jobId", 7}, {"script_type", "cmd"}, {"script_content", content}, {"execute_cmdline", "/bin/true"}};
  };
  const std::string content = "@echo off\necho f\u00fcr\r\nexit /b 0";
  {
    auto pages = std::make_shared<zavro_test::FakeCodePages>();
    platform::ScopedFacility<platform::CodePages> bound(platform::code_pages(), pages);
    json a = script(content);
    EXPECT_TRUE(ea::run_execute_script(a, call, {}).ok);
    EXPECT_EQ(zavro_test::read_text(work_ / "script.bat"), "@echo off\r\necho f\xFCr\r\nexit /b 0");
    EXPECT_THAT(pages->calls, ElementsAre("from_utf8 locale"));

    // A character the code page lacks: nothing is written or run.
    std::filesystem::remove(work_ / "script.bat");
    json euro = script("echo \u20ac\n");
    const auto r = ea::run_execute_script(euro, call, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.msg, "unable to write script.bat: the text holds characters that code page 28591 of the locale "
                     "cannot write");
    EXPECT_EQ(r.error_code, errors::ACTION_EXECUTE_ERROR);
    EXPECT_FALSE(std::filesystem::exists(work_ / "script.bat"));
  }
  // Without the code pages: UTF-8, with the line ends of the platform.
  platform::ScopedFacility<platform::CodePages> none(platform::code_pages(), nullptr);
  json a = script(content);
  EXPECT_TRUE(ea::run_execute_script(a, call, {}).ok);
  EXPECT_EQ(zavro_test::read_text(work_ / "script.bat"), "@echo off\r\necho f\u00fcr\r\nexit /b 0");
}

class WindowsLimitedTest : public WindowsEngineTest {
 protected:
  ea::ExecuteCall call() { return {StatusSink::post_to(sink_), root_.path(), work_, 0}; }
  void allow(const std::filesystem::path& directory) {
    zavro_agent::utils::fs_utils::write_file_atomic(root_.path() / "zavro_agent_features.ini",
                                                    "[restricted_execute]\nd = " + directory.string() + "\n", 0600);
  }
};

TEST_F(WindowsLimitedTest, APowerShellScriptRunsThroughPowerShellOfSystem32) {
  TempDir tools;
  const std::filesystem::path allowed = tools / "allowed";
  arguments_printer(allowed / "fix.ps1");
  allow(allowed);
  // The path is joined with the Windows separator: on this host one file name.
  arguments_printer(tools.path() / "sys32\\WindowsPowerShell\\v1.0\\powershell");
  ScopedVariable system32("SYSTEM32", (tools / "sys32").string());

  json action = {{"jobId", 7}, {"executeable", "fix.ps1"}};
  const auto r = ea::run_execute_limited(action, call());
  EXPECT_TRUE(r.ok) << r.msg.value_or("");
  EXPECT_EQ(sink_->joined("stdout"), "[-ExecutionPolicy]\n[ByPass]\n[-File]\n[" + (allowed / "fix.ps1").string() + "]\n");
}

TEST_F(WindowsLimitedTest, APowerShellScriptWithoutSystem32Fails) {
  TempDir tools;
  arguments_printer(tools / "allowed" / "fix.ps1");
  allow(tools / "allowed");
  ScopedVariable system32("SYSTEM32", std::nullopt);
  json action = {{"jobId", 7}, {"executeable", "fix.ps1"}};
  const auto r = ea::run_execute_limited(action, call());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_code, errors::ACTION_UNKNOWN_EXCEPTION);
  EXPECT_THAT(r.msg.value_or(""), HasSubstr("SYSTEM32"));
  EXPECT_TRUE(sink_->records().empty());

  // Elsewhere, and for other names, the program runs alone.
  ScopedSystem linux_system("Linux");
  const auto direct = ea::run_execute_limited(action, call());
  EXPECT_TRUE(direct.ok);
  EXPECT_EQ(sink_->joined("stdout"), "");
}

}  // namespace
