#include "zavro_agent/actions/script_helper/agent_script_helper.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>
#include <optional>

#include "support/captured_log.h"
#include "support/named_process.h"
#include "support/recording_reporter.h"
#include "support/test_support.h"
#include "zavro_agent/actions/wait_reporting.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/process_list.h"
#include "zavro_agent/utils/time_utils.h"

namespace {

namespace fs = std::filesystem;
namespace helper = zavro_agent::actions::agent_script_helper;
using json = nlohmann::ordered_json;
using zavro_agent::actions::SuccessMessageError;
using zavro_agent::utils::Seconds;
using zavro_agent::utils::zavro_api_service::ZavroApiService;

const std::string MD5_ABC = "900150983cd24fb0d6963f7d28e17f72";
const std::string SHA1_ABC = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string SHA256_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string SHA512_ABC =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
    "9ac94fa54ca49f";

// A recording clock that runs a step of the test after each pause (the
// pause's number counts from 1), so a file or process can change "while"
// the handler waits.
class ScriptedClock : public zavro_test::RecordingClock {
 public:
  std::function<void(size_t)> on_sleep;
  void sleep_for(Seconds d) override {
    RecordingClock::sleep_for(d);
    if (on_sleep) on_sleep(sleeps().size());
  }
  double slept() {
    auto s = sleeps();
    return std::accumulate(s.begin(), s.end(), 0.0);
  }
};

using zavro_test::RecordingReporter;

class ScriptHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    in_work_.emplace(work());  // the action child's current directory
  }
  void TearDown() override {
    in_work_.reset();
  }

  fs::path work() const { return root_.path() / "work" / "812"; }
  static json action(const json& keys) {
    json a = {{"jobId", 11}, {"jobTaskHardwareId", 812}, {"actor", "service"}};
    for (const auto& [k, v] : keys.items()) a[k] = v;
    return a;
  }
  void write(const std::string& name, const std::string& content) {
    fs::create_directories((work() / name).parent_path());
    std::ofstream(work() / name, std::ios::binary) << content;
  }
  // The reporter ran exactly once around the wait, with the action as job data.
  void expect_reported(const json& a) {
    EXPECT_EQ(reporter_.starts, 1);
    EXPECT_EQ(reporter_.stops, 1);
    EXPECT_EQ(reporter_.job_data, a);
  }
  // msg: the expected text, or std::nullopt for no message (null on the wire).
  static void expect_result(const SuccessMessageError& r, bool ok, const zavro_agent::actions::Message& msg,
                            const json& error) {
    EXPECT_EQ(r.ok, ok);
    EXPECT_EQ(r.msg, msg);
    EXPECT_EQ(r.error_code, error);
  }

  zavro_test::TempDir root_;
  ZavroApiService api_{root_.path(), json{{"serverHost", "http://127.0.0.1:1"}}};
  RecordingReporter reporter_;
  ScriptedClock clock_;
  zavro_test::ScopedClock scoped_clock_{clock_};
  zavro_test::TempDir programs_;  // links under which test processes run
  std::optional<zavro_test::ScopedCurrentDirectory> in_work_;
};

// ---- wait_for_file_to_exists ----

TEST_F(ScriptHelperTest, WaitForFileKeepsWaitingUntilItReachesTheMinimumSize) {
  clock_.on_sleep = [&](size_t n) {
    if (n == 2) write("grow.bin", std::string(50, 'x'));
    if (n == 4) write("grow.bin", std::string(100, 'x'));
  };
  json a = action({{"files", {"grow.bin"}}, {"minSize", 100}, {"timeout", 30}});
  zavro_test::CapturedLog log;
  expect_result(helper::wait_for_file_to_exists(api_, a, root_.path()), true, std::nullopt, nullptr);
  EXPECT_EQ(clock_.sleeps().size(), 5u);  // found in the pass after the 4th pause, then one more pause
  EXPECT_NE(log.text().find("File grow.bin exists but size is less than the required size 100 bytes, waiting..."),
            std::string::npos);
  EXPECT_NE(log.text().find("grow.bin exists"), std::string::npos);
  expect_reported(a);
}

TEST_F(ScriptHelperTest, WaitForFilesSharesOneLimitAcrossAllFiles) {
  clock_.on_sleep = [&](size_t n) {
    if (n == 6) write("first", "1");
  };
  json a = action({{"files", {"first", "second"}}, {"timeout", 10}});
  expect_result(helper::wait_for_file_to_exists(api_, a, root_.path()), false,
                "Timeout waiting for second to exists, return False", "ACTION_EXECUTE_TIMEOUT");
  EXPECT_EQ(clock_.slept(), 11);  // the limit counts from the start, not from the first file
  expect_reported(a);
}

