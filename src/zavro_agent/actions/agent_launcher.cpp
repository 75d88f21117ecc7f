#include "zavro_agent/actions/agent_launcher.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "zavro_agent/utils/curl_handle.h"
#include "zavro_agent/utils/sealed_memfd.h"
#include "zavro_agent/utils/thread_annotations.h"

namespace zavro_agent::actions::agent_launcher {

namespace {

// A request: this header, the descriptor numbers (int32 each, the
// descriptors themselves ride along as SCM_RIGHTS in the same order), the
// working directory, and argv as NUL-terminated texts.
struct RequestHeader {
  uint32_t argc = 0;
  uint32_t fd_count = 0;
  uint32_t directory_size = 0;
  uint32_t argv_size = 0;
};

// The answer: the child's pid (or -1) and 0 or the errno of what failed.
struct Reply {
  int32_t pid = -1;
  int32_t error = 0;
};

constexpr size_t MAX_REQUEST = 64 * 1024;
constexpr uint32_t MAX_FDS = 16;

// The first version of clone3's argument block.
struct CloneArgs {
  uint64_t flags = 0;
  uint64_t pidfd = 0;
  uint64_t child_tid = 0;
  uint64_t parent_tid = 0;
  uint64_t exit_signal = 0;
  uint64_t stack = 0;
  uint64_t stack_size = 0;
  uint64_t tls = 0;
};

// ---- service side ----

utils::Mutex g_mutex;
int g_socket GUARDED_BY(g_mutex) = -1;
pid_t g_pid GUARDED_BY(g_mutex) = -1;

// The launcher has gone (or cannot be talked to): it is reaped, and children
// start as new images from now on.
void forget_launcher(bool log) REQUIRES(g_mutex) {
  if (g_socket < 0) return;
  ::close(g_socket);
  g_socket = -1;
  // Still this process's unreaped child, so the id names no other process.
  ::kill(g_pid, SIGKILL);
  int status = 0;
  while (::waitpid(g_pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (log) spdlog::error("the launcher {} has ended: children of the agent start as new images from now on", g_pid);
  g_pid = -1;
}

// ---- launcher side ----

// The word of the calling thread's descriptor in the C library that holds its
// thread id: a child made by a raw clone3 gets it written by the kernel
// (CLONE_CHILD_SETTID), as fork() does it, so the library's own notion of the
// thread is the child's. Found next to the robust-mutex list head that the
// library registers with the kernel; nothing when the word there is not the
// thread id.
pid_t* find_tid_word(void*& robust_head, size_t& robust_size) {
  robust_head = nullptr;
  robust_size = 0;
  if (::syscall(SYS_get_robust_list, 0, &robust_head, &robust_size) != 0 || !robust_head) return nullptr;
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // tid, an unused pid word, and on 64-bit targets a pointer before the head.
  for (size_t back : {2 * sizeof(pid_t) + sizeof(void*), 2 * sizeof(pid_t)}) {
    auto* word = reinterpret_cast<pid_t*>(static_cast<char*>(robust_head) - back);
    if (*word == tid) return word;
  }
  return nullptr;
}

bool is_target(int fd, const std::vector<int>& targets) {
  return std::find(targets.begin(), targets.end(), fd) != targets.end();
}

// A close-on-exec duplicate of fd at a number that is none of the targets;
// the original is closed. -1 when none could be made.
int move_off_targets(int fd, const std::vector<int>& targets) {
  if (!is_target(fd, targets)) return fd;
  std::vector<int> taken;  // duplicates that landed on targets, closed below
  int moved = -1;
  for (size_t tries = 0; tries <= targets.size(); ++tries) {
    moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0 || !is_target(moved, targets)) break;
    taken.push_back(moved);
    moved = -1;
  }
  for (int t : taken) ::close(t);
  ::close(fd);
  return moved;
}

// The body of a new child; it never returns into the launcher.
[[noreturn]] void run_child(ChildEntry entry, const std::vector<int>& fds, const std::vector<int>& targets,
                            const char* directory, std::vector<char*>& argv, const char* name, int status_fd,
                            void* robust_head, size_t robust_size) {
#if defined(__x86_64__)
  // A stack-protector value of its own, so a value guessed in one child says
  // nothing of another or of the service. The frames below this one never
  // return, so none checks the old value.
  uintptr_t guard = 0;
  if (::getrandom(&guard, sizeof guard, GRND_NONBLOCK) == sizeof guard) {
    guard &= ~static_cast<uintptr_t>(0xff);  // a leading zero byte, as the C library makes it
    asm volatile("movq %0, %%fs:0x28" : : "r"(guard) : "memory");
  }
#endif
  if (robust_head) ::syscall(SYS_set_robust_list, robust_head, robust_size);
  int error = 0;
  for (size_t i = 0; i < fds.size() && error == 0; ++i)
    if (::dup2(fds[i], targets[i]) < 0) error = errno;
  if (error == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) {
      error = errno;
    } else if (null != 0) {
      if (::dup2(null, 0) < 0) error = errno;
      ::close(null);
    }
  }
  if (error == 0 && ::chdir(directory) != 0) error = errno;
  if (error != 0) {
    while (::write(status_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  std::vector<int> keep = targets;
  keep.push_back(status_fd);
  utils::sealed_memfd::close_descriptors_except(keep);

  // Signals as a new image starts with them: none ignored, none blocked.
  // (The launcher was forked before the service set any handler; the C
  // library's own signals keep theirs.)
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  ::prctl(PR_SET_NAME, name);
  while (::write(status_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::close(status_fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  entry(static_cast<int>(argv.size() - 1), argv.data());
  // A command line the entry does not know: what a new image would do with it.
  ::execv("/proc/self/exe", argv.data());
  ::_exit(127);
}

struct LauncherState {
  ChildEntry entry = nullptr;
  pid_t* tid_word = nullptr;
  void* robust_head = nullptr;
  size_t robust_size = 0;
};

Reply create_child(const LauncherState& state, std::vector<int>& fds, const std::vector<int>& targets,
                   const std::string& directory, std::vector<std::string>& args) {
  for (int& fd : fds) {
    fd = move_off_targets(fd, targets);
    if (fd < 0) return {-1, errno};
  }
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return {-1, errno};
  status[0] = move_off_targets(status[0], targets);
  status[1] = move_off_targets(status[1], targets);
  if (status[0] < 0 || status[1] < 0) {
    const int error = errno;
    if (status[0] >= 0) ::close(status[0]);
    if (status[1] >= 0) ::close(status[1]);
    return {-1, error};
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string name = args.at(0);
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name.resize(std::min<size_t>(name.size(), 15));

  CloneArgs clone_args;
  clone_args.flags = CLONE_PARENT | (state.tid_word ? CLONE_CHILD_SETTID : 0);
  clone_args.child_tid = reinterpret_cast<uintptr_t>(state.tid_word);
  // With CLONE_PARENT the kernel takes the launcher's own exit signal
  // (SIGCHLD, as fork() made it) and refuses another one.
  clone_args.exit_signal = 0;
  const long pid = ::syscall(SYS_clone3, &clone_args, sizeof clone_args);
  if (pid == 0) {
    ::close(status[0]);
    run_child(state.entry, fds, targets, directory.c_str(), argv, name.c_str(), status[1], state.robust_head,
              state.robust_size);
  }
  const int clone_error = errno;
  ::close(status[1]);
  Reply reply;
  if (pid < 0) {
    reply.error = clone_error;
  } else {
    reply.pid = static_cast<int32_t>(pid);
    int error = 0;
    ssize_t n;
    while ((n = ::read(status[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == sizeof error)
      reply.error = error;
    else if (n != 0)
      reply.error = EIO;
    else
      reply.error = ECHILD;  // it ended before it got ready
  }
  ::close(status[0]);
  return reply;
}

// Reads one request into its parts; false when it is malformed.
bool parse_request(const char* data, size_t size, size_t received_fds, std::vector<int>& targets,
                   std::string& directory, std::vector<std::string>& args) {
  RequestHeader header;
  if (size < sizeof header) return false;
  std::memcpy(&header, data, sizeof header);
  const size_t targets_size = static_cast<size_t>(header.fd_count) * sizeof(int32_t);
  if (header.fd_count != received_fds || header.fd_count > MAX_FDS || header.argc == 0 ||
      size != sizeof header + targets_size + header.directory_size + header.argv_size)
    return false;
  const char* p = data + sizeof header;
  for (uint32_t i = 0; i < header.fd_count; ++i, p += sizeof(int32_t)) {
    int32_t fd = 0;
    std::memcpy(&fd, p, sizeof fd);
    if (fd < 3 || is_target(fd, targets)) return false;
    targets.push_back(fd);
  }
  directory.assign(p, header.directory_size);
  if (directory.empty() || directory.find('\0') != std::string::npos) return false;
  p += header.directory_size;
  const char* end = p + header.argv_size;
  while (p < end) {
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    if (!nul) return false;
    args.emplace_back(p, nul);
    p = nul + 1;
  }
  return args.size() == header.argc;
}

[[noreturn]] void serve(int sock, pid_t parent, ChildEntry entry) {
  // Ends with the service, also when the service is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  utils::sealed_memfd::close_descriptors_except({sock});
  // Each child would do this before its first request.
  utils::curl_handle::preload();
  LauncherState state;
  state.entry = entry;
  state.tid_word = find_tid_word(state.robust_head, state.robust_size);

  std::vector<char> buffer(MAX_REQUEST);
  alignas(cmsghdr) char control[CMSG_SPACE(MAX_FDS * sizeof(int))];
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);  // the service has gone
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    std::vector<int> targets;
    std::string directory;
    std::vector<std::string> args;
    Reply reply{-1, EINVAL};
    if (!(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
        parse_request(buffer.data(), static_cast<size_t>(n), fds.size(), targets, directory, args))
      reply = create_child(state, fds, targets, directory, args);
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    if (::send(sock, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) ::_exit(0);
  }
}

}  // namespace

bool start(ChildEntry entry) {
  utils::MutexLock lock(g_mutex);
  if (g_socket >= 0) return true;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    serve(sv[1], parent, entry);
  }
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return false;
  }
  g_socket = sv[0];
  g_pid = pid;
  return true;
}

bool running() {
  utils::MutexLock lock(g_mutex);
  return g_socket >= 0;
}

pid_t pid() {
  utils::MutexLock lock(g_mutex);
  return g_pid;
}

void stop() {
  utils::MutexLock lock(g_mutex);
  forget_launcher(false);
}

std::optional<pid_t> launch(const fs::path& directory, const std::vector<int>& inherited,
                            const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "launch without a program");
  if (inherited.size() > MAX_FDS) throw std::system_error(EINVAL, std::generic_category(), "too many descriptors");
  for (size_t i = 0; i < inherited.size(); ++i)
    if (inherited[i] < 3 || std::count(inherited.begin(), inherited.end(), inherited[i]) > 1)
      throw std::system_error(EINVAL, std::generic_category(), "descriptor " + std::to_string(inherited[i]));
  const std::string dir = fs::absolute(directory).string();
  std::string args;
  for (const std::string& a : argv) {
    args += a;
    args.push_back('\0');
  }
  RequestHeader header;
  header.argc = static_cast<uint32_t>(argv.size());
  header.fd_count = static_cast<uint32_t>(inherited.size());
  header.directory_size = static_cast<uint32_t>(dir.size());
  header.argv_size = static_cast<uint32_t>(args.size());
  std::string request(reinterpret_cast<const char*>(&header), sizeof header);
  for (int fd : inherited) {
    const int32_t number = fd;
    request.append(reinterpret_cast<const char*>(&number), sizeof number);
  }
  request += dir;
  request += args;
  if (request.size() > MAX_REQUEST) throw std::system_error(E2BIG, std::generic_category(), "launch request");

  alignas(cmsghdr) char control[CMSG_SPACE(MAX_FDS * sizeof(int))] = {};
  iovec iov{request.data(), request.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!inherited.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(inherited.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(inherited.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), inherited.data(), inherited.size() * sizeof(int));
  }

  utils::MutexLock lock(g_mutex);
  if (g_socket < 0) return std::nullopt;
  ssize_t sent;
  while ((sent = ::sendmsg(g_socket, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  Reply reply;
  ssize_t got = -1;
  if (sent == static_cast<ssize_t>(request.size())) {
    while ((got = ::recv(g_socket, &reply, sizeof reply, 0)) < 0 && errno == EINTR) {
    }
  }
  if (got != sizeof reply) {
    forget_launcher(true);
    return std::nullopt;
  }
  if (reply.error != 0) {
    if (reply.pid > 0) {
      int status = 0;
      while (::waitpid(reply.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    throw std::system_error(reply.error, std::generic_category(), "start of " + argv[0] + " through the launcher");
  }
  return static_cast<pid_t>(reply.pid);
}

}  // namespace zavro_agent::actions::agent_launcher
