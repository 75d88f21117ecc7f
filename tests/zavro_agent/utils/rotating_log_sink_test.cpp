#include "zavro_agent/utils/rotating_log_sink.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "support/test_support.h"
#include "zavro_agent/utils/thread_name.h"
#include "zavro_agent/utils/time_utils.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zavro_agent::utils::current_thread_name;
using zavro_agent::utils::set_current_thread_name;
using zavro_agent::utils::rotating_log_sink::format_line;
using zavro_agent::utils::rotating_log_sink::RotatingLogSink;
using zavro_agent::utils::time_utils::log_timestamp;
using zavro_test::read_text;
using zavro_test::TempDir;

constexpr const char* WRITER_ENV = "ZAVRO_TEST_LOG_WRITER";
constexpr const char* WRITER_TEST = "RotatingLogSinkWriter.DISABLED_WritesNumberedLines";
constexpr size_t PADDING = 40;

spdlog::details::log_msg make_msg(spdlog::level::level_enum level, std::string_view text,
                                  std::chrono::system_clock::time_point time) {
  spdlog::details::log_msg msg("test", level, spdlog::string_view_t(text.data(), text.size()));
  msg.time = time;
  return msg;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

fs::path backup(const fs::path& file, int index) { return file.string() + "." + std::to_string(index); }

// The files of one log, oldest first.
std::vector<fs::path> log_files_oldest_first(const fs::path& file) {
  std::vector<fs::path> files;
  for (int i = 3; i >= 1; --i)
    if (fs::exists(backup(file, i))) files.push_back(backup(file, i));
  if (fs::exists(file)) files.push_back(file);
  return files;
}

std::shared_ptr<spdlog::logger> logger_for(std::shared_ptr<RotatingLogSink> sink) {
  auto logger = std::make_shared<spdlog::logger>("test", std::move(sink));
  logger->set_level(spdlog::level::debug);
  return logger;
}

TEST(RotatingLogSinkFormat, LevelNamesArePaddedToEightCharacters) {
  const auto t = std::chrono::system_clock::now();
  const std::map<spdlog::level::level_enum, std::string> expected = {
      {spdlog::level::trace, "DEBUG   "}, {spdlog::level::debug, "DEBUG   "}, {spdlog::level::info, "INFO    "},
      {spdlog::level::warn, "WARNING "},  {spdlog::level::err, "ERROR   "},   {spdlog::level::critical, "CRITICAL"},
  };
  for (const auto& [level, name] : expected)
    EXPECT_EQ(format_line(make_msg(level, "hello world", t), false), log_timestamp(t) + " " + name + " hello world\n");
}

TEST(RotatingLogSinkFormat, DebugLinesCarryTheNameOfTheLoggingThread) {
  TempDir dir;
  auto logger = logger_for(std::make_shared<RotatingLogSink>(dir / "p-DEBUG.log", true));
  std::thread([&] {
    set_current_thread_name("stdout_reader");
    logger->warn("from the reader\nTraceback line");
  }).join();
  logger->debug("from main");
  const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";
  const auto lines = lines_of(dir / "p-DEBUG.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(ts + " WARNING  stdout_reader from the reader"))) << lines[0];
  EXPECT_EQ(lines[1], "Traceback line");  // further lines of a record follow it unchanged
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(ts + " DEBUG    " + current_thread_name() + " from main")))
      << lines[2];
}

TEST(RotatingLogSink, KeepsThreeBackupsAndDropsTheOldest) {
  TempDir dir;
  const fs::path file = dir / "p-INFO.log";
  auto logger = logger_for(std::make_shared<RotatingLogSink>(file, false, 100));
  for (int i = 0; i < 20; ++i) logger->info("line-{:02}", i);  // 41 bytes a line: two lines a file

  EXPECT_FALSE(fs::exists(backup(file, 4)));
  std::vector<std::string> kept;
  for (const auto& f : log_files_oldest_first(file)) {
    EXPECT_LT(fs::file_size(f), 100u) << f;
    for (const auto& line : lines_of(f)) kept.push_back(line.substr(line.size() - 7));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"line-12", "line-13", "line-14", "line-15", "line-16", "line-17", "line-18",
                                            "line-19"}));
}

TEST(RotatingLogSink, WriterFollowsARotationDoneByAnotherWriter) {
  TempDir dir;
  const fs::path file = dir / "p-INFO.log";
  auto a = logger_for(std::make_shared<RotatingLogSink>(file, false, 100));
  auto b = logger_for(std::make_shared<RotatingLogSink>(file, false, 100));
  a->info("a-0");
  a->info("a-1");
  b->info("b-0");  // b rotates the file that a still has open
  a->info("a-2");  // must go to the new file, not into the backup
  auto tail = [](const fs::path& f) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(f)) out.push_back(line.substr(line.size() - 3));
    return out;
  };
  EXPECT_EQ(tail(backup(file, 1)), (std::vector<std::string>{"a-0", "a-1"}));
  EXPECT_EQ(tail(file), (std::vector<std::string>{"b-0", "a-2"}));
  EXPECT_FALSE(fs::exists(backup(file, 2)));
}

