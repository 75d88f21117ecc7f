// Where the Linux hardware collectors take their facts from: files below a
// root directory (/proc, /etc), outside tools, the firmware's DMI tables, the
// network interfaces. The computer's own sources by default; tests hand in a
// fake tree and stand-ins.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/inventory/dmi_parse.h"
#include "zavro_agent/inventory/host_identity.h"
#include "zavro_agent/utils/process_runner.h"

namespace zavro_agent::inventory {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Time limits of the outside tools; a tool that passes its limit counts as failed.
inline constexpr std::chrono::seconds HARDWARE_TOOL_TIMEOUT{30};
// lshw probes the buses and takes longer on large servers.
inline constexpr std::chrono::seconds LSHW_TIMEOUT{120};

struct Ipv4Address {
  std::string address;
  std::optional<std::string> netmask;  // dotted; nothing when the system gives none
};

struct NetworkInterface {
  std::string name;
  std::vector<Ipv4Address> ipv4;  // in the order the system lists them
};

struct HardwareSources {
  using ToolRunner = std::function<utils::process_runner::CapturedRun(const std::vector<std::string>& argv,
                                                                      std::chrono::milliseconds timeout)>;

  // Files are read below this directory: proc/meminfo, proc/cpuinfo,
  // proc/net/route, etc/resolv.conf, etc/os-release, usr/sbin/ip.
  fs::path root = "/";
  // Runs lshw, lsb_release, stat, ip, resolvectl and systemd-resolve.
  ToolRunner run;
  // The parsed DMI tables; throws DmiError when they cannot be read.
  std::function<std::unique_ptr<DMIParse>()> load_dmi;
  // The interfaces in the system's order; throws std::system_error.
  std::function<std::vector<NetworkInterface>()> list_interfaces;
  // Six upper-case hexadecimal pairs joined by ":"; throws std::system_error
  // (for example when the interface has vanished).
  std::function<std::string(const std::string& interface_name)> hardware_address;
  std::function<HostIdentity()> host_identity;
  // The five disk classes.
  std::function<json()> disk_drives;

  // A file below root, given by its absolute name on the computer.
  fs::path file(std::string_view absolute_name) const;
};

// The computer's own sources.
HardwareSources system_hardware_sources();

// The device list of `lshw -json -c <class> -quiet` output. lshw versions
// that print one object, or objects separated by commas without brackets, are
// read as a list too; bytes that are not UTF-8 become U+FFFD. Throws nlohmann::json::exception for other text
// (parse_error, or out_of_range for a number too large).
json parse_lshw_output(std::string_view text);

// Runs `lshw -json -c <hw_class> -quiet` (classes processor, display,
// network); an empty list when the tool fails or prints no JSON (logged).
json get_lshw_as_json(const HardwareSources& sources, const std::string& hw_class);

}  // namespace zavro_agent::inventory
