// Children made by the launcher: what they inherit from it and from the
// service, how they end, and the way back to new images once it has gone.
// The launcher of this test program starts before any test (and before any
// thread), as main() starts it in the service; its children run the entry
// below, which reports what it finds to a pipe, or runs an action child.
#include "zavro_agent/actions/agent_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/prctl.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/captured_log.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/actions/execute/execute_process_tree.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/utils/pidfd.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::actions {
namespace {

namespace ac = constants::action_constants;
using ::testing::HasSubstr;
using zavro_test::TempDir;
using zavro_test::TestServer;
using utils::UniqueFd;

const char* const PROBE = "--launcher-probe";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of "Key:" in /proc/self/status.
std::string status_field(const std::string& key) {
  std::istringstream in(file_text("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  return "";
}

// The probe child: writes "key=value" lines to the descriptor argv[2] names,
// then ends as argv[3] says: "exit-N", "abort", or "tree" (a grandchild that
// sleeps, and the child itself sleeps).
void probe(char** argv) {
  const int out = std::atoi(argv[2]);
  const std::string mode = argv[3];
  std::ostringstream report;
  report << "fds=";
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) report << fd << ",";
  report << "\nstdin=" << fs::read_symlink("/proc/self/fd/0").string() << "\n";
  report << "cwd=" << fs::current_path().string() << "\n";
  report << "blocked=" << status_field("SigBlk") << "\nignored=" << status_field("SigIgn") << "\n";
  report << "ppid=" << ::getppid() << "\npgid=" << ::getpgid(0) << "\nsid=" << ::getsid(0) << "\n";
  report << "comm=" << file_text("/proc/self/comm");
  report << "pdeathsig=" << [] {
    int sig = -1;
    ::prctl(PR_GET_PDEATHSIG, &sig);
    return sig;
  }() << "\n";
  // The TLS library's random generator, set up in the launcher before it forked.
  unsigned char random[16] = {};
  report << "random=" << (RAND_priv_bytes(random, sizeof random) == 1 ? fmt::format("{:02x}", fmt::join(random, "")) : "")
         << "\n";
  const std::string text = report.str();
  utils::write_all(out, text);
  ::close(out);
  if (mode.rfind("exit-", 0) == 0) ::_exit(std::atoi(mode.c_str() + 5));
  if (mode == "abort") std::abort();
  if (mode == "tree") {
    if (::fork() == 0) {
      ::pause();
      ::_exit(0);
    }
    ::pause();
  }
  ::_exit(0);
}

void entry(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == PROBE) probe(argv);
  if (auto child = parse_action_child_command_line(argc, argv)) run_action_child(*child);
}

// The launcher starts as the service's does, while the process has one
// thread; SIGUSR1 is ignored and SIGUSR2 blocked in the process meanwhile,
// as a program that starts the service might leave them.
class LauncherEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &previous_);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::sigprocmask(SIG_BLOCK, &usr2, &mask_);
    agent_launcher::start(entry);
    ::sigaction(SIGUSR1, &previous_, nullptr);
    ::sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }
  void TearDown() override { agent_launcher::stop(); }

 private:
  struct sigaction previous_ {};
  sigset_t mask_{};
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new LauncherEnvironment);

struct Probe {
  pid_t pid = -1;
  UniqueFd pidfd;
  std::map<std::string, std::string> report;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_launcher::running()); }

  // Starts a probe whose report pipe is at descriptor `at` (-1: the lowest
  // free one), with the further descriptors given.
  Probe start_probe(const std::string& mode) {
    int at = 47;
    return start_probe(mode, at);
  }
  Probe start_probe(const std::string& mode, int& at, std::vector<int> more = {},
                    const std::string& program = "/opt/zavro/bin/zavro_service_linux") {
    utils::Pipe pipe = utils::make_pipe();
    at = at < 0 ? ::fcntl(pipe.write_end.get(), F_DUPFD_CLOEXEC, 3) : ::dup3(pipe.write_end.get(), at, O_CLOEXEC);
    EXPECT_GE(at, 3);
    UniqueFd report_end(at);
    pipe.write_end.reset();
    std::vector<int> inherited = {at};
    inherited.insert(inherited.end(), more.begin(), more.end());
    Probe p;
    p.pid = agent_launcher::launch(dir_.path(), inherited, {program, PROBE, std::to_string(at), mode}).value_or(-1);
    report_end.reset();
    if (p.pid <= 0) return p;
    p.pidfd = utils::pidfd::open(p.pid);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe.read_end.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (const auto eq = line.find('='); eq != std::string::npos) p.report[line.substr(0, eq)] = line.substr(eq + 1);
    return p;
  }

  TempDir dir_;
};

