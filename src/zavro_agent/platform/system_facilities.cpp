// Every platform facility of the agent, and this build's binding of each.
// The Windows and macOS bindings belong to those programs (built under
// _WIN32 and __APPLE__), which install them at their start; in this build
// nothing is bound, and a facility asked for reports that it is not
// available on this system.
#include "zavro_agent/platform/bitlocker_tool.h"
#include "zavro_agent/platform/companion_modules.h"
#include "zavro_agent/platform/console.h"
#include "zavro_agent/platform/facility.h"
#include "zavro_agent/platform/local_user_accounts.h"
#include "zavro_agent/platform/registry.h"
#include "zavro_agent/platform/service_control.h"
#include "zavro_agent/platform/system_events.h"
#include "zavro_agent/platform/task_scheduler.h"
#include "zavro_agent/platform/terminal_sessions.h"
#include "zavro_agent/platform/user_process_start.h"
#include "zavro_agent/platform/window_list.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zavro_agent::platform {

namespace {

#ifdef _WIN32
class OwnConsole : public ConsoleDetach {
 public:
  bool free_console(std::string& error) override {
    if (::FreeConsole()) return true;
    error = "FreeConsole failed with error " + std::to_string(::GetLastError());
    return false;
  }
};

std::shared_ptr<ConsoleDetach> system_console() { return std::make_shared<OwnConsole>(); }
#else
std::shared_ptr<ConsoleDetach> system_console() { return nullptr; }
#endif

}  // namespace

const char* registry_view_name(RegistryView view) {
  switch (view) {
    case RegistryView::kWow64_32:
      return "KEY_WOW64_32KEY";
    case RegistryView::kWow64_64:
      return "KEY_WOW64_64KEY";
    case RegistryView::kDefault:
      break;
  }
  return "default";
}

Facility<Registry>& registry() {
  static Facility<Registry> facility("the registry");
  return facility;
}

Facility<BitlockerTool>& bitlocker_tool() {
  static Facility<BitlockerTool> facility("manage-bde");
  return facility;
}

Facility<TaskSchedulerService>& task_scheduler_service() {
  static Facility<TaskSchedulerService> facility("the Task Scheduler");
  return facility;
}

Facility<ServiceControl>& service_control() {
  static Facility<ServiceControl> facility("the Service Control Manager");
  return facility;
}

Facility<LocalUserAccounts>& local_user_accounts() {
  static Facility<LocalUserAccounts> facility("local user management");
  return facility;
}

Facility<WindowsInventoryModule>& windows_inventory() {
  static Facility<WindowsInventoryModule> facility("the module windows_inventory");
  return facility;
}

Facility<WindowMonitoringModule>& window_monitoring() {
  static Facility<WindowMonitoringModule> facility("the module window_monitoring");
  return facility;
}

Facility<MacOsInventoryModule>& macos_inventory() {
  static Facility<MacOsInventoryModule> facility("the module macOS_wmi_inventory");
  return facility;
}

Facility<UserProcessStarter>& user_process_starter() {
  static Facility<UserProcessStarter> facility("starting a program as another user");
  return facility;
}

Facility<WindowList>& window_list() {
  static Facility<WindowList> facility("the window list");
  return facility;
}

Facility<SystemEventSource>& system_event_source() {
  static Facility<SystemEventSource> facility("the system event notification service");
  return facility;
}

Facility<TerminalSessions>& terminal_sessions() {
  static Facility<TerminalSessions> facility("the terminal-session service");
  return facility;
}

Facility<ConsoleDetach>& process_console() {
  static Facility<ConsoleDetach> facility("the console", system_console());
  return facility;
}

Facility<CodePages>& code_pages() {
  static Facility<CodePages> facility("the console's code pages");
  return facility;
}

}  // namespace zavro_agent::platform
