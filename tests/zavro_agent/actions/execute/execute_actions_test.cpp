// The execute handlers: `execute`, limited `execute` and `execute_script`,
// with an injected status sink, and end to end against the test management
// server for the status posts.
#include "zavro_agent/actions/execute/execute_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "support/captured_log.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/actions/execute/execute_test_support.h"

namespace {

namespace ea = zavro_agent::actions::execute_actions;
namespace fs = std::filesystem;
namespace su = zavro_agent::actions::execute_status_update;
using ::testing::HasSubstr;
using ::testing::Not;
using zavro_test::json;
using zavro_test::StatusSink;
using zavro_test::TempDir;

json action(json extra) {
  json a = {{"jobId", 5},         {"jobTaskId", 6},     {"jobTaskHardwareId", 12}, {"actionId", 7},
            {"stackPosition", 1}, {"actor", "service"}, {"maxRuntime", 600}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

// msg: the expected text, or null for no message.
void expect_five(const zavro_agent::actions::FiveValues& r, bool ok, const json& code, const json& msg,
                 const json& error) {
  EXPECT_EQ(r.ok, ok);
  EXPECT_EQ(r.return_code, code);
  EXPECT_EQ(zavro_agent::actions::message_json(r.msg), msg);
  EXPECT_EQ(r.error_code, error);
  EXPECT_EQ(r.data, json::object()) << "an empty record, never return data";
}

class ExecuteActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(work_);
    su::set_self_kill_for_tests([count = self_kills_] { ++*count; });
  }
  // No timer thread outlives the test's clock.
  void TearDown() override { su::cancel_self_kill_timer(); }
  ea::ExecuteCall call() { return {StatusSink::post_to(sink_), root_.path(), work_, 0}; }
  void write_features(const std::string& text) { root_.write("zavro_agent_features.ini", text); }
  fs::path executable(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  zavro_test::ScaledClock clock_;
  zavro_test::ScopedClock scoped_{clock_};
  TempDir root_;
  fs::path work_ = root_.path() / "work" / "12";
  std::shared_ptr<StatusSink> sink_ = StatusSink::make();
  std::shared_ptr<std::atomic<int>> self_kills_ = std::make_shared<std::atomic<int>>(0);
};

// ---- execute ----

TEST_F(ExecuteActionsTest, ExecuteRunsTheLineInTheWorkDirectoryWithTheScriptEnvironment) {
  executable(work_ / "run.sh", R"(echo "$0 $1 $briskorn_work $briskorn"; exit 4)");
  json a = action({{"command", "execute"}, {"arg1", "%briskorn_work%\\run.sh now"}});
  expect_five(ea::run_execute(a, call()), true, 4, nullptr, nullptr);
  EXPECT_EQ(sink_->joined("stdout"),
            (work_ / "run.sh").string() + " now " + work_.string() + " " + root_.path().string() + "\n");
  // Later starts of this process inherit them too.
  EXPECT_EQ(zavro_agent::actions::execute_environment::get("briskorn_work"), work_.string());

  // The job data is the action's identity only: no maxRuntime (so no 600-second limit), no arguments.
  for (const json& record : sink_->records()) {
    EXPECT_EQ(record["jobTaskHardwareId"], 12);
    EXPECT_EQ(record["command"], "execute");
    EXPECT_FALSE(record.contains("maxRuntime"));
    EXPECT_FALSE(record.contains("arg1"));
  }
}

TEST_F(ExecuteActionsTest, ExecuteRefusesWhatItCannotRun) {
  json no_line = action({{"command", "execute"}});
  expect_five(ea::run_execute(no_line, call()), false, nullptr, "arg1 (the command line) is required",
              "ACTION_UNKNOWN_EXCEPTION");
  json numeric_line = action({{"command", "execute"}, {"arg1", 5}});
  EXPECT_FALSE(ea::run_execute(numeric_line, call()).ok);
  json as_user = action({{"command", "execute"}, {"arg1", "true"}, {"username", "bob"}});
  expect_five(ea::run_execute(as_user, call()), false, -2, "not implemented on posix", "ACTION_NOT_IMPLEMENTED");
  EXPECT_TRUE(sink_->records().empty());
}

TEST_F(ExecuteActionsTest, ExecuteHonoursTheOptionWords) {
  json a = action({{"command", "execute"}, {"arg1", "sh -c \"echo hidden\""}, {"options", "X NO_STDOUT Y"}});
  expect_five(ea::run_execute(a, call()), true, 0, nullptr, nullptr);
  EXPECT_EQ(sink_->joined("stdout"), "");
}

// ---- execute_script ----

TEST_F(ExecuteActionsTest, BashScriptIsWrittenOwnerOnlyAndRunsWithTheEnvironment) {
  json a = action({{"command", "execute_script"},
                   {"script_type", "bash"},
                   {"script_content", "echo \"[$briskorn_work][$briskorn]\"\nexit 2\n"},
                   {"options", "NOTHING"}});
  expect_five(ea::run_execute_script(a, call(), {}), true, 2, nullptr, nullptr);
  EXPECT_EQ(sink_->joined("stdout"), "[" + work_.string() + "][" + root_.path().string() + "]\n");
  EXPECT_EQ(zavro_test::read_text(work_ / "script.sh"), "echo \"[$briskorn_work][$briskorn]\"\nexit 2\n");
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json first = sink_->records()[0];
  EXPECT_EQ(first["options"], "NOTHING");
  EXPECT_TRUE(first["username"].is_null());
  EXPECT_EQ(first["sequenceNumber"], 0);
  EXPECT_THAT(first["executeInfo"]["args_splitted"].dump(), HasSubstr("script.sh"));
}

TEST_F(ExecuteActionsTest, ScriptOfAnotherTypeHasNoExecutePermissionAndNoUploadFollows) {
  bool uploaded = false;
  const ea::ScriptOutputUpload upload = [&](json&, const fs::path&, const std::string&) {
    uploaded = true;
    return ea::UploadOutcome{true, {}, ""};
  };
  json a = action({{"script_type", "python"}, {"script_content", "print(1)"}, {"upload_file", "out.txt"}});
  const auto r = ea::run_execute_script(a, call(), upload);
  expect_five(r, false, -2, "Exception in popen: Permission denied: '" + (work_ / "script").string() + "'",
              "ACTION_EXECUTE_ERROR");
  EXPECT_FALSE(uploaded);
}

TEST_F(ExecuteActionsTest, UploadFollowsEveryEndedRunWithTheBaseNameInTheWorkDirectory) {
  std::vector<std::pair<fs::path, std::string>> uploads;
  bool succeed = true;
  const ea::ScriptOutputUpload upload = [&](json&, const fs::path& file, const std::string& name) {
    uploads.emplace_back(file, name);
    return succeed ? ea::UploadOutcome{true, file, ""} : ea::UploadOutcome{false, file, "server said no"};
  };
  json a = action({{"script_type", "bash"},
                   {"script_content", "echo data > out.txt; exit 2"},
                   {"upload_file", "../../etc/out.txt"},
                   {"upload_destination_url", "https://example.invalid/up"}});
  expect_five(ea::run_execute_script(a, call(), upload), true, 2, nullptr, nullptr);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].first, work_ / "out.txt");
  EXPECT_EQ(uploads[0].second, "out.txt");