TEST_F(ScriptHelperTest, WaitForFileLimitsAndIntervals) {
  struct Case {
    json keys;
    double slept;  // total pause until the time-out
    double each;   // one pause
  };
  const std::vector<Case> cases = {
      {{{"timeout", 3}}, 4, 1},
      {{{"timeout", 2.5}, {"interval", 0.5}}, 3, 0.5},
      {{{"maxRuntime", 5}}, 6, 1},                       // no timeout: the action's time limit
      {{{"timeout", 0}, {"maxRuntime", 2}}, 3, 1},       // 0 takes the default
      {{{"timeout", nullptr}, {"interval", 0}}, 61, 1},  // neither: 60 s
  };
  for (const auto& c : cases) {
    ScriptedClock clock;
    zavro_test::ScopedClock scoped(clock);
    json a = action(c.keys);
    a["files"] = {"never"};
    auto r = helper::wait_for_file_to_exists(api_, a, root_.path());
    EXPECT_EQ(r.error_code, "ACTION_EXECUTE_TIMEOUT") << c.keys;
    EXPECT_DOUBLE_EQ(clock.slept(), c.slept) << c.keys;
    EXPECT_DOUBLE_EQ(clock.sleeps().front(), c.each) << c.keys;
  }
}

TEST_F(ScriptHelperTest, FileThatTurnsUpAfterTheLimitIsStillATimeOut) {
  clock_.on_sleep = [&](size_t n) {
    if (n == 4) write("late", "x");
  };
  json a = action({{"files", {"late"}}, {"timeout", 3}});
  expect_result(helper::wait_for_file_to_exists(api_, a, root_.path()), false,
                "Timeout waiting for late to exists, return False", "ACTION_EXECUTE_TIMEOUT");
}

TEST_F(ScriptHelperTest, RelativePathsPointIntoTheCurrentWorkDirectoryAbsoluteOnesStand) {
  write("here.txt", "x");
  zavro_test::TempDir elsewhere;
  auto absolute = elsewhere.write("abs.txt", "x");
  json a = action({{"files", {"here.txt", absolute.string()}}});
  expect_result(helper::wait_for_file_to_exists(api_, a, root_.path()), true, std::nullopt, nullptr);
  EXPECT_EQ(clock_.sleeps().size(), 2u);  // one pause after each found file
  // An entry of a multiple_actions job carries no ids of its own: it works in
  // the job's directory all the same, never in work/monitoring.
  json entry = {{"actor", "service"}, {"files", {"here.txt"}}, {"timeout", 1}};
  EXPECT_TRUE(helper::wait_for_file_to_exists(api_, entry, root_.path()).ok);
  json text_file = {{"actor", "service"}, {"filename", "entry.txt"}, {"script_content", "e"}};
  EXPECT_TRUE(helper::download_text_file_from_zavro(api_, text_file, "").ok);
  EXPECT_EQ(zavro_test::read_text(work() / "entry.txt"), "e");
  json info = {{"actor", "service"}, {"files", {"entry.txt"}}};
  auto r = helper::get_file_info(api_, info, root_.path());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data["file_info"][0]["fullPath"], (work() / "entry.txt").string());
  EXPECT_FALSE(fs::exists(root_.path() / "work" / "monitoring"));
}

TEST_F(ScriptHelperTest, BadInputGivesAClearErrorWithoutStartingTheReporter) {
  struct Case {
    json keys;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {json::object(), "sourceFile is required"},
      {{{"files", json::array()}}, "sourceFile is required"},
      {{{"files", "one.txt"}}, "files must be a list of texts"},
      {{{"files", {"a", 3}}}, "files must be a list of texts"},
      {{{"files", {"a"}}, {"interval", -1}}, "interval must be a number of seconds"},
      {{{"files", {"a"}}, {"timeout", "10"}}, "timeout must be a number of seconds"},
  };
  for (const auto& c : cases) {
    json a = action(c.keys);
    auto r = helper::wait_for_file_to_exists(api_, a, root_.path());
    EXPECT_FALSE(r.ok) << c.keys;
    EXPECT_TRUE(r.msg.value_or("").starts_with(c.message_start)) << r.msg.value_or("(no message)");
    EXPECT_EQ(r.error_code, "ACTION_UNKNOWN_EXCEPTION");
  }
  EXPECT_EQ(reporter_.starts, 0);
}

