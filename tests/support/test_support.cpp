#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/poll_until.h"
#include "zavro_agent/utils/process_spawn.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_test {

using zavro_agent::utils::process_spawn::SpawnSetup;

namespace {
// The agent's programs set up logging on their main thread before any other
// thread exists; a test may instead log first from a worker thread. spdlog
// is not built with ThreadSanitizer, which then cannot see that the logger
// registry's first construction is synchronised: build it before main().
[[maybe_unused]] const bool logger_registry_ready = (spdlog::default_logger_raw(), true);
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zavro-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& content) const {
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ScopedSystemName::ScopedSystemName(const std::string& name) {
  zavro_agent::utils::platform::set_system_name_for_tests(name);
}
ScopedSystemName::~ScopedSystemName() { zavro_agent::utils::platform::set_system_name_for_tests(""); }

ScopedProgramVariable::ScopedProgramVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(zavro_agent::actions::execute_environment::get(name_)) {
  namespace env = zavro_agent::actions::execute_environment;
  value ? env::set(name_, *value) : env::unset(name_);
}
ScopedProgramVariable::~ScopedProgramVariable() {
  namespace env = zavro_agent::actions::execute_environment;
  previous_ ? env::set(name_, *previous_) : env::unset(name_);
}

std::string fixture_text(const fs::path& relative_path) {
  const std::string text = read_text(fs::path(ZAVRO_TEST_SOURCE_DIR) / "fixtures" / relative_path);
  EXPECT_FALSE(text.empty()) << relative_path;
  return text;
}

zavro_agent::utils::process_runner::CapturedRun exited_run(int status, std::string out, std::string err) {
  zavro_agent::utils::process_runner::CapturedRun run;
  run.started = true;
  run.exit_status = status;
  run.out = std::move(out);
  run.err = std::move(err);
  return run;
}

RecordingClock::RecordingClock()
    : now_(std::chrono::system_clock::now()), steady_now_(std::chrono::steady_clock::now()) {}

std::chrono::system_clock::time_point RecordingClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::steady_clock::time_point RecordingClock::steady_now() {
  std::lock_guard lock(mutex_);
  return steady_now_;
}

void RecordingClock::sleep_for(zavro_agent::utils::Seconds d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d.count());
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

bool RecordingClock::wait_readable(int fd, zavro_agent::utils::Seconds timeout) {
  pollfd p{fd, POLLIN, 0};
  bool ready = ::poll(&p, 1, 0) > 0;
  if (!ready) sleep_for(timeout);
  return ready;
}

std::vector<double> RecordingClock::sleeps() {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void RecordingClock::advance(zavro_agent::utils::Seconds d) {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

namespace {
// Starts argv in cwd with standard input from /dev/null; add_output directs
// standard output and error.
pid_t spawn_program(const std::vector<std::string>& argv, const fs::path& cwd,
                    const std::function<void(SpawnSetup&)>& add_output) {
  SpawnSetup setup;
  setup.input_from_null();
  add_output(setup);
  setup.chdir(cwd);
  pid_t pid = -1;
  if (setup.spawn(pid, argv[0], argv) != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
  return pid;
}
}  // namespace

std::string service_binary() { return ZAVRO_SERVICE_BINARY; }

ProgramResult run_program(const std::vector<std::string>& argv, const fs::path& cwd, std::chrono::seconds timeout) {
  auto pipe = zavro_agent::utils::make_pipe();
  if (!pipe.read_end) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn_program(argv, cwd, [&](SpawnSetup& setup) {
    setup.dup2(pipe.write_end.get(), 1).dup2(pipe.write_end.get(), 2);
  });
  pipe.write_end.reset();
  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipe.read_end.get(), POLLIN, 0};
    if (zavro_agent::utils::poll_until({&p, 1}, deadline, std::chrono::steady_clock::now) <= 0) continue;
    ssize_t n = ::read(pipe.read_end.get(), buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  pipe.read_end.reset();
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const fs::path& cwd,
                                     const fs::path& output_file) {
  pid_ = spawn_program(argv, cwd, [&](SpawnSetup& setup) {
    setup.open(1, output_file, O_WRONLY | O_CREAT | O_TRUNC, 0600).dup2(1, 2);
  });
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0 && status_ < 0) terminate(std::chrono::seconds(2));
}

bool BackgroundProgram::running() {
  if (status_ >= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int BackgroundProgram::terminate(std::chrono::seconds grace) {
  if (!running()) return status_;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

}  // namespace zavro_test
