// Runs a program to its end with its output captured: the one way the agent
// runs short system tools (systemctl, dpkg-query, certutil, ...). Long-running
// commands with live output go through the execution engine instead.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zavro_agent::utils::process_runner {

struct CapturedRun {
  bool started = false;  // false: the program could not be started (err says why)
  int exit_status = -1;  // exit status, or the negative signal number
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH when it has no slash) with the given
// arguments, no shell, standard input from /dev/null. With a time-out the
// program is killed when it passes it.
CapturedRun run_captured(const std::vector<std::string>& argv,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The same with environment as the program's whole environment ("NAME=value").
CapturedRun run_captured_in_environment(const std::vector<std::string>& argv,
                                        std::optional<std::chrono::milliseconds> timeout,
                                        const std::vector<std::string>& environment);

}  // namespace zavro_agent::utils::process_runner
