#include "zavro_agent/utils/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/test_support.h"

namespace pr = zavro_agent::utils::process_runner;
using namespace std::chrono_literals;

TEST(ProcessRunner, CapturesBothStreamsAndTheExitStatus) {
  auto run = pr::run_captured({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"});
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_status, 4);
  EXPECT_EQ(run.out, "out\n");
  EXPECT_EQ(run.err, "err\n");
  EXPECT_FALSE(run.timed_out);
}

TEST(ProcessRunner, ProgramThatCannotStartIsReportedNotThrown) {
  auto run = pr::run_captured({"no-such-program-anywhere"});
  EXPECT_FALSE(run.started);
  EXPECT_NE(run.err.find("no-such-program-anywhere"), std::string::npos);
  EXPECT_FALSE(pr::run_captured({}).started);
}

TEST(ProcessRunner, AGivenEnvironmentIsTheProgramsWholeEnvironment) {
  auto run = pr::run_captured_in_environment({"env"}, std::nullopt, {"ZAVRO_A=1", "LANG=en_US.UTF-8"});
  EXPECT_TRUE(run.started) << run.err;
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "ZAVRO_A=1\nLANG=en_US.UTF-8\n");
}

TEST(ProcessRunner, TimeOutKillsTheProgram) {
  auto run = pr::run_captured({"/bin/sleep", "30"}, 100ms);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_status, -SIGKILL);
}

// The time limit runs on the agent's monotonic clock: once that clock has
// passed the limit the program is ended, however little real time went by;
// a test clock that stands still still ends it when the real time is up.
TEST(ProcessRunner, TimeLimitIsMeasuredOnTheAgentsMonotonicClock) {
  struct JumpingClock : zavro_test::RecordingClock {
    std::chrono::steady_clock::time_point steady_now() override {
      return RecordingClock::steady_now() + std::chrono::hours(calls++);
    }
    int calls = 0;
  };
  {
    JumpingClock jumping;
    zavro_test::ScopedClock scoped(jumping);
    const auto run = pr::run_captured({"/bin/sleep", "1"}, std::chrono::minutes(1));
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_status, -SIGKILL);
  }
  {
    zavro_test::RecordingClock frozen;
    zavro_test::ScopedClock scoped(frozen);
    EXPECT_TRUE(pr::run_captured({"/bin/sleep", "30"}, 100ms).timed_out);
  }
}

// The program gets clean signal state and none of the caller's descriptors,
// even those opened without close-on-exec.
TEST(ProcessRunner, ProgramStartsWithDefaultSignalsAndNoInheritedDescriptors) {
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 57);  // deliberately without O_CLOEXEC
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto previous = ::signal(SIGUSR2, SIG_IGN);
  auto run = pr::run_captured(
      {"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '"});
  ::signal(SIGUSR2, previous);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  EXPECT_NE(run.out.find("SigBlk:\t0000000000000000"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("SigIgn:\t0000000000000000"), std::string::npos) << run.out;
  // 0-2, and the descriptor ls itself opens for the directory.
  EXPECT_EQ(run.out.find(" " + std::to_string(leaked) + " "), std::string::npos) << run.out;
}
