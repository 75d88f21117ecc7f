// The system's side of every facility slot. The Windows and macOS bindings
// belong to those programs (built under _WIN32 and __APPLE__); in this
// build each facility reports at its first use that it is not available.
#include "zavro_agent/platform/bitlocker_tool.h"
#include "zavro_agent/platform/companion_modules.h"
#include "zavro_agent/platform/facility.h"
#include "zavro_agent/platform/local_user_accounts.h"
#include "zavro_agent/platform/registry.h"
#include "zavro_agent/platform/service_configuration.h"
#include "zavro_agent/platform/task_scheduler.h"

namespace zavro_agent::platform {

namespace {

class NoRegistry : public Registry {
 public:
  std::unique_ptr<RegistryKey> open_local_machine(const std::string&, RegistryView) override {
    throw PlatformUnavailable("the registry");
  }
  std::string machine_type() override { throw PlatformUnavailable("the registry"); }
};

class NoBitlockerTool : public BitlockerTool {
 public:
  bool drive_exists(char) override { return false; }
  utils::process_runner::CapturedRun run(const std::vector<std::string>&, std::chrono::milliseconds) override {
    throw PlatformUnavailable("manage-bde");
  }
};

class NoTaskScheduler : public TaskSchedulerService {
 public:
  std::unique_ptr<TaskScheduler> connect() override { throw PlatformUnavailable("the Task Scheduler"); }
};

class NoServiceControl : public ServiceControl {
 public:
  std::unique_ptr<ServiceControlManager> open_manager() override {
    throw PlatformUnavailable("the Service Control Manager");
  }
};

class NoLocalUserAccounts : public LocalUserAccounts {
 public:
  [[noreturn]] static void unavailable() { throw PlatformUnavailable("local user management"); }
  std::vector<LocalUser> list_users() override { unavailable(); }
  std::optional<LocalUser> find_user(const std::string&) override { unavailable(); }
  void create_user(const NewLocalUser&) override { unavailable(); }
  void delete_user(const std::string&) override { unavailable(); }
  void set_enabled(const std::string&, bool) override { unavailable(); }
  void set_expiry(const std::string&, const std::optional<std::string>&) override { unavailable(); }
  void set_password(const std::string&, const std::string&) override { unavailable(); }
  void set_details(const std::string&, const std::string&, const std::string&) override { unavailable(); }
  void add_to_group(const std::string&, const std::string&) override { unavailable(); }
  void remove_from_group(const std::string&, const std::string&) override { unavailable(); }
};

class NoWindowsInventory : public WindowsInventoryModule {
 public:
  std::string get_register_json(const std::filesystem::path&) override {
    throw PlatformUnavailable("the module windows_inventory");
  }
};

class NoWindowMonitoring : public WindowMonitoringModule {
 public:
  json reboot_pending() override { throw PlatformUnavailable("the module window_monitoring"); }
};

class NoMacOsInventory : public MacOsInventoryModule {
 public:
  std::string get_register_json() override { throw PlatformUnavailable("the module macOS_wmi_inventory"); }
  json get_software_inventory() override { throw PlatformUnavailable("the module macOS_wmi_inventory"); }
};

template <class Facility, class System>
FacilitySlot<Facility>& slot() {
  static System system;
  static FacilitySlot<Facility> slot(system);
  return slot;
}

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

Registry& registry() { return slot<Registry, NoRegistry>().get(); }
void install_registry(Registry* stand_in) { slot<Registry, NoRegistry>().install(stand_in); }

BitlockerTool& bitlocker_tool() { return slot<BitlockerTool, NoBitlockerTool>().get(); }
void install_bitlocker_tool(BitlockerTool* stand_in) { slot<BitlockerTool, NoBitlockerTool>().install(stand_in); }

TaskSchedulerService& task_scheduler_service() { return slot<TaskSchedulerService, NoTaskScheduler>().get(); }
void install_task_scheduler_service(TaskSchedulerService* stand_in) {
  slot<TaskSchedulerService, NoTaskScheduler>().install(stand_in);
}

ServiceControl& service_control() { return slot<ServiceControl, NoServiceControl>().get(); }
void install_service_control(ServiceControl* stand_in) { slot<ServiceControl, NoServiceControl>().install(stand_in); }

LocalUserAccounts& local_user_accounts() { return slot<LocalUserAccounts, NoLocalUserAccounts>().get(); }
void install_local_user_accounts(LocalUserAccounts* stand_in) {
  slot<LocalUserAccounts, NoLocalUserAccounts>().install(stand_in);
}

WindowsInventoryModule& windows_inventory() { return slot<WindowsInventoryModule, NoWindowsInventory>().get(); }
void install_windows_inventory(WindowsInventoryModule* stand_in) {
  slot<WindowsInventoryModule, NoWindowsInventory>().install(stand_in);
}

WindowMonitoringModule& window_monitoring() { return slot<WindowMonitoringModule, NoWindowMonitoring>().get(); }
void install_window_monitoring(WindowMonitoringModule* stand_in) {
  slot<WindowMonitoringModule, NoWindowMonitoring>().install(stand_in);
}

MacOsInventoryModule& macos_inventory() { return slot<MacOsInventoryModule, NoMacOsInventory>().get(); }
void install_macos_inventory(MacOsInventoryModule* stand_in) {
  slot<MacOsInventoryModule, NoMacOsInventory>().install(stand_in);
}

}  // namespace zavro_agent::platform