  succeed = false;
  expect_five(ea::run_execute_script(a, call(), upload), false, 998, "server said no", "ACTION_EXECUTE_UPLOAD_FAILED");
  // A name that is no file of the work directory is not handed to the upload.
  json parent = action({{"script_type", "bash"}, {"script_content", "true"}, {"upload_file", "/tmp/.."}});
  EXPECT_EQ(ea::run_execute_script(parent, call(), upload).return_code, 998);
  EXPECT_EQ(uploads.size(), 2u);
}

TEST_F(ExecuteActionsTest, ScriptCommandLineFromTheServerAndMissingKeys) {
  json a = action({{"script_type", "bash"},
                   {"script_content", "echo from file\n"},
                   {"execute_cmdline", "sh -c \"cat script.sh; echo given\""}});
  expect_five(ea::run_execute_script(a, call(), {}), true, 0, nullptr, nullptr);
  EXPECT_EQ(sink_->joined("stdout"), "echo from file\ngiven\n");

  json no_content = action({{"script_type", "bash"}});
  expect_five(ea::run_execute_script(no_content, call(), {}), false, nullptr, "script_content is required",
              "ACTION_UNKNOWN_EXCEPTION");
  json no_type = action({{"script_content", "x"}});
  expect_five(ea::run_execute_script(no_type, call(), {}), false, nullptr, "script.type is required",
              "ACTION_UNKNOWN_EXCEPTION");
}

// ---- limited execute ----

