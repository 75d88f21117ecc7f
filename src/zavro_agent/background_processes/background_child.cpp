#include "zavro_agent/background_processes/background_child.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <iostream>
#include <string_view>
#include <system_error>

#include <spdlog/spdlog.h>

#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/pidfd.h"
#include "zavro_agent/utils/sealed_memfd.h"

namespace zavro_agent::background_processes {

namespace {

std::optional<long long> parse_number(const char* text) {
  long long value = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<int> parse_fd(const char* text) {
  const auto value = parse_number(text);
  if (!value || *value < 3 || *value > INT_MAX) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

std::unique_ptr<BackgroundChild> BackgroundChild::spawn(const fs::path& agent_root,
                                                        const BackgroundChildStart& start) {
  utils::UniqueFd args_fd = utils::sealed_memfd::seal_text(start.args_name, start.args);
  const fs::path program = actions::ActionChild::program();
  std::vector<std::string> argv = {program.string(), start.marker, std::to_string(args_fd.get())};
  for (int fd : start.inherited) argv.push_back(std::to_string(fd));
  argv.push_back(std::to_string(::getpid()));

  std::vector<int> inherited = {args_fd.get()};
  inherited.insert(inherited.end(), start.inherited.begin(), start.inherited.end());
  const pid_t pid = actions::spawn_agent_program(agent_root, inherited, argv, start.description);
  // Until the child is reaped its process id cannot be reused, so the pidfd
  // opened now names this child for good.
  utils::UniqueFd pidfd = utils::pidfd::open(pid);
  if (!pidfd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::system_error(err, std::generic_category(), std::string("pidfd_open of ") + start.description);
  }
  return std::unique_ptr<BackgroundChild>(new BackgroundChild(start.description, pid, std::move(pidfd)));
}

BackgroundChild::~BackgroundChild() {
  if (exit_code_ || !pidfd_) return;
  kill();
  utils::pidfd::reap(pidfd_.get(), true);
}

bool BackgroundChild::is_alive() {
  if (exit_code_ || !pidfd_) return false;
  if (auto exit = utils::pidfd::reap(pidfd_.get(), false)) {
    exit_code_ = exit->code();
    spdlog::info("{} {} ended with {}", description_, pid_, *exit_code_);
    return false;
  }
  return true;
}

void BackgroundChild::kill() {
  if (exit_code_ || !pidfd_) return;
  if (const int error = utils::pidfd::kill(pidfd_.get()); error != 0 && error != ESRCH)
    spdlog::error("unable to kill {} {}: {}", description_, pid_, std::strerror(error));
}

std::optional<BackgroundChildCommandLine> parse_background_child_command_line(int argc, char** argv,
                                                                              const char* marker,
                                                                              size_t inherited_count) {
  if (argc < 2 || static_cast<size_t>(argc) != inherited_count + 4 || std::string_view(argv[1]) != marker)
    return std::nullopt;
  BackgroundChildCommandLine line;
  const auto args_fd = parse_fd(argv[2]);
  if (!args_fd || !utils::sealed_memfd::is_sealed_text(*args_fd)) return std::nullopt;
  line.args_fd = *args_fd;
  for (size_t i = 0; i < inherited_count; ++i) {
    const auto fd = parse_fd(argv[3 + i]);
    if (!fd || *fd == line.args_fd || ::fcntl(*fd, F_GETFD) < 0) return std::nullopt;
    for (int seen : line.inherited)
      if (seen == *fd) return std::nullopt;
    line.inherited.push_back(*fd);
  }
  const auto parent = parse_number(argv[3 + inherited_count]);
  if (!parent || *parent <= 0 || *parent > INT_MAX) return std::nullopt;
  line.parent = static_cast<pid_t>(*parent);
  return line;
}

std::string enter_background_child(const BackgroundChildCommandLine& command_line) {
  std::vector<int> keep = command_line.inherited;
  keep.push_back(command_line.args_fd);
  utils::sealed_memfd::close_descriptors_except(keep);
  ::signal(SIGPIPE, SIG_IGN);
  // A few threads and little memory: one heap arena serves them all.
  ::mallopt(M_ARENA_MAX, 1);
  // A daemon of the service: it goes when the service goes. The parent may
  // have ended before the request took effect.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != command_line.parent) ::_exit(0);
  std::string args = utils::sealed_memfd::read_text(command_line.args_fd);
  ::close(command_line.args_fd);
  return args;
}

void end_background_child(int status) {
  std::cout.flush();
  utils::agent_utils::shutdown_logging();
  ::_exit(status);
}

}  // namespace zavro_agent::background_processes
