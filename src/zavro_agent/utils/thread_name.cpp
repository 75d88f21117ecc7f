#include "zavro_agent/utils/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace zavro_agent::utils {

namespace {
std::atomic<int> g_thread_counter{0};

std::string default_name() {
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "MainThread";
  return "Thread-" + std::to_string(++g_thread_counter);
}

thread_local std::string t_name;
}  // namespace

void set_current_thread_name(const std::string& name) {
  t_name = name;
  // The kernel keeps 15 characters; good enough for ps and gdb.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

const std::string& current_thread_name() {
  if (t_name.empty()) t_name = default_name();
  return t_name;
}

}  // namespace zavro_agent::utils
