#include "zavro_agent/actions/action_subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/actions/agent_launcher.h"
#include "zavro_agent/actions/execute/execute_process_tree.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/constants/actor_constants.h"
#include "zavro_agent/constants/command_constants.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/bench_probe.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/pidfd.h"
#include "zavro_agent/utils/process_spawn.h"
#include "zavro_agent/utils/sealed_memfd.h"
#include "zavro_agent/utils/unique_fd.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::actions {

namespace {

namespace ac = constants::action_constants;
using utils::UniqueFd;

const char* const SELF_PROGRAM = "/proc/self/exe";

// The running program's own path, read once when the program starts: a
// child started by it shows the program's name in ps and pidof (one started
// through /proc/self/exe shows "exe").
fs::path resolve_self_program() {
  std::error_code ec;
  fs::path target = fs::read_symlink(SELF_PROGRAM, ec);
  return ec ? fs::path() : target;
}
const fs::path g_self_program = resolve_self_program();

std::mutex g_program_mutex;
fs::path g_program;  // empty: the running program

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The start arguments, sealed in a memory file: the child can read them, and
// nobody (the parent included) can change them any more.
UniqueFd sealed_arguments(const fs::path& agent_root, const ActionChildArgs& args) {
  json payload = json::object();
  payload["agent_root"] = agent_root.string();
  payload["server_config"] = args.server_config;
  payload["action_config"] = args.action_config;
  payload["bearer_token"] = utils::json_access::value_or_null(args.bearer_token);
  payload["other_jobs_running"] = args.other_jobs_running;
  return utils::sealed_memfd::seal_text("zavro-action-args",
                                       payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

ActionChildSharedInts* map_shared_ints(int fd) {
  void* p = ::mmap(nullptr, sizeof(ActionChildSharedInts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) throw_errno("mmap of the shared integers");
  return static_cast<ActionChildSharedInts*>(p);
}

void unmap_shared_ints(ActionChildSharedInts* shared) {
  if (shared) ::munmap(shared, sizeof(ActionChildSharedInts));
}

fs::path running_program() { return g_self_program.empty() ? fs::path(SELF_PROGRAM) : g_self_program; }

fs::path program() {
  std::lock_guard lock(g_program_mutex);
  if (!g_program.empty()) return g_program;
  return running_program();
}


std::optional<int> parse_fd(const char* text) {
  int value = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}


bool is_shared_ints_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<size_t>(st.st_size) == sizeof(ActionChildSharedInts);
}

ActionChildArgs decode_arguments(const json& payload) {
  ActionChildArgs args;
  args.server_config = payload.at("server_config");
  args.action_config = payload.at("action_config");
  if (payload.at("bearer_token").is_string()) args.bearer_token = payload["bearer_token"].get<std::string>();
  args.other_jobs_running = payload.at("other_jobs_running");
  return args;
}

[[noreturn]] void end_child(int status) {
  std::cout.flush();
  utils::agent_utils::shutdown_logging();
  ::_exit(status);
}

}  // namespace

// ---- service side ----

bool reads_outside_content(const json& action) {
  namespace actors = constants::actor_constants;
  namespace cmd = constants::command_constants;
  if (!action.is_object()) return false;
  const json* actor = action.contains("actor") ? &action["actor"] : nullptr;
  if (actor && *actor == actors::ACTION_ACTOR_MULTIPLE_ACTIONS) {
    const auto list = action.find("actions");
    if (list == action.end() || !list->is_array()) return false;
    return std::any_of(list->begin(), list->end(), [](const json& a) { return reads_outside_content(a); });
  }
  const auto command = action.find("command");
  if (command == action.end() || !command->is_string()) return false;
  for (const char* outside : {cmd::DOWNLOAD, cmd::DOWNLOAD2, cmd::UNZIP, cmd::GUNZIP, cmd::WAIT_FOR_WEBHOOK_CALL})
    if (*command == outside) return true;
  return false;
}


ActionChild ActionChild::spawn(const fs::path& agent_root, const ActionChildArgs& args,
                               const utils::WakeEvent* wake_event) {
  UniqueFd args_fd = sealed_arguments(agent_root, args);
  UniqueFd shared_fd(::memfd_create("zavro-action-state", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!shared_fd) throw_errno("memfd_create");
  if (::ftruncate(shared_fd.get(), sizeof(ActionChildSharedInts)) != 0) throw_errno("ftruncate");
  if (::fcntl(shared_fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW) != 0)
    throw_errno("sealing the shared integers");
  ActionChildSharedInts* shared = new (map_shared_ints(shared_fd.get()))
      ActionChildSharedInts{{ac::NOT_SEND_ACTION_RESULT}, {ac::ACTION_SUBPROCESS_STATE_STARTING}};

  const int wake_fd = wake_event ? wake_event->fd() : -1;
  std::vector<int> inherited = {args_fd.get(), shared_fd.get()};
  if (wake_fd >= 0) inherited.push_back(wake_fd);
  const fs::path prog = program();
  pid_t pid = -1;
  try {
    pid = spawn_agent_program(agent_root, inherited,
                              {prog.string(), ACTION_CHILD_MARKER, std::to_string(args_fd.get()),
                               std::to_string(shared_fd.get()), std::to_string(wake_fd)},
                              "the action child", reads_outside_content(args.action_config));
  } catch (...) {
    unmap_shared_ints(shared);
    throw;
  }
  // Until the child is reaped its process id cannot be reused, so the pidfd
  // opened now names this child for good.
  UniqueFd pidfd = utils::pidfd::open(pid);
  if (!pidfd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    unmap_shared_ints(shared);
    throw std::system_error(err, std::generic_category(), "pidfd_open of the action child");
  }
  return ActionChild(pid, std::move(pidfd), shared);
}

fs::path ActionChild::program() { return actions::program(); }

pid_t spawn_agent_program(const fs::path& agent_root, const std::vector<int>& inherited,
                          const std::vector<std::string>& argv, const std::string& what, bool new_image) {
  const fs::path program = argv.at(0);
  if (!new_image && program == running_program()) {
    try {
      utils::bench_probe::mark("launch");
      if (const auto pid = agent_launcher::launch(agent_root, inherited, argv)) return *pid;
    } catch (const std::system_error& ex) {
      throw std::system_error(ex.code(), "start of " + what + " through the launcher");
    }
  }
  utils::process_spawn::SpawnSetup setup;
  setup.input_from_null();
  for (int fd : inherited) setup.inherit(fd);
  setup.chdir(agent_root);
  pid_t pid = -1;
  int rc = setup.spawn(pid, program.string(), argv);
  if ((rc == ENOENT || rc == EACCES) && program == g_self_program) {
    // The program file was replaced or removed since the start (an update
    // under way): the running image is still there.
    spdlog::warn("unable to start {} ({}), starting the running program instead", program.string(),
                 std::strerror(rc));
    rc = setup.spawn(pid, SELF_PROGRAM, argv);
  }
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn of " + what);
  return pid;
}

void ActionChild::set_program(const fs::path& program) {
  std::lock_guard lock(g_program_mutex);
  g_program = program;
}

ActionChild::ActionChild(pid_t pid, UniqueFd pidfd, ActionChildSharedInts* shared)
    : pid_(pid), pidfd_(std::move(pidfd)), shared_(shared) {}

ActionChild::ActionChild(ActionChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      shared_(std::exchange(other.shared_, nullptr)),
      exit_status_(other.exit_status_),
      signal_(other.signal_) {}

ActionChild& ActionChild::operator=(ActionChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    shared_ = std::exchange(other.shared_, nullptr);
    exit_status_ = other.exit_status_;
    signal_ = other.signal_;
  }
  return *this;
}

ActionChild::~ActionChild() { release(); }

void ActionChild::release() {
  if (pidfd_) {
    kill();
    reap(true);
    pidfd_.reset();
  }
  unmap_shared_ints(shared_);
  shared_ = nullptr;
}

int ActionChild::send_action_result_ok() const {
  return shared_ ? shared_->send_action_result_ok.load() : ac::NOT_SEND_ACTION_RESULT;
}

int ActionChild::action_subprocess_state() const {
  return shared_ ? shared_->action_subprocess_state.load() : ac::ACTION_SUBPROCESS_STATE_STARTING;
}

bool ActionChild::reap(bool block) {
  if (exit_status_ || signal_) return true;
  if (!pidfd_) return false;
  const auto exit = utils::pidfd::reap(pidfd_.get(), block);
  if (!exit) return false;  // still running
  if (exit->signalled)
    signal_ = exit->value;
  else
    exit_status_ = exit->value;
  return true;
}

bool ActionChild::wait_for(utils::Seconds timeout) {
  if (reap(false)) return true;
  if (!pidfd_) return false;
  if (!utils::pidfd::wait_exited(pidfd_.get(), timeout)) return false;
  return reap(true);
}

void ActionChild::kill() {
  // A pidfd of a reaped child answers ESRCH; it never names another process.
  if (!pidfd_) return;
  if (const int error = utils::pidfd::kill(pidfd_.get()); error != 0 && error != ESRCH)
    spdlog::error("unable to kill action child {}: {}", pid_, std::strerror(error));
}

namespace {
// Passes of the stop walk; a tree that still grows after them (it cannot
// while its members are stopped) is killed as far as it was found.
constexpr int STOP_PASSES = 100;
}  // namespace

void ActionChild::kill_tree() {
  if (!pidfd_) return;
  // Stopped first: a stopped process forks no more, and its children stay
  // its children (they are found by parentage) until the kill below.
  if (utils::pidfd::send_signal(pidfd_.get(), SIGSTOP) == ESRCH) return;  // reaped already
  std::vector<execute_process_tree::Member> tree;
  std::set<pid_t> seen;
  try {
    for (int pass = 0; pass < STOP_PASSES; ++pass) {
      bool grew = false;
      for (auto& member : execute_process_tree::list_descendants(pid_)) {
        if (!seen.insert(member.pid).second) continue;
        utils::pidfd::send_signal(member.pidfd.get(), SIGSTOP);
        tree.push_back(std::move(member));
        grew = true;
      }
      if (!grew) break;
    }
  } catch (const std::exception& ex) {
    spdlog::error("unable to list the processes below action child {}: {}", pid_, ex.what());
  }
  spdlog::info("killing action child {} and {} processes below it", pid_, tree.size());
  kill();
  for (const auto& member : tree) {
    const int error = utils::pidfd::kill(member.pidfd.get());
    if (error != 0 && error != ESRCH) spdlog::error("unable to kill process {}: {}", member.pid, std::strerror(error));
  }
}

bool ActionChild::is_alive() { return pidfd_ && !reap(false); }

int ActionChild::exit_code() const {
  if (exit_status_) return *exit_status_;
  if (signal_) return -*signal_;
  return 0;
}

// ---- child side ----

std::optional<ActionChildCommandLine> parse_action_child_command_line(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != ACTION_CHILD_MARKER) return std::nullopt;
  const auto args_fd = parse_fd(argv[2]);
  const auto shared_fd = parse_fd(argv[3]);
  const auto wake_fd = parse_fd(argv[4]);
  if (!args_fd || !shared_fd || !wake_fd || *args_fd < 3 || *shared_fd < 3 || *args_fd == *shared_fd)
    return std::nullopt;
  if (*wake_fd != -1 && (*wake_fd < 3 || *wake_fd == *args_fd || *wake_fd == *shared_fd)) return std::nullopt;
  if (!utils::sealed_memfd::is_sealed_text(*args_fd) || !is_shared_ints_file(*shared_fd)) return std::nullopt;
  if (*wake_fd != -1 && ::fcntl(*wake_fd, F_GETFD) < 0) return std::nullopt;
  return ActionChildCommandLine{*args_fd, *shared_fd, *wake_fd};
}

void run_action_child(const ActionChildCommandLine& command_line) {
  utils::bench_probe::mark("entry");
  std::vector<int> keep = {command_line.args_fd, command_line.shared_fd};
  if (command_line.wake_fd >= 0) keep.push_back(command_line.wake_fd);
  utils::sealed_memfd::close_descriptors_except(keep);
  ::signal(SIGPIPE, SIG_IGN);
  // Held open for the child's life: whatever it runs may wake the service.
  std::optional<utils::WakeEvent> wake_event;
  if (command_line.wake_fd >= 0) wake_event.emplace(command_line.wake_fd);

  ActionChildSharedInts* shared = nullptr;
  json payload;
  try {
    shared = map_shared_ints(command_line.shared_fd);
    ::close(command_line.shared_fd);
    const std::string text = utils::sealed_memfd::read_text(command_line.args_fd);
    ::close(command_line.args_fd);
    payload = utils::json_utils::parse_json(text);
  } catch (const std::exception& ex) {
    std::cerr << "Error in action_subprocess " << ex.what() << std::endl;
    if (shared) shared->action_subprocess_state = ac::ACTION_SUBPROCESS_STATE_FINISHED;
    end_child(0);
  }

  try {
    action_processor::action_subprocess(fs::path(payload.value("agent_root", "")), decode_arguments(payload), *shared);
  } catch (const utils::config_reader::ConnectionFileRejected& ex) {
    spdlog::critical("connection file rejected: {}", ex.what());
    end_child(utils::config_reader::CONNECTION_FILE_EXIT_STATUS);
  } catch (const std::exception& ex) {
    // action_subprocess catches everything else itself; this is its argument decoding.
    spdlog::critical("Error in action_subprocess {}", ex.what());
    shared->action_subprocess_state = ac::ACTION_SUBPROCESS_STATE_FINISHED;
  }
  end_child(0);
}

}  // namespace zavro_agent::actions
