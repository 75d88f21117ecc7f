#include "zavro_agent/utils/process_spawn.h"

#include <fcntl.h>
#include <signal.h>

#include <cstring>

extern char** environ;

namespace zavro_agent::utils::process_spawn {

namespace {
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

SpawnSetup::SpawnSetup() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  std::memset(&all, 0xff, sizeof all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&attr_, flags_);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

SpawnSetup& SpawnSetup::open(int fd, const std::filesystem::path& path, int flags, mode_t mode) {
  posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, mode);
  return *this;
}

SpawnSetup& SpawnSetup::input_from_null() { return open(0, "/dev/null", O_RDONLY); }

SpawnSetup& SpawnSetup::dup2(int from, int to) {
  posix_spawn_file_actions_adddup2(&actions_, from, to);
  return *this;
}

SpawnSetup& SpawnSetup::inherit(int fd) { return dup2(fd, fd); }

SpawnSetup& SpawnSetup::close_from(int lowest) {
  posix_spawn_file_actions_addclosefrom_np(&actions_, lowest);
  return *this;
}

SpawnSetup& SpawnSetup::chdir(const std::filesystem::path& directory) {
  posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str());
  return *this;
}

SpawnSetup& SpawnSetup::new_process_group() {
  posix_spawnattr_setpgroup(&attr_, 0);
  flags_ = static_cast<short>((flags_ & ~POSIX_SPAWN_SETSID) | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setflags(&attr_, flags_);
  return *this;
}

SpawnSetup& SpawnSetup::new_session() {
  flags_ = static_cast<short>((flags_ & ~POSIX_SPAWN_SETPGROUP) | POSIX_SPAWN_SETSID);
  posix_spawnattr_setflags(&attr_, flags_);
  return *this;
}

int SpawnSetup::spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& argv,
                      const std::vector<std::string>* environment) const {
  return start(false, pid, program, argv, environment);
}

int SpawnSetup::spawn_searching_path(pid_t& pid, const std::string& program, const std::vector<std::string>& argv,
                                     const std::vector<std::string>* environment) const {
  return start(true, pid, program, argv, environment);
}

int SpawnSetup::start(bool search_path, pid_t& pid, const std::string& program, const std::vector<std::string>& argv,
                      const std::vector<std::string>* environment) const {
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> env;
  if (environment) env = c_strings(*environment);
  char* const* envp = environment ? env.data() : environ;
  return search_path ? ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, args.data(), envp)
                     : ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, args.data(), envp);
}

}  // namespace zavro_agent::utils::process_spawn