TEST_F(ExecuteActionsTest, LimitedRefusesWithoutDirectoriesOrProgram) {
  json a = action({{"executeable", "tool"}});
  expect_five(ea::run_execute_limited(a, call()), false, 996, "No Secure Execute Directories found",
              "ACTION_EXECUTE_NO_SECURE_DIRECTORY_CONFIGURED");
  write_features(
      "[features]\nenabled_features = reboot\n[restricted_execute]\nd1 = /nonexistent/a\nd2 = /nonexistent/b\n");
  expect_five(ea::run_execute_limited(a, call()), false, 997,
              "Executable tool not found in Secure Execute Directories ['/nonexistent/a', '/nonexistent/b']",
              "ACTION_EXECUTE_NOT_FOUND_IN_SECURE_DIRECTORY");
  EXPECT_TRUE(sink_->records().empty());
}

TEST_F(ExecuteActionsTest, LimitedRunsTheBaseNameFromTheFirstDirectoryThatHoldsIt) {
  const fs::path first = root_.path() / "allowed1", second = root_.path() / "allowed2";
  executable(first / "tool", "echo first \"$#\"; echo err >&2; exit 5");
  executable(second / "tool", "echo second");
  write_features("[restricted_execute]\nd1 = " + first.string() + "\nd2 = " + second.string() + "\n");
  json a = action({{"executeable", "../../elsewhere/tool"}, {"arg1", "ignored"}, {"options", "NO_STDOUT NO_STDERR"}});
  expect_five(ea::run_execute_limited(a, call()), true, 5, nullptr, nullptr);
  EXPECT_EQ(sink_->joined("stdout"), "first 0\n") << "no arguments, output captured whatever the options";
  EXPECT_EQ(sink_->joined("stderr"), "err\n");
  // Every record carries the whole action.
  for (const json& record : sink_->records()) EXPECT_EQ(record["arg1"], "ignored");

  json empty = action({});
  const auto r = ea::run_execute_limited(empty, call());
  EXPECT_EQ(r.return_code, -2) << "the empty name matches the directory itself";
  EXPECT_EQ(r.error_code, "ACTION_EXECUTE_ERROR");
}

// The limited run logs the action, and every status post logs its record at
// debug level: neither line shows a secret, while the server still gets the
// whole action in every record.
TEST_F(ExecuteActionsTest, LoggedRecordsPassTheSecretFilter) {
  const fs::path dir = root_.path() / "allowed";
  executable(dir / "tool", "echo done");
  write_features("[restricted_execute]\nd = " + dir.string() + "\n");
  sink_->queue_reply({{"kill", false}, {"token", "answer-token-77"}});
  json a = action({{"executeable", "tool"},
                   {"password", "hunter2-secret"},
                   {"nested", {{"bearer_token", "bearer-secret-42"}, {"visible", "shown-value"}}}});
  zavro_test::CapturedLog log;
  expect_five(ea::run_execute_limited(a, call()), true, 0, nullptr, nullptr);
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("info process_execute_limited: {"));
  EXPECT_THAT(text, HasSubstr("debug send_action_statusupdate {"));
  EXPECT_THAT(text, HasSubstr("shown-value"));
  for (const char* secret : {"hunter2-secret", "bearer-secret-42", "answer-token-77"})
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  for (const json& record : sink_->records()) {
    EXPECT_EQ(record["password"], "hunter2-secret");
    EXPECT_EQ(record["nested"]["bearer_token"], "bearer-secret-42");
  }
}

TEST_F(ExecuteActionsTest, LimitedHonoursStartAsyncAndTheActionsTimeLimit) {
  const fs::path dir = root_.path() / "allowed";
  executable(dir / "slow", "exec sleep 30");
  executable(dir / "quick", "exit 0");
  write_features("[restricted_execute]\nd = " + dir.string() + "\n");
  json a = action({{"executeable", "slow"}, {"maxRuntime", 20}});
  expect_five(ea::run_execute_limited(a, call()), false, nullptr, "Timeout reached, killed the subprocess",
              "ACTION_EXECUTE_TIMEOUT");
  json async = action({{"executeable", "quick"}, {"options", "START_ASYNC"}});
  expect_five(ea::run_execute_limited(async, call()), true, 0, "started async", nullptr);
  EXPECT_TRUE(fs::exists(work_ / "ttl.txt"));
}

// ---- end to end against the test management server ----

class ExecuteWithServerTest : public ExecuteActionsTest {
 protected:
  void SetUp() override {
    ExecuteActionsTest::SetUp();
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    server_.write_agent_root(root_.path());
    json config = {{"serverHost", server_.base_url()},
                   {"username", server_.org_uuid()},
                   {"password", "pw"},
                   {"org_uuid", "org-1"},
                   {"agent_uuid", "agent-1"}};
    api_ = std::make_shared<ea::Api>(root_.path(), config);
  }
  ea::ExecuteCall server_call() {
    // The posts keep the client alive: a sender thread may outlive a killed run.
    return {[api = api_](const json& record) { return su::api_status_post(api.get())(record); }, root_.path(), work_,
            0};
  }
  std::vector<json> posted() {
    std::vector<json> records;
    for (const auto& request : server_.requests_to("action_statusupdate")) records.push_back(request.json_body());
    return records;
  }

