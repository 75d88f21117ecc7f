// The hardware part of the inventory records: Windows management class names
// mapped to lists of objects with the Windows property names, so that the
// server treats Linux and Windows computers alike.
#pragma once

#include <array>

#include <nlohmann/json.hpp>

#include "zavro_agent/inventory/host_identity.h"
#include "zavro_agent/inventory/linux_hardware_sources.h"

namespace zavro_agent::inventory {

using json = nlohmann::ordered_json;

// Every class of a Linux hardware list, in the order in which the list holds them.
inline constexpr std::array<const char*, 20> HARDWARE_CLASSES = {
    "Win32_LogicalDisk",
    "Win32_DiskDrive",
    "Win32_DiskPartition",
    "Win32_LogicalDiskToPartition",
    "Win32_DiskDriveToDiskPartition",
    "Win32_BIOS",
    "Win32_ComputerSystem",
    "Win32_ComputerSystemProduct",
    "Win32_OperatingSystem",
    "Win32_PhysicalMemory",
    "Win32_Processor",
    "Win32_Battery",
    "Win32_VideoController",
    "Win32_NetworkAdapter",
    "Win32_NetworkAdapterConfiguration",
    "Win32_SoundDevice",
    "Win32_Printer",
    "Win32_PrinterConfiguration",
    "Win32_PrinterDriver",
    "Win32_DesktopMonitor",
};

// Manufacturer and model when the firmware tables tell nothing.
inline constexpr const char* NOT_AVAILABLE = "N/A";

// Every class in order, each an empty list. Collectors fill a class by
// assigning its key, which keeps its place.
json empty_hardware_list();

// The one Win32_ComputerSystem object: DNSHostName, Domain, Manufacturer, Model.
json computer_system_entry(const HostIdentity& identity, const std::string& manufacturer = NOT_AVAILABLE,
                           const std::string& model = NOT_AVAILABLE);

// The five classes that Linux leaves empty: Win32_SoundDevice,
// Win32_Printer, Win32_PrinterConfiguration, Win32_PrinterDriver,
// Win32_DesktopMonitor.
json generate_other_inventory();

// Replaces every text that is not valid UTF-8 (it has no JSON form) by
// "not serializable", in place.
void replace_unserializable_texts(json& value);

// The hardware list from the given sources: the disk classes, the system and
// firmware classes, the network classes and the empty ones, in this order. A
// source that fails leaves its classes empty or its values at their defaults
// (logged); only a host name that cannot be read throws.
json get_hardware_list(const HardwareSources& sources);

// This computer's hardware list. Throws when the host name cannot be read.
json get_hardware_list();

}  // namespace zavro_agent::inventory
