// The one way the agent starts a program: posix_spawn with a set-up that
// lists, in order, what happens to the new program's descriptors, its working
// directory, and whether it gets a process group or session of its own. Every
// program the agent starts begins with no signal blocked and every signal at
// its default action, the C library's internal signals (32, 33) included,
// which sigfillset leaves out.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zavro_agent::utils::process_spawn {

class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Descriptor steps, carried out in the child in the order they are added.
  // Opens path as descriptor fd.
  SpawnSetup& open(int fd, const std::filesystem::path& path, int flags, mode_t mode = 0);
  // Standard input from /dev/null.
  SpawnSetup& input_from_null();
  // Descriptor from becomes descriptor to as well.
  SpawnSetup& dup2(int from, int to);
  // The child keeps fd although it is close-on-exec (a dup2 onto itself
  // clears the flag in the child only, so no other program that a thread
  // starts meanwhile inherits it).
  SpawnSetup& inherit(int fd);
  // Every descriptor from lowest on is closed.
  SpawnSetup& close_from(int lowest);
  // The working directory (after the descriptor steps added before it).
  SpawnSetup& chdir(const std::filesystem::path& directory);

  // A process group, or a session, of the program's own.
  SpawnSetup& new_process_group();
  SpawnSetup& new_session();

  // Starts program with argv (argv[0] included) and the environment
  // ("NAME=value"; nullptr: the agent's own). The program's path is used as
  // it stands. Returns 0 with pid set, or posix_spawn's error number.
  int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& argv,
            const std::vector<std::string>* environment = nullptr) const;
  // The same, with a program name without a slash looked up in PATH.
  int spawn_searching_path(pid_t& pid, const std::string& program, const std::vector<std::string>& argv,
                           const std::vector<std::string>* environment = nullptr) const;

 private:
  int start(bool search_path, pid_t& pid, const std::string& program, const std::vector<std::string>& argv,
            const std::vector<std::string>* environment) const;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  short flags_ = 0;
};

}  // namespace zavro_agent::utils::process_spawn
