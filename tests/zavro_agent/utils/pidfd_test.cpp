#include "zavro_agent/utils/pidfd.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/test_support.h"
#include "zavro_agent/utils/process_spawn.h"

namespace {

namespace pidfd = zavro_agent::utils::pidfd;
using zavro_agent::utils::Seconds;
using zavro_agent::utils::UniqueFd;

UniqueFd start(const std::vector<std::string>& argv) {
  pid_t pid = -1;
  if (zavro_agent::utils::process_spawn::SpawnSetup().spawn(pid, argv[0], argv) != 0) return UniqueFd();
  return pidfd::open(pid);
}

TEST(Pidfd, ReapGivesTheExitStatusOrTheSignalAndAReapedProcessIsNeverSignalled) {
  UniqueFd exits = start({"/bin/sh", "-c", "exit 3"});
  ASSERT_TRUE(exits);
  ASSERT_TRUE(pidfd::wait_exited(exits.get(), Seconds(60)));
  EXPECT_TRUE(pidfd::has_exited(exits.get()));
  const auto exited = pidfd::reap(exits.get(), true);
  ASSERT_TRUE(exited);
  EXPECT_FALSE(exited->signalled);
  EXPECT_EQ(exited->code(), 3);
  EXPECT_EQ(pidfd::kill(exits.get()), ESRCH);
  EXPECT_FALSE(pidfd::reap(exits.get(), true));  // reaped already

  UniqueFd sleeps = start({"/bin/sleep", "60"});
  ASSERT_TRUE(sleeps);
  EXPECT_FALSE(pidfd::reap(sleeps.get(), false));  // still running
  EXPECT_FALSE(pidfd::has_exited(sleeps.get()));
  EXPECT_EQ(pidfd::kill(sleeps.get()), 0);
  const auto killed = pidfd::reap(sleeps.get(), true);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->signalled);
  EXPECT_EQ(killed->code(), -SIGKILL);
}

// The wait for the end is a wait of the installed clock, so tests (and
// every time limit) see it.
TEST(Pidfd, WaitForTheEndGoesThroughTheInstalledClock) {
  UniqueFd sleeps = start({"/bin/sleep", "60"});
  ASSERT_TRUE(sleeps);
  {
    zavro_test::RecordingClock clock;
    zavro_test::ScopedClock scoped(clock);
    EXPECT_FALSE(pidfd::wait_exited(sleeps.get(), Seconds(5)));
    EXPECT_EQ(clock.sleeps(), std::vector<double>{5});
  }
  pidfd::kill(sleeps.get());
  EXPECT_TRUE(pidfd::reap(sleeps.get(), true));
}

}  // namespace
