#include "zavro_agent/utils/windows_conhost.h"

#include <spdlog/spdlog.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "zavro_agent/utils/platform.h"

namespace zavro_agent::utils::windows_conhost {

namespace {

class OwnConsole : public ConsoleDetach {
 public:
  bool free_console(std::string& error) override {
#ifdef _WIN32
    if (::FreeConsole()) return true;
    error = "FreeConsole failed with error " + std::to_string(::GetLastError());
    return false;
#else
    error = "no console to detach on this system";
    return false;
#endif
  }
};

}  // namespace

ConsoleDetach& process_console() {
  static OwnConsole console;
  return console;
}

void free_conhost(ConsoleDetach& console) {
  if (!platform::is_windows()) {
    spdlog::debug("free_conhost: not required on this platform");
    return;
  }
  try {
    std::string error;
    if (!console.free_console(error)) spdlog::error("free_conhost: unable to detach from the console: {}", error);
  } catch (const std::exception& ex) {
    spdlog::error("free_conhost: unable to detach from the console: {}", ex.what());
  }
}

}  // namespace zavro_agent::utils::windows_conhost
