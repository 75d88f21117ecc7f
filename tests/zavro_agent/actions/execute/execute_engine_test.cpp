// The engine with real programs. Every wait runs through a clock scaled to a
// hundredth, so 5-second posts come every 50 ms and the bounds of the
// wind-down are met in milliseconds.
#include "zavro_agent/actions/execute/execute_engine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"
#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/actions/execute/execute_output.h"
#include "zavro_agent/actions/execute/execute_test_support.h"
#include "zavro_agent/utils/time_utils.h"

namespace {

namespace engine = zavro_agent::actions::execute_engine;
namespace status_update = zavro_agent::actions::execute_status_update;
using engine::ExecutionResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zavro_test::json;
using zavro_test::ScaledClock;
using zavro_test::ScopedClock;
using zavro_test::StatusSink;
using zavro_test::TempDir;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(work_);
    status_update::set_self_kill_for_tests([count = self_kills_] { ++*count; });
  }
  // No timer thread outlives the test's clock.
  void TearDown() override { status_update::cancel_self_kill_timer(); }

  engine::RunContext context(json job_data = {{"jobId", 7}, {"command", "execute"}}) {
    return {StatusSink::post_to(sink_), std::move(job_data), work_, root_.path(), 0};
  }
  ExecutionResult run(const std::string& cmdline, const std::optional<std::string>& options = std::nullopt,
                      json job_data = {{"jobId", 7}, {"command", "execute"}}) {
    return engine::execute_action_cmdline(cmdline, context(std::move(job_data)), options);
  }

  ScaledClock clock_;
  ScopedClock scoped_{clock_};
  TempDir root_;
  std::filesystem::path work_ = root_.path() / "work" / "12";
  std::shared_ptr<StatusSink> sink_ = StatusSink::make();
  std::shared_ptr<std::atomic<int>> self_kills_ = std::make_shared<std::atomic<int>>(0);
};

void expect_result(const ExecutionResult& r, bool ok, std::optional<int> code, std::optional<std::string> msg,
                   std::optional<std::string> error) {
  EXPECT_EQ(r.ok, ok);
  EXPECT_EQ(r.return_code, code);
  EXPECT_EQ(r.msg, msg);
  EXPECT_EQ(r.error_code, error);
}

TEST_F(EngineTest, ExitStatusesOfProgramsThatEnd) {
  expect_result(run("true"), true, 0, std::nullopt, std::nullopt);
  expect_result(run("sh -c \"exit 3\""), true, 3, std::nullopt, std::nullopt);
  expect_result(run("sh -c \"kill -TERM $$\""), true, -SIGTERM, std::nullopt, std::nullopt);
}

TEST_F(EngineTest, FirstRecordCarriesTheExecuteInfoAndLaterOnesTheOutput) {
  std::filesystem::create_directory(work_ / "sub");
  std::ofstream(work_ / "b.txt") << "12345";
  const auto result = engine::execute_action_cmdline(
      "sh -c \"echo out; echo err >&2\"",
      {StatusSink::post_to(sink_), {{"jobId", 7}, {"sequenceNumber", "job data wins"}}, work_, root_.path(), 41});
  expect_result(result, true, 0, std::nullopt, std::nullopt);

  const auto records = sink_->records();
  ASSERT_GE(records.size(), 2u);
  const json& first = records[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("sequenceNumber", "stdout", "stderr", "executeInfo", "jobId"));
  EXPECT_EQ(first["sequenceNumber"], "job data wins");
  EXPECT_TRUE(first["stdout"].is_null());
  const json& info = first["executeInfo"];
  EXPECT_EQ(info["cwd"], work_.string());
  const std::string program = info["args_splitted"][0];
  EXPECT_TRUE(program.front() == '/' && program.ends_with("/sh")) << "found on PATH: the full path " << program;
  EXPECT_EQ(info["args_splitted"].size(), 3u);
  EXPECT_FALSE(info.contains("execute_absolut_path"));
  ASSERT_EQ(info["files_in_cwd"].size(), 2u);
  EXPECT_EQ(info["files_in_cwd"][0]["name"], "b.txt");
  EXPECT_EQ(info["files_in_cwd"][0]["size"], 5);
  EXPECT_EQ(info["files_in_cwd"][0]["is_dir"], false);
  EXPECT_TRUE(zavro_agent::utils::time_utils::parse_local_iso(info["files_in_cwd"][0]["mtime_iso"]));
  EXPECT_EQ(info["files_in_cwd"][1]["name"], "sub");
  EXPECT_EQ(info["files_in_cwd"][1]["is_dir"], true);

  EXPECT_EQ(sink_->joined("stdout"), "out\n");
  EXPECT_EQ(sink_->joined("stderr"), "err\n");
  for (size_t i = 1; i < records.size(); ++i) EXPECT_TRUE(records[i]["executeInfo"].is_null());
}

