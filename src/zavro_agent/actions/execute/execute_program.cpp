#include "zavro_agent/actions/execute/execute_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "zavro_agent/utils/pidfd.h"
#include "zavro_agent/utils/poll_until.h"
#include "zavro_agent/utils/process_spawn.h"

namespace zavro_agent::actions::execute_program {

namespace {

using utils::UniqueFd;

std::string errno_text(int error) { return std::strerror(error); }

// A write to a program that closed its input must give EPIPE, not end the agent.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  utils::Pipe pipe = utils::make_pipe();
  if (!pipe.read_end) throw std::runtime_error("pipe: " + errno_text(errno));
  read_end = std::move(pipe.read_end);
  write_end = std::move(pipe.write_end);
}

}  // namespace

std::shared_ptr<Program> Program::spawn(const SpawnRequest& request) {
  if (request.argv.empty()) throw std::runtime_error("no program given");
  std::shared_ptr<Program> program(new Program());
  UniqueFd out_write, err_write, in_read;
  if (request.capture_stdout) make_pipe(program->stdout_, out_write);
  if (request.capture_stderr) make_pipe(program->stderr_, err_write);
  if (request.stdin_pipe) {
    ignore_sigpipe();
    make_pipe(in_read, program->stdin_);
    ::fcntl(program->stdin_.get(), F_SETFL, O_NONBLOCK);
    program->has_stdin_ = true;
  }

  utils::process_spawn::SpawnSetup setup;
  if (in_read) setup.dup2(in_read.get(), 0);
  if (out_write) setup.dup2(out_write.get(), 1);
  if (err_write) setup.dup2(err_write.get(), 2);
  setup.chdir(request.work_directory).close_from(3);
  if (request.new_session)
    setup.new_session();
  else
    setup.new_process_group();

  pid_t pid = -1;
  const int rc = setup.spawn(pid, request.argv[0], request.argv, &request.environment);
  if (rc != 0) throw std::runtime_error(errno_text(rc) + ": '" + request.argv[0] + "'");
  program->pid_ = pid;

  program->pidfd_ = utils::pidfd::open(pid);
  if (!program->pidfd_) {
    // Without a pidfd the program cannot be watched safely: end it at once.
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("pidfd_open: " + errno_text(error));
  }
  return program;
}

Program::~Program() = default;

std::string Program::write_stdin(std::string_view text, utils::Seconds bound) {
  using namespace std::chrono;
  std::lock_guard lock(stdin_mutex_);
  if (!stdin_) return "process has no STDIN";
  const auto deadline = utils::clock().steady_now() + duration_cast<steady_clock::duration>(bound);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_.get(), text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errno_text(errno);
    pollfd p{stdin_.get(), POLLOUT, 0};
    // No room within the bound: a wait that runs out ends the writing.
    if (utils::clock().steady_now() >= deadline || utils::poll_until({&p, 1}, deadline) == 0)
      return "the program did not read its input: " + std::to_string(done) + " of " + std::to_string(text.size()) +
             " bytes written";
  }
  return "";
}

bool Program::has_exited() const { return utils::pidfd::has_exited(pidfd_.get()); }

bool Program::wait(utils::Seconds limit) const { return utils::pidfd::wait_exited(pidfd_.get(), limit); }

std::optional<int> Program::reap(utils::Seconds bound) {
  if (exit_status_) return exit_status_;
  if (!wait(bound)) return std::nullopt;
  const auto exit = utils::pidfd::reap(pidfd_.get(), true);
  if (!exit) return std::nullopt;
  exit_status_ = exit->code();
  return exit_status_;
}

int Program::kill() const { return utils::pidfd::kill(pidfd_.get()); }

}  // namespace zavro_agent::actions::execute_program