// ---- wait_as_long_as_file_exists ----

TEST_F(ScriptHelperTest, WaitWhileFileExistsEndsWhenItIsDeleted) {
  write("lock", "x");
  clock_.on_sleep = [&](size_t n) {
    if (n == 3) fs::remove(work() / "lock");
  };
  json a = action({{"files", {"lock", "never_there"}}, {"timeout", 30}});
  zavro_test::CapturedLog log;
  expect_result(helper::wait_as_long_as_file_exists(api_, a, root_.path()), true, std::nullopt, nullptr);
  EXPECT_EQ(clock_.sleeps().size(), 3u);
  EXPECT_NE(log.text().find("lock has been deleted"), std::string::npos);
  expect_reported(a);
}

TEST_F(ScriptHelperTest, WaitWhileFileExistsTreatsAnOldFileAsDeleted) {
  write("old", "x");
  const auto mtime = std::chrono::system_clock::now() - std::chrono::seconds(301);
  fs::last_write_time(work() / "old", std::chrono::file_clock::from_sys(mtime));
  json a = action({{"files", {"old"}}, {"maxFileAgeSec", 300}});
  zavro_test::CapturedLog log;
  expect_result(helper::wait_as_long_as_file_exists(api_, a, root_.path()), true, std::nullopt, nullptr);
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_NE(log.text().find("File old is older than 300 seconds (age: 301."), std::string::npos);

  json no_age_limit = action({{"files", {"old"}}, {"maxFileAgeSec", 0}, {"timeout", 2}});
  expect_result(helper::wait_as_long_as_file_exists(api_, no_age_limit, root_.path()), false,
                "Timeout waiting for old to be deleted, return False", "ACTION_EXECUTE_TIMEOUT");
}

// ---- processes ----

// Waits (really, at most 30 s) until at most `count` live processes carry
// the name; zombies count as ended.
bool until_at_most(size_t count, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    size_t live = 0;
    for (const auto& p : zavro_agent::utils::process_list::list_processes()) live += p.name == name ? 1 : 0;
    if (live <= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(ScriptHelperTest, WaitForProcessToStart) {
  const std::string name = zavro_test::unique_process_name("zws");
  std::unique_ptr<zavro_test::NamedProcess> process;
  clock_.on_sleep = [&](size_t n) {
    if (n == 2) process = std::make_unique<zavro_test::NamedProcess>(programs_.path(), name);
  };
  json a = action({{"processName", name}, {"timeout", 10}});
  zavro_test::CapturedLog log;
  expect_result(helper::wait_for_process_to_start(api_, a, root_.path()), true, std::nullopt, nullptr);
  EXPECT_EQ(clock_.sleeps().size(), 2u);
  EXPECT_NE(log.text().find("wait_for_process_to_start " + name + " success"), std::string::npos);
  expect_reported(a);

  json never = action({{"processName", name + "x"}, {"timeout", 2}});
  expect_result(helper::wait_for_process_to_start(api_, never, root_.path()), false,
                "Timeout waiting for " + name + "x to start, return False", "ACTION_EXECUTE_TIMEOUT");
}

TEST_F(ScriptHelperTest, WaitForProcessToFinish) {
  const std::string name = zavro_test::unique_process_name("zwf");
  json not_running = action({{"processName", name}});
  expect_result(helper::wait_for_process_to_finish(api_, not_running, root_.path()), true, std::nullopt, nullptr);
  EXPECT_TRUE(clock_.sleeps().empty());

  zavro_test::NamedProcess process(programs_.path(), name);
  clock_.on_sleep = [&](size_t n) {
    if (n == 2) process.stop();
  };
  json running = action({{"processName", name}, {"timeout", 10}});
  expect_result(helper::wait_for_process_to_finish(api_, running, root_.path()), true, std::nullopt, nullptr);
  EXPECT_EQ(clock_.sleeps().size(), 2u);
}

TEST_F(ScriptHelperTest, WaitForProcessToFinishTimesOutWhileItRuns) {
  const std::string name = zavro_test::unique_process_name("zwt");
  zavro_test::NamedProcess process(programs_.path(), name);
  json a = action({{"processName", name}, {"timeout", 2}});
  expect_result(helper::wait_for_process_to_finish(api_, a, root_.path()), false,
                "Timeout waiting for " + name + " to finish, return False", "ACTION_EXECUTE_TIMEOUT");
  expect_reported(a);
}

TEST_F(ScriptHelperTest, WaitToStartFirstGoesOnAfterItsOwnLimit) {
  const std::string name = zavro_test::unique_process_name("zwn");
  json a = action({{"processName", name}, {"waitToStartFirst", true}, {"waitToStartFirstTimeout", 3}});
  zavro_test::CapturedLog log;
  expect_result(helper::wait_for_process_to_finish(api_, a, root_.path()), true, std::nullopt, nullptr);
  EXPECT_EQ(clock_.slept(), 4);
  EXPECT_NE(log.text().find("warning Timeout waiting for " + name + " to start"), std::string::npos);
}

TEST_F(ScriptHelperTest, StopProcessKillsEveryProcessOfTheNameOnePerSecond) {
  const std::string name = zavro_test::unique_process_name("zsp");
  std::vector<std::unique_ptr<zavro_test::NamedProcess>> processes;
  for (int i = 0; i < 3; ++i) processes.push_back(std::make_unique<zavro_test::NamedProcess>(programs_.path(), name));
  zavro_test::NamedProcess bystander(programs_.path(), name + "b");
  // A killed process ends only once the kernel runs it again, which on a
  // loaded computer can come after the next look at the process list. The
  // handler's real pause of one second covers that; the test clock's pause
  // takes no time, so each pause here waits until the process killed in its
  // pass has ended.
  clock_.on_sleep = [&](size_t n) {
    EXPECT_TRUE(until_at_most(3 - std::min<size_t>(n, 3), name)) << "a killed process did not end";
  };
  json a = action({{"processName", name}});
  expect_result(helper::stop_process(api_, a, root_.path()), true, std::nullopt, nullptr);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{1, 1, 1}));
  for (auto& p : processes) EXPECT_EQ(p->reap(), SIGKILL);
  EXPECT_EQ(::kill(bystander.pid(), 0), 0);
  expect_reported(a);

  ScriptedClock again;
  zavro_test::ScopedClock scoped(again);
  expect_result(helper::stop_process(api_, a, root_.path()), true, std::nullopt, nullptr);
  EXPECT_TRUE(again.sleeps().empty());
}

