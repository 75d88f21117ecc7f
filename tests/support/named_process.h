// A sleeping program started under a name of the test's choosing (a link to
// the system's sleep program), so tests can look for, wait on and stop
// processes by name without touching any other process of the computer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zavro_test {

class NamedProcess {
 public:
  // Starts <directory>/<name> sleeping for a long time.
  NamedProcess(const std::filesystem::path& directory, const std::string& name);
  ~NamedProcess();  // kills and reaps it when it still runs
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the end and returns the signal that ended it (0 when it exited).
  int reap();
  // Kills it (SIGKILL) and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> end_signal_;
};

// A name unique to this test run, at most 15 characters unless longer is asked for.
std::string unique_process_name(const std::string& stem, size_t length = 15);

}  // namespace zavro_test
