#include "support/named_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "zavro_agent/utils/process_spawn.h"

namespace zavro_test {

NamedProcess::NamedProcess(const std::filesystem::path& directory, const std::string& name) {
  const std::filesystem::path program = directory / name;
  if (!std::filesystem::exists(program)) std::filesystem::create_symlink("/bin/sleep", program);
  const std::string arg0 = program.string();
  if (zavro_agent::utils::process_spawn::SpawnSetup().spawn(pid_, arg0, {arg0, "1000"}) != 0)
    throw std::runtime_error("cannot start " + arg0);
  // posix_spawn returns while the new image is still being set up: its name
  // can already be there while /proc/<pid>/cmdline is still empty. Wait
  // until the process looks as the tests expect it to.
  const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in(cmdline);
    if (in.get() != std::char_traits<char>::eof()) return;
    ::usleep(1000);
  }
}

NamedProcess::~NamedProcess() { stop(); }

int NamedProcess::reap() {
  if (!end_signal_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return *end_signal_;
}

void NamedProcess::stop() {
  if (end_signal_) return;
  ::kill(pid_, SIGKILL);
  reap();
}

std::string unique_process_name(const std::string& stem, size_t length) {
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = stem;
  while (name.size() < length) name.push_back(letters[rng() % (sizeof letters - 1)]);
  return name;
}

}  // namespace zavro_test