TEST_F(ScriptHelperTest, StopProcessGivesUpAtItsLimit) {
  const std::string name = zavro_test::unique_process_name("zsr");
  std::vector<std::unique_ptr<zavro_test::NamedProcess>> processes;
  processes.push_back(std::make_unique<zavro_test::NamedProcess>(programs_.path(), name));
  // Something restarts the program after every kill.
  clock_.on_sleep = [&](size_t) {
    processes.push_back(std::make_unique<zavro_test::NamedProcess>(programs_.path(), name));
  };
  json a = action({{"processName", name}, {"timeout", 2}, {"maxRuntime", 100}});
  expect_result(helper::stop_process(api_, a, root_.path()), false, "Timeout waiting for " + name + " to exists",
                "ACTION_EXECUTE_TIMEOUT");
  EXPECT_EQ(clock_.slept(), 3);
}

TEST_F(ScriptHelperTest, ProcessCommandsNeedAName) {
  for (auto handler : {helper::wait_for_process_to_start, helper::wait_for_process_to_finish, helper::stop_process}) {
    json a = action({{"processName", ""}});
    expect_result(handler(api_, a, root_.path()), false, "processName is required", "ACTION_UNKNOWN_EXCEPTION");
  }
}

// ---- get_file_info ----

class FileInfoTest : public ScriptHelperTest {
 protected:
  json file_info(const json& keys) {
    json a = action(keys);
    auto r = helper::get_file_info(api_, a, root_.path());
    EXPECT_TRUE(r.ok) << r.msg.value_or("(no message)");
    EXPECT_EQ(r.msg, std::nullopt);  // null on the wire
    return r.data.value("file_info", json::array());
  }
};

