// Helpers shared by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/process_runner.h"

namespace zavro_test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file below the directory (parents created) and returns its path.
  fs::path write(const std::string& name, const std::string& content) const;

 private:
  fs::path path_;
};

std::string read_text(const fs::path& path);
// The bytes of a file below tests/fixtures; a missing or empty file fails the test.
std::string fixture_text(const fs::path& relative_path);
// What a fake tool runner answers for a program that ran and ended with the status.
zavro_agent::utils::process_runner::CapturedRun exited_run(int status, std::string out = "", std::string err = "");

// Enters a directory for one scope, as the action child enters the job's
// work directory, and goes back to the previous one at the end.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const fs::path& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
  }
  ~ScopedCurrentDirectory() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  fs::path previous_;
};

// Makes the agent take the running system for the named one ("Linux",
// "Windows", "Darwin") for one scope.
class ScopedSystemName {
 public:
  explicit ScopedSystemName(const std::string& name);
  ~ScopedSystemName();
  ScopedSystemName(const ScopedSystemName&) = delete;
  ScopedSystemName& operator=(const ScopedSystemName&) = delete;
};

// Sets (or, with nothing, removes) a variable of the environment of started
// programs (execute_environment) for one scope.
class ScopedProgramVariable {
 public:
  ScopedProgramVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedProgramVariable();
  ScopedProgramVariable(const ScopedProgramVariable&) = delete;
  ScopedProgramVariable& operator=(const ScopedProgramVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A clock whose pauses return at once. It records each pause and moves its
// own time forward by it, so code that sleeps and then reads the time sees
// the pause as if it had happened.
class RecordingClock : public zavro_agent::utils::Clock {
 public:
  RecordingClock();
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(zavro_agent::utils::Seconds d) override;
  bool wait_readable(int fd, zavro_agent::utils::Seconds timeout) override;
  std::vector<double> sleeps();  // every pause in seconds, in order
  void advance(zavro_agent::utils::Seconds d);

 private:
  std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_now_;
  std::vector<double> sleeps_;
};

// Installs a clock for one scope.
class ScopedClock {
 public:
  explicit ScopedClock(zavro_agent::utils::Clock& c) { zavro_agent::utils::set_clock(&c); }
  ~ScopedClock() { zavro_agent::utils::set_clock(nullptr); }
};

// Runs the agent program (or another) in a directory and captures its output.
struct ProgramResult {
  int exit_status = -1;  // the exit status, or 128+signal
  std::string output;    // standard output and standard error together
};
ProgramResult run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                          std::chrono::seconds timeout = std::chrono::seconds(60));
std::string service_binary();

// A program running in the background (for example the agent against the
// test management server); its output goes to a file. The destructor ends it.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& output_file);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  int pid() const { return pid_; }
  bool running();
  // Sends SIGTERM (then SIGKILL after the grace time) and returns the exit status as run_program does.
  int terminate(std::chrono::seconds grace = std::chrono::seconds(10));

 private:
  int pid_ = -1;
  int status_ = -1;
};

}  // namespace zavro_test
