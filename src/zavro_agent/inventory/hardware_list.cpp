#include "zavro_agent/inventory/hardware_list.h"

#include <functional>

#include <spdlog/spdlog.h>

#include "zavro_agent/inventory/linux_hardware_network.h"
#include "zavro_agent/inventory/linux_hardware_system.h"
#include "zavro_agent/utils/utf8.h"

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

namespace {

// Takes the classes of one collector into the list; a collector that fails
// on something it does not contain itself leaves its classes as they are.
void merge_classes(json& list, const char* collector, const std::function<json()>& collect) {
  json classes;
  try {
    classes = collect();
  } catch (const std::exception& ex) {
    spdlog::error("hardware inventory: {} failed: {}", collector, ex.what());
    return;
  }
  if (!classes.is_object()) return;
  for (auto& [name, entries] : classes.items())
    if (list.contains(name) && entries.is_array()) list[name] = std::move(entries);
}

}  // namespace

json generate_other_inventory() {
  json classes = json::object();
  for (const char* name :
       {"Win32_SoundDevice", "Win32_Printer", "Win32_PrinterConfiguration", "Win32_PrinterDriver",
        "Win32_DesktopMonitor"})
    classes[name] = json::array();
  return classes;
}

void replace_unserializable_texts(json& value) {
  if (value.is_string()) {
    if (!utils::utf8::is_valid_utf8(value.get_ref<const std::string&>())) value = "not serializable";
  } else if (value.is_structured()) {
    for (auto& item : value) replace_unserializable_texts(item);
  }
}

json get_hardware_list(const HardwareSources& sources) {
  spdlog::info("load hardware_inventory");
  // Without its name the computer cannot register: that failure is passed on.
  HardwareSources named = sources;
  named.host_identity = [identity = sources.host_identity()] { return identity; };
  json list = empty_hardware_list();
  merge_classes(list, "disk inventory", sources.disk_drives);
  merge_classes(list, "system inventory", [&] { return generate_bios_computersystem_inventory(named); });
  merge_classes(list, "network inventory", [&] { return generate_network_inventory(sources); });
  merge_classes(list, "other inventory", generate_other_inventory);
  replace_unserializable_texts(list);
  spdlog::info("end");
  return list;
}

json get_hardware_list() { return get_hardware_list(system_hardware_sources()); }

}  // namespace zavro_agent::inventory