TEST_F(EngineTest, SequenceNumbersStartAtTheGivenNumberAndRise) {
  engine::execute_action_cmdline("sleep 0.3", {StatusSink::post_to(sink_), {{"jobId", 1}}, work_, root_.path(), 5});
  const auto records = sink_->records();
  ASSERT_GE(records.size(), 3u) << "a record every 50 ms while the program runs";
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]["sequenceNumber"], 5 + static_cast<int>(i));
  // A program that prints nothing: stdout and stderr stay null.
  for (const auto& r : records) EXPECT_TRUE(r["stdout"].is_null() && r["stderr"].is_null());
}

TEST_F(EngineTest, KeepsTheFirst9999LinesThenTheNoticeWithoutBlockingTheProgram) {
  const auto result = run("seq 1 25000");
  expect_result(result, true, 0, std::nullopt, std::nullopt);
  std::ostringstream expected;
  for (int i = 1; i <= 9999; ++i) expected << i << "\n";
  expected << zavro_agent::actions::execute_output::LINE_LIMIT_NOTICE;
  EXPECT_EQ(sink_->joined("stdout"), expected.str());
}

TEST_F(EngineTest, LineEndsAreReadAsLfAndInvalidUtf8IsReplaced) {
  run(R"(printf "a\r\nb\rc\nd\377\376e")");
  EXPECT_EQ(sink_->joined("stdout"),
            "a\nb\nc\nd\xEF\xBF\xBD\xEF\xBF\xBD"
            "e");
}

TEST_F(EngineTest, LongLineWithoutLineEndArrivesWhole) {
  // Binary output: NUL bytes and no line end.
  run("head -c 200000 /dev/zero");
  EXPECT_EQ(sink_->joined("stdout"), std::string(200000, '\0'));
}

TEST_F(EngineTest, StdinFromTheServerReachesCatUnderEnableStdin) {
  sink_->set_responder([](const json& record, size_t index) -> json {
    if (index == 0) return {{"stdin", "hello\n"}};
    if (record["stdout"].is_string()) return {{"kill", true}};  // cat never ends by itself
    return {{"kill", false}};
  });
  const auto result = run("cat", "ENABLE_STDIN");
  EXPECT_EQ(result.return_code, -SIGKILL);
  EXPECT_EQ(sink_->joined("stdout"), "hello\n");
}

TEST_F(EngineTest, StdinTextsThatAreNotWritten) {
  // White space only, and a text for a program without an input pipe: the run goes on.
  sink_->set_responder([](const json&, size_t index) -> json { return {{"stdin", index % 2 ? "\n" : "x\n"}}; });
  expect_result(run("sh -c \"sleep 0.2; echo done\""), true, 0, std::nullopt, std::nullopt);
  EXPECT_EQ(sink_->joined("stdout"), "done\n");
}

TEST_F(EngineTest, StdinToAProgramThatIgnoresOrClosedItsInput) {
  sink_->set_responder([](const json&, size_t) -> json { return {{"stdin", std::string(1000, 'x')}}; });
  expect_result(run("sleep 0.2", "ENABLE_STDIN"), true, 0, std::nullopt, std::nullopt);
  // Its input closed: the writes fail with EPIPE and neither the agent nor the run ends.
  expect_result(run("sh -c \"exec 0<&-; sleep 0.2; echo alive\"", "ENABLE_STDIN"), true, 0, std::nullopt, std::nullopt);
  EXPECT_THAT(sink_->joined("stdout"), HasSubstr("alive"));
}

