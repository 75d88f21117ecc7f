#include "zavro_agent/inventory/hardware_list.h"

#include <spdlog/spdlog.h>

namespace zavro_agent::inventory {

json empty_hardware_list() {
  json list = json::object();
  for (const char* name : HARDWARE_CLASSES) list[name] = json::array();
  return list;
}

json computer_system_entry(const HostIdentity& identity, const std::string& manufacturer, const std::string& model) {
  json entry = json::object();
  entry["DNSHostName"] = identity.host;
  entry["Domain"] = identity.domain;
  entry["Manufacturer"] = manufacturer;
  entry["Model"] = model;
  return entry;
}

json get_hardware_list() {
  spdlog::info("load hardware_inventory");
  json list = empty_hardware_list();
  list["Win32_ComputerSystem"] = json::array({computer_system_entry(get_hostname_and_domain())});
  spdlog::info("end");
  return list;
}

}  // namespace zavro_agent::inventory
