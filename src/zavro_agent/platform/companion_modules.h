// The agent's companion modules on Windows and macOS, which this program
// calls but does not contain: the hardware inventories and the reboot flags.
// Their bindings live with those programs (_WIN32, __APPLE__); this build has none.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/platform/facility.h"

namespace zavro_agent::platform {

using json = nlohmann::ordered_json;

// windows_inventory
class WindowsInventoryModule {
 public:
  virtual ~WindowsInventoryModule() = default;
  // The HardwareList as JSON text, gathered by the queries of the file.
  virtual std::string get_register_json(const std::filesystem::path& query_file) = 0;
};

// window_monitoring
class WindowMonitoringModule {
 public:
  virtual ~WindowMonitoringModule() = default;
  // RebootRequired: Overall_Reboot_Required, Component_Based_Servicing, Auto_Update, Session_Manager.
  virtual json reboot_pending() = 0;
};

// macOS_wmi_inventory
class MacOsInventoryModule {
 public:
  virtual ~MacOsInventoryModule() = default;
  virtual std::string get_register_json() = 0;  // the HardwareList as JSON text
  virtual json get_software_inventory() = 0;    // the software list
};

Facility<WindowsInventoryModule>& windows_inventory();
Facility<WindowMonitoringModule>& window_monitoring();
Facility<MacOsInventoryModule>& macos_inventory();

}  // namespace zavro_agent::platform