TEST_F(LauncherTest, AChildHasExactlyItsDescriptorsAtTheirNumbersAndStandardInputFromNull) {
  // Neither a close-on-exec descriptor of the service nor an inheritable one leaks.
  UniqueFd secret(::memfd_create("zavro-test-secret", MFD_CLOEXEC));
  UniqueFd stray(::memfd_create("zavro-test-stray", 0));
  UniqueFd extra(::memfd_create("zavro-test-extra", MFD_CLOEXEC));
  ASSERT_EQ(::dup3(extra.get(), 3 + 60, O_CLOEXEC), 63);
  UniqueFd extra_at(63);
  // The lowest free number is most likely one the launcher received a descriptor on.
  for (int wanted : {47, -1}) {
    int at = wanted;
    Probe p = start_probe("exit-0", at, {63});
    ASSERT_GT(p.pid, 0);
    std::vector<int> expected = {0, 1, 2, at, 63};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(p.report["fds"], fmt::format("{},", fmt::join(expected, ","))) << "at " << at;
    EXPECT_EQ(p.report["stdin"], "/dev/null");
    EXPECT_EQ(p.report["cwd"], dir_.path().string());
    ASSERT_TRUE(utils::pidfd::reap(p.pidfd.get(), true));
  }
}

TEST_F(LauncherTest, AChildStartsWithNoSignalBlockedOrIgnoredAndTheServicesGroupSessionAndParent) {
  ::signal(SIGPIPE, SIG_IGN);  // as the service does after the launcher started
  Probe p = start_probe("exit-0");
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_GT(p.pid, 0);
  EXPECT_EQ(p.report["blocked"], "0000000000000000");
  EXPECT_EQ(p.report["ignored"], "0000000000000000");
  EXPECT_EQ(p.report["ppid"], std::to_string(::getpid()));
  EXPECT_EQ(p.report["pgid"], std::to_string(::getpgid(0)));
  EXPECT_EQ(p.report["sid"], std::to_string(::getsid(0)));
  EXPECT_EQ(p.report["pdeathsig"], "0");
  // The name ps shows: the program's, as a new image of it would have.
  EXPECT_EQ(p.report["comm"], "zavro_service_l");
  ASSERT_TRUE(utils::pidfd::reap(p.pidfd.get(), true));
}

TEST_F(LauncherTest, ChildrenDrawRandomBytesOfTheirOwn) {
  std::set<std::string> drawn;
  for (int i = 0; i < 3; ++i) {
    Probe p = start_probe("exit-0");
    ASSERT_GT(p.pid, 0);
    ASSERT_EQ(p.report["random"].size(), 32u);
    drawn.insert(p.report["random"]);
    ASSERT_TRUE(utils::pidfd::reap(p.pidfd.get(), true));
  }
  EXPECT_EQ(drawn.size(), 3u);
}

TEST_F(LauncherTest, TheServiceSeesTheExitStatusAndTheSignalOfACrash) {
  for (int status : {0, 7, 99}) {
    Probe p = start_probe("exit-" + std::to_string(status));
    ASSERT_GT(p.pid, 0);
    const auto exit = utils::pidfd::reap(p.pidfd.get(), true);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signalled);
    EXPECT_EQ(exit->value, status);
  }
  // abort() signals the calling thread by its real id.
  Probe p = start_probe("abort");
  ASSERT_GT(p.pid, 0);
  const auto exit = utils::pidfd::reap(p.pidfd.get(), true);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->signalled);
  EXPECT_EQ(exit->value, SIGABRT);
}

TEST_F(LauncherTest, AChildAndWhatItStartsAreFoundByParentage) {
  Probe p = start_probe("tree");
  ASSERT_GT(p.pid, 0);
  std::vector<pid_t> below;
  for (int i = 0; i < 500 && below.empty(); ++i) {
    for (const auto& member : execute_process_tree::list_descendants(p.pid)) below.push_back(member.pid);
    if (below.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(below.size(), 1u);
  bool listed = false;
  for (const auto& member : execute_process_tree::list_descendants(::getpid())) listed |= member.pid == p.pid;
  EXPECT_TRUE(listed);
  ::kill(below[0], SIGKILL);
  utils::pidfd::kill(p.pidfd.get());
  const auto exit = utils::pidfd::reap(p.pidfd.get(), true);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code(), -SIGKILL);
}

TEST_F(LauncherTest, ABadRequestOrSetUpIsAnErrorAndLeavesNoChild) {
  EXPECT_THROW(agent_launcher::launch(dir_.path(), {1}, {"x", PROBE}), std::system_error);
  EXPECT_THROW(agent_launcher::launch(dir_.path(), {}, {}), std::system_error);
  try {
    agent_launcher::launch(dir_.path() / "no-such-directory", {}, {"x", PROBE, "47", "exit-0"});
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& ex) {
    EXPECT_EQ(ex.code().value(), ENOENT);
  }
  // Reaped: no child of this process has ended (the launcher still runs).
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0);
  EXPECT_TRUE(agent_launcher::running());
}

