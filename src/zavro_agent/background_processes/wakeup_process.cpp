#include "zavro_agent/background_processes/wakeup_process.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/background_processes/zavro_ws.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/pidfd.h"
#include "zavro_agent/utils/process_spawn.h"
#include "zavro_agent/utils/sealed_memfd.h"

namespace zavro_agent::background_processes {

namespace {

using json = nlohmann::json;

std::optional<long long> parse_number(const char* text) {
  long long value = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

[[noreturn]] void end_child(int status) {
  std::cout.flush();
  utils::agent_utils::shutdown_logging();
  ::_exit(status);
}

}  // namespace

std::unique_ptr<WakeupProcess> WakeupProcess::spawn(const fs::path& agent_root, const std::string& token,
                                                    const utils::WakeEvent& wake_event) {
  const json payload = {{"agent_root", agent_root.string()}, {"token", token}};
  utils::UniqueFd args_fd = utils::sealed_memfd::seal_text(
      "zavro-wakeup-args", payload.dump(-1, ' ', false, json::error_handler_t::replace));
  const fs::path program = actions::ActionChild::program();
  const std::vector<std::string> argv = {program.string(), WAKEUP_CHILD_MARKER, std::to_string(args_fd.get()),
                                         std::to_string(wake_event.fd()), std::to_string(::getpid())};
  utils::process_spawn::SpawnSetup setup;
  setup.input_from_null();
  setup.inherit(args_fd.get());
  setup.inherit(wake_event.fd());
  setup.chdir(agent_root);
  pid_t pid = -1;
  int rc = setup.spawn(pid, program.string(), argv);
  if (rc == ENOENT || rc == EACCES) {
    // The program file was replaced or removed since the start (an update
    // under way): the running image is still there.
    spdlog::warn("unable to start {} ({}), starting the running program instead", program.string(),
                 std::strerror(rc));
    rc = setup.spawn(pid, "/proc/self/exe", argv);
  }
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn of the wake-up process");
  utils::UniqueFd pidfd = utils::pidfd::open(pid);
  if (!pidfd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::system_error(err, std::generic_category(), "pidfd_open of the wake-up process");
  }
  return std::unique_ptr<WakeupProcess>(new WakeupProcess(pid, std::move(pidfd)));
}

WakeupProcess::~WakeupProcess() {
  if (reaped_ || !pidfd_) return;
  kill();
  utils::pidfd::reap(pidfd_.get(), true);
}

bool WakeupProcess::is_alive() {
  if (reaped_ || !pidfd_) return false;
  if (auto exit = utils::pidfd::reap(pidfd_.get(), false)) {
    reaped_ = true;
    spdlog::info("the wake-up process {} ended with {}", pid_, exit->code());
    return false;
  }
  return true;
}

void WakeupProcess::kill() {
  if (reaped_ || !pidfd_) return;
  if (const int error = utils::pidfd::kill(pidfd_.get()); error != 0 && error != ESRCH)
    spdlog::error("unable to kill the wake-up process {}: {}", pid_, std::strerror(error));
}

std::optional<WakeupChildCommandLine> parse_wakeup_child_command_line(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != WAKEUP_CHILD_MARKER) return std::nullopt;
  const auto args_fd = parse_number(argv[2]);
  const auto wake_fd = parse_number(argv[3]);
  const auto parent = parse_number(argv[4]);
  if (!args_fd || !wake_fd || !parent || *args_fd < 3 || *wake_fd < 3 || *args_fd == *wake_fd || *parent <= 0 ||
      *args_fd > INT32_MAX || *wake_fd > INT32_MAX || *parent > INT32_MAX)
    return std::nullopt;
  if (!utils::sealed_memfd::is_sealed_text(static_cast<int>(*args_fd))) return std::nullopt;
  if (::fcntl(static_cast<int>(*wake_fd), F_GETFD) < 0) return std::nullopt;
  return WakeupChildCommandLine{static_cast<int>(*args_fd), static_cast<int>(*wake_fd), static_cast<pid_t>(*parent)};
}

void run_wakeup_child(const WakeupChildCommandLine& command_line) {
  utils::sealed_memfd::close_descriptors_except({command_line.args_fd, command_line.wake_fd});
  ::signal(SIGPIPE, SIG_IGN);
  // One thread at a time uses the heap: no arena per thread.
  ::mallopt(M_ARENA_MAX, 1);
  // A daemon of the service: it goes when the service goes. The parent may
  // have ended before the request took effect.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != command_line.parent) ::_exit(0);

  utils::WakeEvent wake_event(command_line.wake_fd);
  zavro_ws::WakeupOptions options;
  try {
    const json payload = json::parse(utils::sealed_memfd::read_text(command_line.args_fd));
    ::close(command_line.args_fd);
    options.agent_root = payload.at("agent_root").get<std::string>();
    options.token = payload.at("token").get<std::string>();
  } catch (const std::exception& ex) {
    std::cerr << "ws: unable to read the start arguments: " << ex.what() << std::endl;
    end_child(1);
  }
  options.wake_event = &wake_event;

  try {
    zavro_ws::websocket_subprocess(options);
  } catch (const utils::config_reader::ConnectionFileRejected& ex) {
    spdlog::critical("connection file rejected: {}", ex.what());
    end_child(utils::config_reader::CONNECTION_FILE_EXIT_STATUS);
  } catch (const std::exception& ex) {
    spdlog::critical("the wake-up process ends by an unexpected error: {}", ex.what());
    end_child(1);
  }
  end_child(0);
}

}  // namespace zavro_agent::background_processes
