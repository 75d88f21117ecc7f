// The system, firmware, operating-system, memory, processor, battery and
// video classes of the Linux hardware list, from the DMI tables, lshw,
// /proc and the distribution's release facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zavro_agent/inventory/linux_hardware_sources.h"

namespace zavro_agent::inventory {

using json = nlohmann::ordered_json;

// Key: value lines of `lsb_release -a` output, each split at its first colon and trimmed.
json parse_lsb_release(std::string_view text);

// The distribution facts of /etc/os-release text: Distributor ID (ID with a
// capital first letter), Description (PRETTY_NAME), Release (VERSION_ID),
// Codename (VERSION_CODENAME), each empty when absent.
json parse_os_release(std::string_view text);

// lsb_release -a, else /etc/os-release below the sources' root; an empty
// object when neither can be read (logged).
json get_lsb_release(const HardwareSources& sources);

// The birth time of the path (`stat -c %W`) in local time as YYYYMMDDhhmmss;
// null when the tool fails, the file system records no birth time (0) or the
// time lies before 2005 (logged).
json get_creation_date(const HardwareSources& sources, const std::string& path_to_file);

// MemTotal of /proc/meminfo text, in bytes; nothing when it is absent.
std::optional<std::uint64_t> total_memory_from_meminfo(std::string_view text);

// The model names of /proc/cpuinfo text, one per physical package (the
// "physical id"s; one package when the text has none), with vendor_id.
struct CpuinfoPackage {
  std::string model_name;
  std::string vendor;
};
std::vector<CpuinfoPackage> packages_from_cpuinfo(std::string_view text);

// Win32_BIOS, Win32_ComputerSystem, Win32_ComputerSystemProduct,
// Win32_OperatingSystem, Win32_PhysicalMemory, Win32_Processor,
// Win32_Battery and Win32_VideoController. A source that fails leaves its
// values at their defaults ("N/A", null, an empty list), logged; only a host
// name that cannot be read throws.
json generate_bios_computersystem_inventory(const HardwareSources& sources);

}  // namespace zavro_agent::inventory