// A whole action child through the launcher: its sealed arguments, the
// shared integers, its result, and the kill of its tree.
class LaunchedActionChildTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    server_.write_agent_root(root_.path());
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    ActionChild::set_program("");  // this program: the launcher serves it
  }
  ActionChildArgs args(const std::string& actor, const std::string& command) {
    ActionChildArgs a;
    a.server_config = {{"serverHost", server_.base_url()}, {"username", server_.org_uuid()},
                       {"password", "never-in-proc"},      {"token", "legacy"},
                       {"agent_uuid", "6d1c1f0e-3b55-4a53-9a53-0d3c2f1e7a10"}, {"org_uuid", server_.org_uuid()}};
    a.action_config = {{"jobId", 1},     {"jobTaskId", 2},       {"jobTaskHardwareId", 3}, {"actionId", 4}, {"stackPosition", 0},
                       {"actor", actor}, {"command", command},   {"maxRuntime", 86370}};
    a.bearer_token = server_.issue_token(server_.token_claims("6d1c1f0e-3b55-4a53-9a53-0d3c2f1e7a10"));
    a.other_jobs_running = json::array();
    return a;
  }
  TempDir root_;
  TestServer server_;
};

TEST_F(LaunchedActionChildTest, SendsItsResultAndEndsWithStatus0) {
  ActionChild child = ActionChild::spawn(root_.path(), args("robot", "dance"), nullptr);
  EXPECT_EQ(file_text("/proc/" + std::to_string(child.pid()) + "/cmdline").find("never-in-proc"), std::string::npos);
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(child.exit_status(), 0);
  EXPECT_EQ(child.send_action_result_ok(), ac::SEND_ACTION_RESULT_OK)
      << file_text(root_.path() / "log" / "subprocess_actions-DEBUG.log");
  EXPECT_EQ(child.action_subprocess_state(), ac::ACTION_SUBPROCESS_STATE_FINISHED);
  EXPECT_EQ(server_.requests_to("sendLastActionResult").size(), 1u);
}

TEST_F(LaunchedActionChildTest, KillTreeEndsTheChildAndWhatItRuns) {
  server_.set_fault(zavro_test::Fault::kNoAnswer);
  auto a = args("service", "execute");
  a.action_config["arg1"] = "/bin/sh -c \"sleep 419 & sleep 419; wait\"";
  ActionChild child = ActionChild::spawn(root_.path(), a, nullptr);
  std::vector<pid_t> below;
  for (int i = 0; i < 1000 && below.size() < 3; ++i) {
    below.clear();
    for (const auto& member : execute_process_tree::list_descendants(child.pid())) below.push_back(member.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(below.size(), 3u);  // the shell and its two sleeps
  child.kill_tree();
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(child.exit_code(), -SIGKILL);
  for (pid_t pid : below) {
    for (int i = 0; i < 500 && file_text("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos &&
                    fs::exists("/proc/" + std::to_string(pid));
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << pid;
  }
}

// Actions that read what no signed server answer vouches for get a new image
// of their own (their own address layout); the others come from the launcher.
TEST(ActionChildImageTest, ActionsReadingOutsideContentGetANewImage) {
  const std::vector<std::pair<json, bool>> cases = {
      {{{"actor", "service"}, {"command", "execute"}}, false},
      {{{"actor", "service"}, {"command", "fullInventory"}}, false},
      {{{"actor", "service"}, {"command", "download"}}, true},
      {{{"actor", "service"}, {"command", "download2"}}, true},
      {{{"actor", "service"}, {"command", "unzip"}}, true},
      {{{"actor", "service"}, {"command", "gunzip"}}, true},
      {{{"actor", "service"}, {"command", "wait_for_webhook_call"}}, true},
      {{{"actor", "multiple_actions"},
        {"actions", json::array({{{"actor", "service"}, {"command", "execute"}},
                                 {{"actor", "service"}, {"command", "download2"}}})}},
       true},
      {{{"actor", "multiple_actions"}, {"actions", json::array({{{"actor", "service"}, {"command", "zip"}}})}}, false},
      {{{"actor", "multiple_actions"}, {"actions", "not a list"}}, false},
      {{{"command", 5}}, false},
      {json::array(), false},
  };
  for (const auto& [action, expected] : cases) EXPECT_EQ(reads_outside_content(action), expected) << action.dump();
}

// Last in this program: it ends the launcher.
class LauncherGoneTest : public LauncherTest {};

TEST_F(LauncherGoneTest, ChildrenStartAsNewImages) {
  const pid_t launcher = agent_launcher::pid();
  ASSERT_GT(launcher, 0);
  ::kill(launcher, SIGKILL);
  zavro_test::CapturedLog log;
  EXPECT_EQ(agent_launcher::launch(dir_.path(), {}, {"x", PROBE, "47", "exit-0"}), std::nullopt);
  EXPECT_FALSE(agent_launcher::running());
  EXPECT_EQ(agent_launcher::pid(), -1);
  EXPECT_THAT(log.text(), HasSubstr("has ended: children of the agent start as new images from now on"));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(launcher)));  // reaped
  EXPECT_EQ(agent_launcher::launch(dir_.path(), {}, {"x", PROBE, "47", "exit-0"}), std::nullopt);
  // A new image of the agent's program starts instead.
  TempDir root;
  const pid_t pid = spawn_agent_program(root.path(), {}, {zavro_test::service_binary(), "--version"}, "a test");
  UniqueFd pidfd = utils::pidfd::open(pid);
  const auto exit = utils::pidfd::reap(pidfd.get(), true);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code(), 0);
}

}  // namespace
}  // namespace zavro_agent::actions
