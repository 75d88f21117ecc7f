// The computer's process list, read from /proc, and a kill that never hits a
// process other than the one listed: the kill takes a pidfd and checks that
// the process behind it started at the listed time before it signals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavro_agent::utils::process_list {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  // The program's name: the kernel's short name, completed from the first
  // command-line word when the kernel cut it at 15 characters.
  std::string name;
  std::vector<std::string> cmdline;  // empty for kernel threads
  std::uint64_t start_time = 0;      // clock ticks after boot; tells a reused pid apart
};

// Fields of /proc/<pid>/stat.
struct ProcessStat {
  std::string name;  // the kernel's short name (at most 15 characters)
  char state = '?';
  pid_t ppid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
};
// The process's stat fields; nothing when it has ended or the file cannot be read.
std::optional<ProcessStat> read_stat(pid_t pid);

// Every live process (zombies are left out: they have ended and only wait
// for their parent), in the order of /proc. Processes that end while the
// list is read are skipped.
std::vector<ProcessInfo> list_processes();

// The first live process whose name equals name exactly (case-sensitive).
std::optional<ProcessInfo> find_process(const std::string& name);

enum class KillOutcome {
  kSignalled,  // the signal was sent to the listed process
  kGone,       // the listed process has ended (its pid may now belong to another one)
  kDenied,     // the agent may not signal it
};

// Sends the signal to the listed process. Other failures throw std::system_error.
KillOutcome kill_process(const ProcessInfo& process, int signal);

}  // namespace zavro_agent::utils::process_list