TEST_F(FileInfoTest, EntryOfAFileWithItsChecksumsTimesAndOwner) {
  write("sub/abc.txt", "abc");
  timespec times[2] = {{1700000000, 0}, {1700000100, 250000000}};  // access, modification
  ASSERT_EQ(::utimensat(AT_FDCWD, (work() / "sub/abc.txt").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat((work() / "sub/abc.txt").c_str(), &st), 0);
  using zavro_agent::utils::time_utils::local_iso;
  auto tp = [](time_t s, long ns) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(s) + std::chrono::nanoseconds(ns)));
  };

  auto entries = file_info({{"files", {"sub/*.txt"}}});
  ASSERT_EQ(entries.size(), 1u);
  json expected = {{"found", true},
                   {"is_file", true},
                   {"is_dir", false},
                   {"pattern", "sub/*.txt"},
                   {"filename", "abc.txt"},
                   {"fullPath", (work() / "sub/abc.txt").string()},
                   {"path", "sub"},
                   {"size", 3},
                   {"lastModified", local_iso(tp(1700000100, 250000000))},
                   {"lastAccessed", local_iso(tp(1700000000, 0))},
                   {"created", local_iso(tp(st.st_ctim.tv_sec, st.st_ctim.tv_nsec))},
                   {"md5", MD5_ABC},
                   {"sha1", SHA1_ABC},
                   {"sha256", SHA256_ABC},
                   {"owner", ::getuid()},
                   {"group", ::getgid()}};
  EXPECT_EQ(entries[0], expected);  // ordered: the keys and their order
  EXPECT_TRUE(entries[0]["lastModified"].get<std::string>().ends_with(".250000"));
}

TEST_F(FileInfoTest, ChosenChecksumsUnknownNamesGetNoKey) {
  write("abc.txt", "abc");
  auto entries = file_info({{"files", {"abc.txt"}}, {"checksums", {"sha512", "crc32"}}});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["sha512"], SHA512_ABC);
  EXPECT_FALSE(entries[0].contains("crc32"));
  EXPECT_FALSE(entries[0].contains("md5"));
}

TEST_F(FileInfoTest, DirectoryAndMissingPatternAndAbsolutePattern) {
  write("dir/inner.txt", "x");
  zavro_test::TempDir elsewhere;
  auto outside = elsewhere.write("out.log", "abc");
  auto entries = file_info({{"files", {"dir", "*.none", (elsewhere.path() / "*.log").string()}}});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["is_dir"], true);
  EXPECT_EQ(entries[0]["is_file"], false);
  EXPECT_FALSE(entries[0].contains("md5"));
  EXPECT_EQ(entries[0]["path"], "");
  EXPECT_EQ(entries[1], (json{{"found", false}, {"pattern", "*.none"}}));
  EXPECT_EQ(entries[2]["fullPath"], outside.string());
  EXPECT_EQ(entries[2]["path"], elsewhere.path().string());
  EXPECT_EQ(entries[2]["md5"], MD5_ABC);
}

TEST_F(FileInfoTest, PatternsAreCappedAtTheirMaximum) {
  for (int i = 0; i < 60; ++i) write("many/f" + std::to_string(i) + ".txt", "x");
  {
    zavro_test::CapturedLog log;
    auto entries = file_info({{"files", {"many/*.txt"}}, {"checksums", {"md5"}}});
    EXPECT_EQ(entries.size(), 50u);
    EXPECT_NE(
        log.text().find("warning Too many files found for pattern many/*.txt, only the first 50 will be processed"),
        std::string::npos);
  }
  EXPECT_EQ(file_info({{"files", {"many/*.txt"}}, {"maxFilesPerPattern", 60}}).size(), 60u);
  zavro_test::CapturedLog log;
  EXPECT_EQ(file_info({{"files", {"many/*.txt"}}, {"maxFilesPerPattern", 0}}),
            (json{{{"found", false}, {"pattern", "many/*.txt"}}}));
  EXPECT_NE(log.text().find("only the first 0 will be processed"), std::string::npos);
}

TEST_F(FileInfoTest, BrokenLinkUnderRecursivePatternIsReportedNotFatal) {
  write("tree/a/good.txt", "abc");
  fs::create_symlink(work() / "tree/nowhere", work() / "tree/a/broken.txt");
  zavro_test::CapturedLog log;
  auto entries = file_info({{"files", {"tree/**/*.txt"}}});
  ASSERT_EQ(entries.size(), 2u);
  const json& broken = entries[0]["filename"] == "broken.txt" ? entries[0] : entries[1];
  const json& good = entries[0]["filename"] == "good.txt" ? entries[0] : entries[1];
  EXPECT_EQ(good["md5"], MD5_ABC);
  EXPECT_EQ(broken["found"], true);
  EXPECT_EQ(broken["is_file"], false);
  EXPECT_EQ(broken["path"], "tree/a");
  EXPECT_FALSE(broken.contains("size"));
  EXPECT_NE(broken.value("error", ""), "");
  EXPECT_NE(log.text().find("warning Unable to read the status of"), std::string::npos);
}

