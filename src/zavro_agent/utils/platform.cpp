#include "zavro_agent/utils/platform.h"

#include <sys/utsname.h>

#include <mutex>

namespace zavro_agent::utils::platform {

namespace {
std::mutex g_mutex;
std::string g_override;
}  // namespace

std::string system_name() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_override.empty()) return g_override;
  }
  struct utsname u {};
  if (::uname(&u) == 0) return u.sysname;
  return "Linux";
}

void set_system_name_for_tests(const std::string& name) {
  std::lock_guard lock(g_mutex);
  g_override = name;
}

}  // namespace zavro_agent::utils::platform
