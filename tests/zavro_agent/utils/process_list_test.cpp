#include "zavro_agent/utils/process_list.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/named_process.h"
#include "support/test_support.h"

namespace {

namespace process_list = zavro_agent::utils::process_list;
using process_list::KillOutcome;

std::optional<process_list::ProcessInfo> listed(pid_t pid) {
  for (auto& p : process_list::list_processes())
    if (p.pid == pid) return p;
  return std::nullopt;
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  return close == std::string::npos ? '?' : text[close + 2];
}

TEST(ProcessListTest, ListsAProcessWithNameParentAndCommandLine) {
  zavro_test::TempDir dir;
  const std::string name = zavro_test::unique_process_name("zpl");
  zavro_test::NamedProcess process(dir.path(), name);
  auto info = listed(process.pid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, name);
  EXPECT_EQ(info->ppid, ::getpid());
  EXPECT_EQ(info->cmdline, (std::vector<std::string>{(dir / name).string(), "1000"}));
  EXPECT_GT(info->start_time, 0u);
  auto found = process_list::find_process(name);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, process.pid());
  EXPECT_FALSE(process_list::find_process(name.substr(0, 10)));  // names compare whole
}

TEST(ProcessListTest, LongNameIsCompletedFromTheCommandLine) {
  zavro_test::TempDir dir;
  const std::string name = zavro_test::unique_process_name("zpl_long_", 24);
  zavro_test::NamedProcess process(dir.path(), name);
  auto found = process_list::find_process(name);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, process.pid());
  EXPECT_FALSE(process_list::find_process(name.substr(0, 15)));
}

TEST(ProcessListTest, KillReachesOnlyTheListedProcess) {
  zavro_test::TempDir dir;
  zavro_test::NamedProcess process(dir.path(), zavro_test::unique_process_name("zpk"));
  auto info = listed(process.pid());
  ASSERT_TRUE(info);

  auto other = *info;
  other.start_time += 1;  // as if the pid now belonged to a later process
  EXPECT_EQ(process_list::kill_process(other, SIGKILL), KillOutcome::kGone);
  EXPECT_TRUE(listed(process.pid()));

  EXPECT_EQ(process_list::kill_process(*info, SIGKILL), KillOutcome::kSignalled);
  EXPECT_EQ(process.reap(), SIGKILL);
  EXPECT_EQ(process_list::kill_process(*info, SIGKILL), KillOutcome::kGone);
}

TEST(ProcessListTest, ZombieCountsAsEnded) {
  zavro_test::TempDir dir;
  const std::string name = zavro_test::unique_process_name("zpz");
  zavro_test::NamedProcess process(dir.path(), name);
  ASSERT_TRUE(process_list::find_process(name));
  ::kill(process.pid(), SIGKILL);
  for (int i = 0; i < 2000 && state_of(process.pid()) != 'Z'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(state_of(process.pid()), 'Z');
  EXPECT_FALSE(process_list::find_process(name));
  EXPECT_FALSE(listed(process.pid()));
}

}  // namespace
