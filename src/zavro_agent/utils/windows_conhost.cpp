#include "zavro_agent/utils/windows_conhost.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <string>

#include "zavro_agent/platform/console.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::utils::windows_conhost {

void free_conhost() {
  if (!platform::is_windows()) {
    spdlog::debug("free_conhost: not required on this platform");
    return;
  }
  try {
    std::string error;
    if (!::zavro_agent::platform::process_console().require()->free_console(error))
      spdlog::error("free_conhost: unable to detach from the console: {}", error);
  } catch (const std::exception& ex) {
    spdlog::error("free_conhost: unable to detach from the console: {}", ex.what());
  }
}

}  // namespace zavro_agent::utils::windows_conhost