TEST_F(FileInfoTest, BadInput) {
  for (const json& keys : {json{{"files", nullptr}}, json{{"files", {"*"}}, {"maxFilesPerPattern", -1}},
                           json{{"files", {"*"}}, {"checksums", "md5"}}}) {
    json a = action(keys);
    auto r = helper::get_file_info(api_, a, root_.path());
    EXPECT_FALSE(r.ok) << keys;
    EXPECT_FALSE(r.msg.value_or("").empty());
  }
  json a = action({{"files", json::array()}});
  EXPECT_EQ(helper::get_file_info(api_, a, root_.path()).msg, "file is required");
}

// ---- download_text_file_from_zavro ----

TEST_F(ScriptHelperTest, TextFileIsWrittenIntoTheWorkDirectory) {
  json a = action({{"filename", "script.sh"}, {"script_content", "echo hi\r\nline two\n"}});
  zavro_test::CapturedLog log;
  expect_result(helper::download_text_file_from_zavro(api_, a, "https://server"), true, std::nullopt, nullptr);
  EXPECT_EQ(zavro_test::read_text(work() / "script.sh"), "echo hi\r\nline two\n");
  EXPECT_EQ(fs::status(work() / "script.sh").permissions(), fs::perms(0644));
  EXPECT_NE(log.text().find("File script.sh downloaded from Zavro"), std::string::npos);
}

TEST_F(ScriptHelperTest, TextFileReplacesTheNamedEntryOnly) {
  write("run.sh", "old content that is longer");
  fs::permissions(work() / "run.sh", fs::perms(0750));
  fs::create_hard_link(work() / "run.sh", work() / "other_name.sh");
  zavro_test::TempDir elsewhere;
  auto target = elsewhere.write("target.txt", "keep");
  fs::create_symlink(target, work() / "link.txt");

  json replace = action({{"filename", "run.sh"}, {"script_content", "new"}});
  EXPECT_TRUE(helper::download_text_file_from_zavro(api_, replace, "").ok);
  EXPECT_EQ(zavro_test::read_text(work() / "run.sh"), "new");
  EXPECT_EQ(fs::status(work() / "run.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(zavro_test::read_text(work() / "other_name.sh"), "old content that is longer");

  json through_link = action({{"filename", "link.txt"}, {"script_content", "text"}});
  EXPECT_TRUE(helper::download_text_file_from_zavro(api_, through_link, "").ok);
  EXPECT_FALSE(fs::is_symlink(work() / "link.txt"));
  EXPECT_EQ(zavro_test::read_text(work() / "link.txt"), "text");
  EXPECT_EQ(zavro_test::read_text(target), "keep");

  auto absolute = elsewhere.path() / "named.txt";
  json named = action({{"filename", absolute.string()}, {"script_content", ""}});
  EXPECT_TRUE(helper::download_text_file_from_zavro(api_, named, "").ok);
  EXPECT_TRUE(fs::exists(absolute));
  EXPECT_EQ(fs::file_size(absolute), 0u);
}

TEST_F(ScriptHelperTest, TextFileOnWindowsGetsCrLf) {
  zavro_agent::utils::platform::set_system_name_for_tests("Windows");
  json a = action({{"filename", "w.txt"}, {"script_content", "a\nb\r\nc\n"}});
  auto r = helper::download_text_file_from_zavro(api_, a, "");
  zavro_agent::utils::platform::set_system_name_for_tests("");
  EXPECT_TRUE(r.ok);
  // A CR LF the server sent stays one line end.
  EXPECT_EQ(zavro_test::read_text(work() / "w.txt"), "a\r\nb\r\nc\r\n");
}

TEST_F(ScriptHelperTest, TextFileFailures) {
  json no_name = action({{"script_content", "x"}});
  expect_result(helper::download_text_file_from_zavro(api_, no_name, ""), false, "filename is required",
                "ACTION_UNKNOWN_EXCEPTION");
  json no_content = action({{"filename", "x.txt"}});
  expect_result(helper::download_text_file_from_zavro(api_, no_content, ""), false, "script_content is required",
                "ACTION_UNKNOWN_EXCEPTION");
  json no_folder = action({{"filename", "missing/x.txt"}, {"script_content", "x"}});
  auto r = helper::download_text_file_from_zavro(api_, no_folder, "");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_code, "ACTION_UNKNOWN_EXCEPTION");
  EXPECT_NE(r.msg.value_or("").find("missing/x.txt"), std::string::npos) << r.msg.value_or("(no message)");
}

}  // namespace
