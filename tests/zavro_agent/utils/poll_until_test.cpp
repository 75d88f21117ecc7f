#include "zavro_agent/utils/poll_until.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "zavro_agent/utils/unique_fd.h"

namespace {

using zavro_agent::utils::poll_until;
using zavro_agent::utils::SteadyTime;
using namespace std::chrono_literals;

SteadyTime g_frozen = std::chrono::steady_clock::now();
SteadyTime frozen_now() { return g_frozen; }

TEST(PollUntil, ReadyDescriptorIsSeenEvenAfterTheDeadline) {
  auto pipe = zavro_agent::utils::make_pipe();
  ASSERT_TRUE(pipe.read_end);
  pollfd p{pipe.read_end.get(), POLLIN, 0};
  const SteadyTime past = std::chrono::steady_clock::now() - 1h;
  EXPECT_EQ(poll_until({&p, 1}, past, std::chrono::steady_clock::now), 0);

  ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
  EXPECT_EQ(poll_until({&p, 1}, past, std::chrono::steady_clock::now), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  // Without a deadline the wait ends on the ready descriptor alone.
  EXPECT_EQ(poll_until({&p, 1}, SteadyTime::max(), std::chrono::steady_clock::now), 1);
}

// A clock that stands still never reaches the deadline: the wait still ends
// once the time that was left has gone by.
TEST(PollUntil, ClockThatStandsStillCannotMakeTheWaitEndless) {
  auto pipe = zavro_agent::utils::make_pipe();
  ASSERT_TRUE(pipe.read_end);
  pollfd p{pipe.read_end.get(), POLLIN, 0};
  EXPECT_EQ(poll_until({&p, 1}, g_frozen + 20ms, frozen_now), 0);
}

}  // namespace