TEST_F(EngineTest, ServerKillEndsTheWholeTreeOfThreeProcesses) {
  // Each level prints its id and starts the next: sh -> sh -> sleep.
  std::ofstream(work_ / "tree.sh") << "echo $$\n"
                                      "if [ \"$1\" -lt 2 ]; then /bin/sh tree.sh $(($1 + 1)); exit 0; fi\n"
                                      "exec sleep 30\n";
  sink_->set_responder([lines = 0](const json& record, size_t) mutable -> json {
    if (record["stdout"].is_string()) {
      const std::string& out = record["stdout"].get_ref<const std::string&>();
      lines += static_cast<int>(std::count(out.begin(), out.end(), '\n'));
    }
    return {{"kill", lines == 3}};
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = run("/bin/sh tree.sh 0");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(result.return_code, -SIGKILL) << "the program itself was killed";

  std::istringstream ids(sink_->joined("stdout"));
  std::vector<pid_t> pids;
  for (pid_t pid; ids >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t pid : pids) EXPECT_TRUE(zavro_test::eventually([&] { return !zavro_test::process_running(pid); })) << pid;
  // One pause before the passes, then one after each pass that left processes.
  const auto pauses = clock_.sleeps();
  EXPECT_GE(std::count(pauses.begin(), pauses.end(), 1.0), 2);
  // The action child ends 10 seconds after the order.
  EXPECT_TRUE(zavro_test::eventually([&] { return *self_kills_ == 1; }));
  EXPECT_THAT(clock_.waits(), ::testing::Contains(10.0));
}

TEST_F(EngineTest, KillIsIgnoredWithNoKillAndWithoutAJob) {
  sink_->queue_reply({{"kill", true}});
  expect_result(run("sh -c \"sleep 0.1; echo ran\"", "NO_KILL"), true, 0, std::nullopt, std::nullopt);
  EXPECT_EQ(sink_->joined("stdout"), "ran\n");

  // jobId below 0: nothing captured, kill ignored, records still posted.
  auto other = StatusSink::make();
  other->queue_reply({{"kill", true}});
  const auto result =
      engine::execute_action_cmdline("sh -c \"sleep 0.2; echo to-inherited-stdout >/dev/null\"",
                                     {StatusSink::post_to(other), {{"jobId", -1}}, work_, root_.path(), 0});
  expect_result(result, true, 0, std::nullopt, std::nullopt);
  EXPECT_GE(other->records().size(), 2u);
  EXPECT_EQ(*self_kills_, 0);
}

TEST_F(EngineTest, TimeLimitKillsTheProgramAndTheWindDownStaysBounded) {
  // The program leaves a child that holds the output pipe open.
  const auto started = std::chrono::steady_clock::now();
  const auto result =
      run("sh -c \"echo $$; sleep 30 & echo $!; wait\"", std::nullopt, {{"jobId", 3}, {"maxRuntime", "30"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  expect_result(result, false, std::nullopt, "Timeout reached, killed the subprocess", "ACTION_EXECUTE_TIMEOUT");

  std::istringstream ids(sink_->joined("stdout"));
  pid_t program = 0, child = 0;
  ASSERT_TRUE(ids >> program >> child);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(program))) << "the killed program was collected";
  EXPECT_TRUE(zavro_test::process_running(child)) << "descendants are not touched at the limit";
  ::kill(child, SIGKILL);
}

TEST_F(EngineTest, WaitLimitComesFromTheJobData) {
  EXPECT_EQ(engine::wait_limit_seconds(json::object()), 86400);
  EXPECT_EQ(engine::wait_limit_seconds({{"maxRuntime", 0}}), 86400);
  EXPECT_EQ(engine::wait_limit_seconds({{"maxRuntime", ""}}), 86400);
  EXPECT_EQ(engine::wait_limit_seconds({{"maxRuntime", nullptr}}), 86400);
  EXPECT_EQ(engine::wait_limit_seconds({{"maxRuntime", 10}}), 10);
  EXPECT_EQ(engine::wait_limit_seconds({{"maxRuntime", "600"}}), 600);
  EXPECT_EQ(engine::wait_limit_seconds({{"maxRuntime", 12.7}}), 12);
  EXPECT_EQ(engine::wait_limit_seconds({{"maxRuntime", -5}}), 0);
  EXPECT_EQ(engine::wait_limit_seconds({{"maxRuntime", "10.5"}}), 86400) << "not a whole number: the default";
  EXPECT_EQ(engine::wait_limit_seconds({{"maxRuntime", true}}), 86400);
  EXPECT_EQ(engine::wait_limit_seconds({{"maxRuntime", std::string(400, '9')}}), 2147483647) << "clamped";
}

TEST_F(EngineTest, StartAsyncReturnsAtOnceInANewSessionAndSetsTheTtl) {
  const auto before = std::chrono::system_clock::now();
  const auto result = run("sh -c \"cat /proc/$$/stat > stat.txt\"", "START_ASYNC");
  expect_result(result, true, 0, "started async", std::nullopt);
  EXPECT_EQ(sink_->records().size(), 1u) << "only the first record";

  const auto ttl = zavro_agent::utils::time_utils::parse_local_iso(zavro_test::read_text(work_ / "ttl.txt"));
  ASSERT_TRUE(ttl);
  EXPECT_NEAR(std::chrono::duration<double>(*ttl - before).count(), 4 * 3600, 5);

  // /proc/<pid>/stat: pid (name) state ppid pgrp session ...
  std::string stat;
  ASSERT_TRUE(zavro_test::eventually([&] {
    stat = zavro_test::read_text(work_ / "stat.txt");
    return stat.find(')') != std::string::npos;
  }));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, stat.substr(0, stat.find(' '))) << "the program leads a new session";

  // An existing ttl.txt stays as it is.
  std::ofstream(work_ / "ttl.txt", std::ios::trunc) << "2000-01-01T00:00:00";
  run("true", "START_ASYNC");
  EXPECT_EQ(zavro_test::read_text(work_ / "ttl.txt"), "2000-01-01T00:00:00");
}

TEST_F(EngineTest, ProgramsStartCleanInTheirOwnProcessGroup) {
  // A descriptor of the agent without close-on-exec, a blocked and an ignored signal.
  const int leaked = ::open("/dev/null", O_RDONLY);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto previous = ::signal(SIGUSR2, SIG_IGN);

  run(R"(sh -c "ls /proc/$$/fd; cut -d' ' -f1,5 /proc/$$/stat")");
  engine::execute_action_args({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, context());
  ::signal(SIGUSR2, previous);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);

  std::istringstream out(sink_->joined("stdout"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << sink_->joined("stdout");
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3), ElementsAre("0", "1", "2"))
      << "no descriptor of the agent but the three streams";
  const std::string pid = lines[3].substr(0, lines[3].find(' '));
  EXPECT_EQ(lines[3], pid + " " + pid) << "process group of its own";
  EXPECT_EQ(lines[4], "SigBlk:\t0000000000000000");
  EXPECT_EQ(lines[5], "SigIgn:\t0000000000000000");
}

TEST_F(EngineTest, ProgramsGetTheEnvironmentOfStartedPrograms) {
  zavro_agent::actions::execute_environment::set("ZAVRO_ENGINE_VAR", "from the agent");
  engine::execute_action_args({"sh", "-c", "echo \"$ZAVRO_ENGINE_VAR\""}, context());
  EXPECT_EQ(sink_->joined("stdout"), "from the agent\n");
}

TEST_F(EngineTest, ExecutableSearchPlacesAndNotes) {
  std::ofstream(work_ / "here.sh") << "#!/bin/sh\necho \"$0 $1\"\n";
  std::filesystem::permissions(work_ / "here.sh", std::filesystem::perms::owner_all);
  std::ofstream(root_.path() / "rooted.sh") << "#!/bin/sh\necho rooted\n";
  std::filesystem::permissions(root_.path() / "rooted.sh", std::filesystem::perms::owner_all);

  // The marker stands for the work directory.
  run("%briskorn_work%\\here.sh now");
  EXPECT_EQ(sink_->joined("stdout"), (work_ / "here.sh").string() + " now\n");
  EXPECT_THAT(sink_->records()[0]["executeInfo"]["messages"],
              ElementsAre("found executable in current working directory " + work_.string()));

  for (const auto& [line, note] : std::vector<std::pair<std::string, std::string>>{
           {"rooted.sh", "found executable in agent root directory " + root_.path().string()}, {"/bin/true", ""}}) {
    auto sink = StatusSink::make();
    const auto r =
        engine::execute_action_cmdline(line, {StatusSink::post_to(sink), {{"jobId", 1}}, work_, root_.path(), 0});
    EXPECT_EQ(r.return_code, 0) << line;
    const json info = sink->records()[0]["executeInfo"];
    if (note.empty()) {
      EXPECT_EQ(info["execute_absolut_path"], true);
      EXPECT_THAT(info["messages"],
                  ElementsAre("/bin/true", "executable found on absolute path", "File exists /bin/true"));
    } else {
      EXPECT_THAT(info["messages"], ElementsAre(note));
    }
  }
}

TEST_F(EngineTest, UnknownCommandGoesToTheShellWithTheWholeLine) {
  const std::string path = zavro_agent::actions::execute_environment::get("PATH").value();
  expect_result(run("nosuch_zavro_cmd a b"), true, 127, std::nullopt, std::nullopt);
  const json messages = sink_->records()[0]["executeInfo"]["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "not found on path " + path);
  EXPECT_EQ(messages.back(), "try to execute via shell (cmd.exe)");

  // The shell runs every part of the line.
  auto sink = StatusSink::make();
  const auto r =
      engine::execute_action_cmdline("nosuch_zavro_cmd 2>/dev/null || echo fallback && echo $briskorn_test_unset_var.",
                                     {StatusSink::post_to(sink), {{"jobId", 1}}, work_, root_.path(), 0});
  expect_result(r, true, 0, std::nullopt, std::nullopt);
  EXPECT_EQ(sink->joined("stdout"), "fallback\n.\n");
}

TEST_F(EngineTest, StartFailuresGiveMinusTwoAndNoRecord) {
  // A directory named like the executable counts as found, and cannot be started.
  std::filesystem::create_directory(work_ / "mytool");
  expect_result(run("mytool arg"), false, -2,
                "Exception in popen: Permission denied: '" + (work_ / "mytool").string() + "'", "ACTION_EXECUTE_ERROR");
  // A user name is not served on this system.
  expect_result(engine::execute_action_cmdline("true", context(), std::nullopt, "bob"), false, -2,
                "not implemented on posix", "ACTION_NOT_IMPLEMENTED");
  // An empty command line.
  expect_result(run("   "), false, -2, "Exception in popen: no command given", "ACTION_EXECUTE_ERROR");
  EXPECT_TRUE(sink_->records().empty());
}

TEST_F(EngineTest, ArgumentListThroughTheShellKeepsItsArguments) {
  // Not found: the shell gets the list quoted, so nothing in it is shell syntax.
  const auto r = engine::execute_action_args({"nosuch_zavro_cmd", "a; echo injected", "$(echo injected)"}, context());
  EXPECT_EQ(r.return_code, 127);
  EXPECT_EQ(sink_->joined("stdout"), "");
  // An explicit environment is the program's whole environment.
  auto sink = StatusSink::make();
  const auto e =
      engine::execute_action_args({"env"}, {StatusSink::post_to(sink), {{"jobId", 1}}, work_, root_.path(), 0},
                                  std::nullopt, std::nullopt, std::vector<std::string>{"ONLY=1"});
  EXPECT_EQ(e.return_code, 0);
  EXPECT_EQ(sink->joined("stdout"), "ONLY=1\n");
}

TEST_F(EngineTest, ServerKillPathJoinsTheOutputSenderBeforeReturning) {
  // Each post takes a while, so a sender left running would still be posting when the run returns.
  std::atomic<int> in_flight{0};
  std::atomic<int> posts{0};
  auto sink = sink_;
  const engine::RunContext run_context{[&, sink](const json& record) {
                                         ++in_flight;
                                         ++posts;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                         auto result = sink->answer(record);
                                         --in_flight;
                                         return result;
                                       },
                                       {{"jobId", 7}},
                                       work_,
                                       root_.path(),
                                       0};
  sink_->set_responder([](const json&, size_t index) -> json { return {{"kill", index == 1}}; });
  const auto result = engine::execute_action_cmdline("sleep 30", run_context);
  EXPECT_EQ(result.return_code, -SIGKILL);
  EXPECT_EQ(in_flight, 0) << "a post was still under way when the run returned";
  const int count = posts;
  EXPECT_EQ(count, 3) << "the first record, the one answered with the kill, and the sender's last";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(posts, count) << "nothing is posted after the run returned";
}

TEST_F(EngineTest, OutputWithoutLineEndsIsPostedByBytesAndCappedPerRun) {
  // Under this clock no 5-second interval ever runs out: posts before the end come from the byte threshold.
  zavro_test::BlockingClock blocking;
  ScopedClock scoped(blocking);
  namespace output = zavro_agent::actions::execute_output;
  std::ofstream(work_ / "flood.sh") << "head -c " << output::MAX_OUTPUT_BYTES + 3 * output::FLUSH_BYTES
                                    << " /dev/zero | tr '\\0' x\n";
  expect_result(run("/bin/sh flood.sh"), true, 0, std::nullopt, std::nullopt);

  const auto records = sink_->records();
  size_t with_output = 0, largest = 0;
  for (const json& r : records) {
    if (!r["stdout"].is_string()) continue;
    ++with_output;
    largest = std::max(largest, r["stdout"].get_ref<const std::string&>().size());
  }
  EXPECT_GE(with_output, 4u) << "posted as the buffer passed the threshold, not in one piece at the end";
  EXPECT_LT(largest, output::MAX_OUTPUT_BYTES / 2);
  EXPECT_EQ(sink_->joined("stdout"), std::string(output::MAX_OUTPUT_BYTES, 'x') + output::BYTE_LIMIT_NOTICE);
}

TEST_F(EngineTest, ReadersRunWhileTheFirstPostIsUnderWay) {
  // The program writes more than a pipe holds, then leaves a mark; the answer
  // to the first record waits for that mark.
  std::ofstream(work_ / "big.sh") << "head -c 1000000 /dev/zero; touch written\n";
  std::atomic<bool> marked{false};
  sink_->set_responder([&](const json&, size_t index) -> json {
    if (index == 0)
      marked = zavro_test::eventually([&] { return std::filesystem::exists(work_ / "written"); },
                                      std::chrono::milliseconds(5000));
    return {{"kill", false}};
  });
  expect_result(run("/bin/sh big.sh"), true, 0, std::nullopt, std::nullopt);
  EXPECT_TRUE(marked) << "the program was blocked on its full pipe during the first post";
  EXPECT_EQ(sink_->joined("stdout").size(), 1000000u);
  EXPECT_TRUE(sink_->records()[0]["stdout"].is_null()) << "the first record still carries no output";
}

TEST_F(EngineTest, AnArgumentListNoProgramCanTakeIsRefusedCheaply) {
  // 5 million words in 10 MB: more than any program can be started with.
  std::string line = "echo";
  line.reserve(10'000'010);
  for (int i = 0; i < 5'000'000; ++i) line += " a";
  const auto refuse = [&] {
    const auto r = run(line);
    return !r.ok && r.return_code == -2 && r.msg && r.msg->starts_with("Exception in popen: Argument list too long") &&
           r.error_code == "ACTION_EXECUTE_ERROR";
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(refuse());  // the sanitizers' own bookkeeping makes the memory figure meaningless
#else
  // Measured in a child process: the growth of its peak memory over the run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const bool refused = refuse();
    ::getrusage(RUSAGE_SELF, &after);
    const long grown_mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
    ::_exit(refused ? static_cast<int>(std::min(grown_mib, 200L)) : 255);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 255) << "not refused";
  EXPECT_LE(WEXITSTATUS(status), 50) << "MiB grown for a 10 MB command line";
#endif
  EXPECT_TRUE(sink_->records().empty());
  // A list that fits is still run, and a line too long for the shell alone is not refused while its words fit.
  expect_result(run("echo" + std::string(100, ' ') + "a"), true, 0, std::nullopt, std::nullopt);
}

}  // namespace
