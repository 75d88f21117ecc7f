// Entry of the Linux service program.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/actions/agent_launcher.h"
#include "zavro_agent/background_processes/logon_event_process.h"
#include "zavro_agent/background_processes/wakeup_process.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/time_utils.h"
#include "zavro_agent/zavro_service.h"

namespace fs = std::filesystem;
using namespace zavro_agent;

namespace {

class ZavroServiceLinux : public zavro_service::ZavroService {
 public:
  using ZavroService::ZavroService;

  void init_logging() {
    std::cout << "init logging" << std::endl;
    std::cout << "current directory: " << agent_root().string() << std::endl;
    spdlog::info("Logging started");
    spdlog::info("Hello from the Service {}", utils::time_utils::local_iso(std::chrono::system_clock::now()));
    spdlog::info("current directory: {} ", agent_root().string());
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    spdlog::info("installation prefix: {}", exe.parent_path().parent_path().string());
    const char* library_path = ::getenv("LD_LIBRARY_PATH");
    spdlog::info("library search path: {}", library_path ? library_path : "");
    spdlog::info("service: agentVersion={} waiting_time={} jwt_login_server={}", identity.agent_version,
                 waiting_time(), identity.jwt_login_server);
    spdlog::info("executable: {}", exe.string());
    spdlog::info("executable directory: {}", exe.parent_path().string());
  }
};

// The children of the program itself (internal command lines, never a
// user's): an action child, the wake-up process, the logon-event process
// (the service starts it on Windows). Each runs to its end; anything else
// returns. The launcher's children start here as well.
void run_internal_child(int argc, char** argv) {
  if (auto child = actions::parse_action_child_command_line(argc, argv)) actions::run_action_child(*child);
  if (auto child = background_processes::parse_wakeup_child_command_line(argc, argv))
    background_processes::run_wakeup_child(*child);
  if (auto child = background_processes::parse_logon_event_child_command_line(argc, argv))
    background_processes::run_logon_event_child(*child);
}

}  // namespace

int main(int argc, char** argv) {
  run_internal_child(argc, argv);

  CLI::App app{"Zavro Agent Service for Linux"};
  bool version = false;
  app.add_flag("--version", version, "Display the agent version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    std::cerr << app.help("", CLI::AppFormatMode::Normal);
    return 2;
  }
  if (version) {
    std::cout << "Zavro Agent Version: " << utils::config_reader::get_agent_version(std::nullopt, true) << std::endl;
    return 0;
  }

  // The launcher of the program's children, forked while this process has a
  // single thread and before anything below changes the heap or the signals:
  // a child it makes starts as a new image would, without loading the
  // libraries again.
  actions::agent_launcher::start(run_internal_child);

  // The service spends its life waiting between polls: its job threads share
  // the main heap (no arena per thread, whose pages stay resident after the
  // thread ends), and freed memory at the heap's top goes back to the system
  // past a fixed threshold instead of one that grows after every large block.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);

  // Writes to a closed pipe or socket come back as errors, never as a signal.
  ::signal(SIGPIPE, SIG_IGN);

  // The agent root is the directory the service starts in; it is kept for
  // the whole run and passed on explicitly.
  const fs::path agent_root = fs::current_path();
  std::cout << "Hello from the Service" << std::endl;
  utils::agent_utils::init_logging(agent_root, "core_service");
  if (actions::agent_launcher::running())
    spdlog::info("launcher of the agent's children: pid {}", actions::agent_launcher::pid());
  else
    spdlog::warn("no launcher: the agent's children start as new images");
  int status = 0;
  try {
    ZavroServiceLinux service(agent_root);
    service.init_logging();
    service.start();
    service.run();
  } catch (const utils::config_reader::ConnectionFileRejected& ex) {
    spdlog::critical("connection file rejected: {}", ex.what());
    status = utils::config_reader::CONNECTION_FILE_EXIT_STATUS;
  } catch (const std::exception& ex) {
    spdlog::critical("service ended by an unexpected error: {}", ex.what());
    status = 1;
  }
  utils::agent_utils::shutdown_logging();
  return status;
}