TEST(RotatingLogSink, RecordLongerThanTheLimitDoesNotRotateAnEmptyFile) {
  TempDir dir;
  const fs::path file = dir / "p-INFO.log";
  auto logger = logger_for(std::make_shared<RotatingLogSink>(file, false, 50));
  logger->info(std::string(200, 'x'));
  EXPECT_FALSE(fs::exists(backup(file, 1)));
  logger->info("next");
  EXPECT_GT(fs::file_size(backup(file, 1)), 200u);
  EXPECT_FALSE(fs::exists(backup(file, 2)));
  EXPECT_EQ(lines_of(file).size(), 1u);
}

TEST(RotatingLogSink, FilesAreNotWorldReadableAndLinksAreNotFollowed) {
  TempDir dir;
  RotatingLogSink sink(dir / "p-INFO.log", false);
  for (const auto& f : {dir / "p-INFO.log", dir / "p-INFO.log.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << f;
  }
  const fs::path target = dir.write("elsewhere.txt", "keep");
  fs::create_symlink(target, dir / "q-INFO.log");
  EXPECT_THROW(RotatingLogSink(dir / "q-INFO.log", false), std::system_error);
  EXPECT_EQ(read_text(target), "keep");
}

// Body of the writer processes below; does nothing unless started by them.
TEST(RotatingLogSinkWriter, DISABLED_WritesNumberedLines) {
  const char* plan = std::getenv(WRITER_ENV);
  if (!plan) GTEST_SKIP() << "only run as a writer process";
  std::istringstream in(plan);
  std::string file;
  int writer = 0, count = 0;
  std::uintmax_t max_bytes = 0;
  std::getline(in, file, '|');
  in >> writer;
  in.ignore();
  in >> count;
  in.ignore();
  in >> max_bytes;
  auto logger = logger_for(std::make_shared<RotatingLogSink>(file, true, max_bytes));
  for (int i = 0; i < count; ++i) logger->info("writer-{} line-{:05} {}", writer, i, std::string(PADDING, 'x'));
}

pid_t spawn_writer(const fs::path& file, int writer, int count, std::uintmax_t max_bytes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(WRITER_ENV) + "=" + file.string() + "|" + std::to_string(writer) + "|" +
                std::to_string(count) + "|" + std::to_string(max_bytes));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string also = "--gtest_also_run_disabled_tests";
  std::string filter = std::string("--gtest_filter=") + WRITER_TEST;
  char* argv[] = {exe.data(), also.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

struct WriterRun {
  int writers;
  int lines_each;
  std::uintmax_t max_bytes;
};

// Starts the writer processes at once against one file, waits for them and
// checks the files that remain: only whole lines, each writer's lines in one
// unbroken run that ends with its last line (what rotated off the end is the
// oldest part), no line twice, at most three backups, and every backup
// rotated only when the next line would not fit. Returns the number of lines
// that remain per writer.
std::map<int, int> run_writers(const fs::path& file, const WriterRun& run) {
  std::vector<pid_t> pids;
  for (int w = 0; w < run.writers; ++w) pids.push_back(spawn_writer(file, w, run.lines_each, run.max_bytes));
  for (pid_t pid : pids) {
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  EXPECT_FALSE(fs::exists(backup(file, 4)));
  const std::regex line_re(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO     MainThread writer-(\d+) line-(\d{5}) x{)" +
      std::to_string(PADDING) + "}");
  std::map<int, int> next_line;  // writer -> number expected next
  std::map<int, int> kept;
  size_t line_size = 0;
  const auto files = log_files_oldest_first(file);
  for (const auto& f : files) {
    for (const auto& line : lines_of(f)) {
      std::smatch m;
      if (!std::regex_match(line, m, line_re)) {
        ADD_FAILURE() << "torn or foreign line in " << f << ": " << line;
        continue;
      }
      line_size = line.size() + 1;
      const int writer = std::stoi(m[1]);
      const int number = std::stoi(m[2]);
      if (next_line.count(writer)) {
        EXPECT_EQ(number, next_line[writer]) << "writer " << writer << " in " << f;
      }
      next_line[writer] = number + 1;
      ++kept[writer];
    }
  }
  for (const auto& f : files) {
    const auto size = fs::file_size(f);
    EXPECT_LT(size, run.max_bytes) << f;
    if (f != file) {
      EXPECT_GE(size + line_size, run.max_bytes) << f << " was rotated too early";
    }
  }
  for (const auto& [writer, next] : next_line) EXPECT_EQ(next, run.lines_each) << "last line of writer " << writer;
  return kept;
}

TEST(RotatingLogSinkProcesses, ConcurrentWritersLoseNoLineWhileEverythingFits) {
  TempDir dir;
  const WriterRun run{4, 2000, 256 * 1024};  // about 840 KB: three rotations, all kept
  const auto kept = run_writers(dir / "subprocess_actions-DEBUG.log", run);
  for (int w = 0; w < run.writers; ++w) EXPECT_EQ(kept.count(w) ? kept.at(w) : 0, run.lines_each) << "writer " << w;
  EXPECT_TRUE(fs::exists(backup(dir / "subprocess_actions-DEBUG.log", 3)));
}

TEST(RotatingLogSinkProcesses, ManyRotationsKeepOnlyWholeRecentLines) {
  TempDir dir;
  const WriterRun run{4, 2000, 8 * 1024};  // some hundred rotations
  const auto kept = run_writers(dir / "subprocess_actions-DEBUG.log", run);
  int total = 0;
  for (const auto& [writer, count] : kept) total += count;
  EXPECT_LT(total, run.writers * run.lines_each);
  EXPECT_GT(total, 3 * (8 * 1024 / 110));  // three full backups at least
}

}  // namespace