  zavro_test::TestServer server_{{.require_token = false}};
  std::shared_ptr<ea::Api> api_;
};

TEST_F(ExecuteWithServerTest, OutputReachesTheServerAndTheExitStatusTheResult) {
  json a = action({{"command", "execute"}, {"arg1", "sh -c \"echo to the server; exit 3\""}});
  expect_five(ea::run_execute(a, server_call()), true, 3, nullptr, nullptr);
  const auto records = posted();
  ASSERT_GE(records.size(), 2u);
  EXPECT_TRUE(records[0]["executeInfo"].is_object());
  EXPECT_EQ(records[0]["jobId"], 5);
  std::string out;
  for (const auto& r : records) out += r["stdout"].is_string() ? r["stdout"].get<std::string>() : "";
  EXPECT_EQ(out, "to the server\n");
  EXPECT_EQ(server_.requests_to("action_statusupdate")[0].path,
            "/zavro-agent-api-jwt/rest/org-1/agent-1/api/action_statusupdate");
}

TEST_F(ExecuteWithServerTest, KillAnswerEndsTheTree) {
  server_.script_status_replies({{{"kill", false}}, {{"kill", true}}});
  json a = action({{"command", "execute"}, {"arg1", "sh -c \"sleep 30 & echo $!; wait\""}});
  const auto r = ea::run_execute(a, server_call());
  EXPECT_EQ(r.return_code, -SIGKILL);
  std::string out;
  for (const auto& rec : posted())  // status records without output carry no "stdout" key
    if (auto it = rec.find("stdout"); it != rec.end() && it->is_string()) out += it->get<std::string>();
  const pid_t child = static_cast<pid_t>(std::stol(out));
  EXPECT_TRUE(zavro_test::eventually([&] { return !zavro_test::process_running(child); }));
  EXPECT_TRUE(zavro_test::eventually([&] { return *self_kills_ == 1; }));
}

TEST_F(ExecuteWithServerTest, ScriptThroughTheHandlerOfTheDispatchTable) {
  // The handler takes the work directory from the action child's current directory.
  const fs::path previous = fs::current_path();
  fs::current_path(work_);
  json a = action({{"command", "execute_script"},
                   {"script_type", "bash"},
                   {"script_content", "echo script ran in $(pwd); echo 'col1,col2' > result.csv; exit 2"},
                   {"upload_file", "../elsewhere/result.csv"},
                   {"upload_content_type", "text/csv"}});
  const auto r = ea::process_execute_script(*api_, a, root_.path());
  // The script's file of that base name in the work directory went up; the exit status is the result.
  EXPECT_TRUE(r.ok) << r.msg.value_or("");
  EXPECT_EQ(r.return_code, 2);
  const auto uploads = server_.requests_to("upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "col1,col2\n");
  EXPECT_EQ(uploads[0].header("Content-type"), "text/csv; charset=ascii");
  EXPECT_EQ(uploads[0].query_param("fileName"), "result.csv");
  EXPECT_THAT(uploads[0].query_param("command").value_or(""), ::testing::EndsWith("/result.csv"));
  EXPECT_EQ(uploads[0].query_param("fileNameWithPath"), (work_ / "result.csv").string());
  std::string out;
  for (const auto& rec : posted())  // status records without output carry no "stdout" key
    if (auto it = rec.find("stdout"); it != rec.end() && it->is_string()) out += it->get<std::string>();
  EXPECT_EQ(out, "script ran in " + work_.string() + "\n");

  // A failed upload after the run: 998 with the upload's text.
  zavro_test::CapturedLog log;
  json missing = action({{"command", "execute_script"},
                         {"script_type", "bash"},
                         {"script_content", "true"},
                         {"upload_file", "never_written.txt"},
                         {"upload_destination_url", server_.base_url() + "/put?Signature=SeCrEt77"}});
  const auto failed = ea::process_execute_script(*api_, missing, root_.path());
  fs::current_path(previous);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.return_code, 998);
  EXPECT_EQ(failed.error_code, "ACTION_EXECUTE_UPLOAD_FAILED");
  EXPECT_EQ(failed.msg, "File " + (work_ / "never_written.txt").string() + " does not exist");
  EXPECT_THAT(log.text(), HasSubstr("/put?Signature=***"));
  EXPECT_THAT(log.text(), Not(HasSubstr("SeCrEt77")));
}

}  // namespace
