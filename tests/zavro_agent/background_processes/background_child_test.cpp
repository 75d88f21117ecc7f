// Background children of the service: what a started one is given (and what
// it is not), how its end is seen, and that their internal command lines are
// no options a user can give.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/background_processes/logon_event_process.h"
#include "zavro_agent/background_processes/wakeup_process.h"

namespace zavro_agent::background_processes {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zavro_test::TempDir;

constexpr const char* TOKEN = "bearer-secret-7f3a";
constexpr const char* PASSWORD = "pw-secret-91c2";

// Stands in for the agent's program: writes what it was started with into
// its working directory, then ends with status 3 or waits to be killed.
class RecordingProgram {
 public:
  explicit RecordingProgram(const TempDir& dir, bool wait) {
    path_ = dir.write("recording-program", std::string("#!/bin/sh\n"
                                                         "printf '%s\\n' \"$0\" \"$@\" > argv.txt\n"
                                                         "env > environ.txt\n"
                                                         "touch started\n") +
                                             (wait ? "exec sleep 60\n" : "exit 3\n"));
    ::chmod(path_.c_str(), 0700);
    actions::ActionChild::set_program(path_);
  }
  ~RecordingProgram() { actions::ActionChild::set_program(""); }
  RecordingProgram(const RecordingProgram&) = delete;
  RecordingProgram& operator=(const RecordingProgram&) = delete;

 private:
  fs::path path_;
};

bool wait_for_end(BackgroundChild& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (child.is_alive()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(BackgroundChild, TheLogonEventProcessGetsItsSecretsOnlyThroughTheSealedArguments) {
  TempDir root;
  RecordingProgram program(root, false);
  auto child = LogonEventProcess::spawn(
      root.path(), std::string(R"({"serverHost":"https://127.0.0.1:9","password":")") + PASSWORD + R"("})", TOKEN);
  ASSERT_TRUE(wait_for_end(*child));
  EXPECT_EQ(child->exit_code(), std::optional<int>(3));
  EXPECT_FALSE(child->is_alive()) << "stays ended once seen";

  const std::string argv = zavro_test::read_text(root / "argv.txt");
  EXPECT_THAT(argv, HasSubstr(std::string(LOGON_EVENT_CHILD_MARKER) + "\n"));
  EXPECT_THAT(argv, HasSubstr("\n" + std::to_string(::getpid()) + "\n")) << "the parent's pid comes last";
  const std::string environ = zavro_test::read_text(root / "environ.txt");
  for (const std::string& text : {argv, environ}) {
    EXPECT_THAT(text, Not(HasSubstr(TOKEN)));
    EXPECT_THAT(text, Not(HasSubstr(PASSWORD)));
  }
}

TEST(BackgroundChild, ARunningChildIsKilledWhenItsHandleGoes) {
  TempDir root;
  RecordingProgram program(root, true);
  utils::WakeEvent wake;
  pid_t pid = -1;
  {
    auto child = WakeupProcess::spawn(root.path(), "lht-1", wake);
    pid = child->pid();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(root / "started") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(child->is_alive());
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(BackgroundChild, AKilledChildIsSeenEnded) {
  TempDir root;
  RecordingProgram program(root, true);
  auto child = LogonEventProcess::spawn(root.path(), "null", std::nullopt);
  child->kill();
  ASSERT_TRUE(wait_for_end(*child));
  EXPECT_EQ(child->exit_code(), std::optional<int>(-SIGKILL));
  child->kill();  // after the end: nothing to signal
}

TEST(BackgroundChild, AProgramThatCannotStartIsAnError) {
  TempDir root;
  actions::ActionChild::set_program(root.path() / "no-such-program");
  EXPECT_THROW(LogonEventProcess::spawn(root.path(), "null", std::nullopt), std::system_error);
  actions::ActionChild::set_program("");
}

// A command line that looks like a child's but does not come with the
// inherited descriptors is an unknown option.
TEST(BackgroundChild, TheChildModesAreNoPublicOptions) {
  TempDir dir;
  const std::string program = zavro_test::service_binary();
  const std::vector<std::vector<std::string>> lines = {
      {program, LOGON_EVENT_CHILD_MARKER, "3", "1"},  {program, LOGON_EVENT_CHILD_MARKER, "0", "1"},
      {program, LOGON_EVENT_CHILD_MARKER},            {program, LOGON_EVENT_CHILD_MARKER, "3", "4", "1"},
      {program, WAKEUP_CHILD_MARKER, "3", "4", "1"},  {program, WAKEUP_CHILD_MARKER, "3", "1"},
  };
  for (const auto& argv : lines) {
    const auto result = zavro_test::run_program(argv, dir.path());
    EXPECT_EQ(result.exit_status, 2) << argv.size() << " " << result.output;
    EXPECT_THAT(result.output, HasSubstr("--version"));
  }
  const auto help = zavro_test::run_program({program, "--help"}, dir.path());
  EXPECT_THAT(help.output, Not(HasSubstr(LOGON_EVENT_CHILD_MARKER)));
}

}  // namespace
}  // namespace zavro_agent::background_processes
