// The action child: a child of the agent's own program that runs one action
// (a copy of the launcher, or a new image of the program, see
// spawn_agent_program). The job thread starts it with ActionChild::spawn and reads the two
// integers the child shares with it once the child has ended; the program's
// main() hands the internal child command line to run_action_child.
//
// The start arguments (server configuration with its password, the bearer
// token, an action that may carry decrypted secrets) never appear in argv or
// the environment: they travel in a sealed memory file that the child inherits,
// reads and closes. The shared integers live in a second inherited memory file
// mapped MAP_SHARED; the child is waited for and killed through a pidfd.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/unique_fd.h"
#include "zavro_agent/utils/wake_event.h"

namespace zavro_agent::actions {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// What the job thread hands to an action child.
struct ActionChildArgs {
  json server_config;                       // serverHost, username, password, token, agent_uuid, org_uuid
  json action_config;                       // maxRuntime already reduced, decrypted payload merged
  std::optional<std::string> bearer_token;  // the service's current token
  json other_jobs_running;                  // the JobKey list at launch time
};

// The two integers shared by a job thread and its child (placed in a
// MAP_SHARED mapping; lock-free atomics work across processes).
struct ActionChildSharedInts {
  std::atomic<int> send_action_result_ok;    // NOT_SEND_ACTION_RESULT, then SEND_ACTION_RESULT_OK
  std::atomic<int> action_subprocess_state;  // ACTION_SUBPROCESS_STATE_*
};
static_assert(std::atomic<int>::is_always_lock_free);

// The service side of one running action child.
class ActionChild {
 public:
  // Starts the agent's program in the internal child mode, in agent_root,
  // with the shared integers at NOT_SEND_ACTION_RESULT / STATE_STARTING. The
  // wake event, when given, is inherited by the child. An action that
  // reads_outside_content gets a new image of the program. Throws
  // std::system_error when the child cannot be started.
  static ActionChild spawn(const fs::path& agent_root, const ActionChildArgs& args, const utils::WakeEvent* wake_event);

  // The program that spawn starts: the running program itself, by the path it
  // had when it started (so ps and pidof show its name), unless a test names
  // the agent's program (an empty path restores the default).
  static void set_program(const fs::path& program);
  // The program that spawn starts now.
  static fs::path program();

  ActionChild(ActionChild&& other) noexcept;
  ActionChild& operator=(ActionChild&& other) noexcept;
  ActionChild(const ActionChild&) = delete;
  ActionChild& operator=(const ActionChild&) = delete;
  // A child that has not been reaped yet is killed and reaped.
  ~ActionChild();

  pid_t pid() const { return pid_; }
  int send_action_result_ok() const;
  int action_subprocess_state() const;

  // Waits (through utils::clock().wait_readable on the pidfd) at most the
  // given time for the child to end; true once it has ended and was reaped.
  bool wait_for(utils::Seconds timeout);
  // Sends SIGKILL through the pidfd (never to a reused process id; nothing
  // happens once the child has ended). Does not wait. Unlike the other
  // members, which belong to the owning thread, kill() may be called from any
  // thread while the owner waits in wait_for.
  void kill();
  // Kills the child with every process below it, also those that left its
  // process group or session: the child and its descendants (found by
  // parentage in /proc) are stopped first, pass after pass until a pass finds
  // no new one, so none can fork meanwhile, and then killed. Does not wait.
  // Like kill(), callable from any thread.
  void kill_tree();
  // True until the child has ended (reaps it when it has).
  bool is_alive();

  // After the child has ended: its exit status when it exited, the signal
  // number when a signal ended it.
  std::optional<int> exit_status() const { return exit_status_; }
  std::optional<int> signal() const { return signal_; }
  // The job thread's form: the exit status, or the negative signal number
  // (0 while the child has not ended).
  int exit_code() const;

 private:
  ActionChild(pid_t pid, utils::UniqueFd pidfd, ActionChildSharedInts* shared);
  bool reap(bool block);
  void release();

  pid_t pid_ = -1;
  utils::UniqueFd pidfd_;
  ActionChildSharedInts* shared_ = nullptr;  // the parent's mapping of the shared integers
  std::optional<int> exit_status_;
  std::optional<int> signal_;
};

// Starts the program argv[0] names (ActionChild::program(), taken once by
// the caller) in agent_root with argv, standard input from /dev/null, and the
// listed descriptors inherited at their numbers. When argv[0] is the running
// program and the launcher serves (agent_launcher.h), the child is a copy of
// the launcher that runs the program's internal-child entry with argv, unless
// new_image asks for a new image (its own address layout); otherwise, and
// once the launcher has gone, the program is started as a new image. When the
// running program's file was replaced or removed since the start (an update
// under way), the running image is started instead. Returns the pid of the
// new child of this process. Throws std::system_error naming what.
pid_t spawn_agent_program(const fs::path& agent_root, const std::vector<int>& inherited,
                          const std::vector<std::string>& argv, const std::string& what, bool new_image = false);

// True for an action that reads what no signed answer of the management
// server vouches for: files and answers of download servers (download,
// download2), archives (unzip, gunzip), calls from the network
// (wait_for_webhook_call), also inside multiple_actions. ActionChild::spawn
// gives such an action a new image of the program with an address layout of
// its own: a child of the launcher shares the service's layout, so whatever
// such a child might give away would tell about the service and every other
// child.
bool reads_outside_content(const json& action_config);

// The marker that starts the program in the internal child mode:
//   <program> --zavro-action-child <args fd> <shared ints fd> <wake event fd or -1>
// It is not a documented option.
inline constexpr const char* ACTION_CHILD_MARKER = "--zavro-action-child";

// The descriptors of an action child's command line.
struct ActionChildCommandLine {
  int args_fd = -1;
  int shared_fd = -1;
  int wake_fd = -1;  // -1: no wake event
};

// Recognises the internal child command line: the marker, three descriptor
// numbers, and an inherited sealed memory file behind the first. Anything
// else gives nothing, so the ordinary option parsing answers it.
std::optional<ActionChildCommandLine> parse_action_child_command_line(int argc, char** argv);

// The child mode: closes every descriptor it did not expect, reads and closes
// the start arguments, maps the shared integers, runs the action
// (action_processor::action_subprocess), flushes the log and ends the process
// with _exit: status 0, or 99 when the connection file is rejected.
[[noreturn]] void run_action_child(const ActionChildCommandLine& command_line);

}  // namespace zavro_agent::actions
