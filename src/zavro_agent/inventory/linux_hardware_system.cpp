#include "zavro_agent/inventory/linux_hardware_system.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <exception>
#include <map>

#include <spdlog/spdlog.h>

#include "zavro_agent/inventory/hardware_list.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/string_utils.h"

namespace zavro_agent::inventory {

using utils::string_utils::trim;

namespace {

// The build number that the server expects of every Linux computer.
constexpr int LINUX_BUILD_NUMBER = 20348;

std::vector<std::string_view> lines_of(std::string_view text) { return utils::string_utils::split_lines(text); }

std::string strip_double_quotes(std::string_view value) {
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return std::string(value);
}

// A field of a DMI record as text, null when the record lacks it.
json dmi_value(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? *it : json(nullptr);
}

json text_or_na(const json& element, const char* key) {
  const auto it = element.find(key);
  return it != element.end() && !it->is_null() ? *it : json(NOT_AVAILABLE);
}

std::string processor_id(const json& record, int cpu_no) {
  const auto it = record.find("ID");
  if (it == record.end() || !it->is_string()) {
    spdlog::warn("Processor {}: the DMI record holds no readable ID", cpu_no);
    return NOT_AVAILABLE;
  }
  std::string id = it->get<std::string>();
  std::erase(id, ' ');
  return id;
}

json processor_entry(json description, json manufacturer, json max_clock_speed, json name, json processor_id,
                     int cpu_no) {
  json entry = json::object();
  entry["Description"] = std::move(description);
  entry["Manufacturer"] = std::move(manufacturer);
  entry["MaxClockSpeed"] = std::move(max_clock_speed);
  entry["Name"] = std::move(name);
  entry["ProcessorId"] = std::move(processor_id);
  entry["Revision"] = 0;
  entry["SocketDesignation"] = "CPU " + std::to_string(cpu_no);
  return entry;
}

json processors(const HardwareSources& sources, const DMIParse* dmi) {
  json list = json::array();
  int cpu_no = 0;
  if (dmi != nullptr) {
    const std::string cpu_type = dmi->cpu_type();
    for (const json& record : dmi->get("Processor")) {
      list.push_back(processor_entry(cpu_type, dmi_value(record, "Manufacturer"), dmi_value(record, "Max Speed"),
                                     text_or_na(record, "Version"), processor_id(record, cpu_no), cpu_no));
      ++cpu_no;
    }
  }
  if (!list.empty()) return list;

  spdlog::warn("no processors found in dmi, trying lshw -json -c processor -quiet");
  for (const json& device : get_lshw_as_json(sources, "processor")) {
    list.push_back(processor_entry(text_or_na(device, "product"), text_or_na(device, "vendor"),
                                   text_or_na(device, "capacity"), text_or_na(device, "product"), NOT_AVAILABLE,
                                   cpu_no));
    ++cpu_no;
  }
  if (!list.empty()) return list;

  // Neither DMI nor lshw (a container, a minimal installation): the kernel's view.
  const auto cpuinfo = utils::fs_utils::read_file(sources.file("/proc/cpuinfo"));
  if (!cpuinfo) {
    spdlog::warn("no processors found: /proc/cpuinfo cannot be read");
    return list;
  }
  for (const CpuinfoPackage& package : packages_from_cpuinfo(*cpuinfo)) {
    const json name = package.model_name.empty() ? json(NOT_AVAILABLE) : json(package.model_name);
    const json vendor = package.vendor.empty() ? json(NOT_AVAILABLE) : json(package.vendor);
    list.push_back(processor_entry(name, vendor, NOT_AVAILABLE, name, NOT_AVAILABLE, cpu_no));
    ++cpu_no;
  }
  return list;
}

json operating_system_entry(const HardwareSources& sources) {
  const json release = get_lsb_release(sources);
  json entry = json::object();
  entry["BuildNumber"] = LINUX_BUILD_NUMBER;
  entry["CSDVersion"] = nullptr;
  entry["Caption"] = release.contains("Description") ? release["Description"] : json(nullptr);
  entry["InstallDate"] = get_creation_date(sources, "/");
  entry["OSArchitecture"] = sizeof(void*) == 8 ? "64bit" : "32bit";
  entry["OSLanguage"] = 0;
  entry["OperatingSystemSKU"] = 0;
  entry["ServicePackMajorVersion"] = 0;
  entry["ServicePackMinorVersion"] = 0;
  return entry;
}

json physical_memory_entry(const HardwareSources& sources) {
  std::optional<std::uint64_t> total;
  if (const auto meminfo = utils::fs_utils::read_file(sources.file("/proc/meminfo")))
    total = total_memory_from_meminfo(*meminfo);
  if (!total) spdlog::warn("The total memory cannot be read from /proc/meminfo");
  json entry = json::object();
  entry["Capacity"] = total ? std::to_string(*total) : std::string(NOT_AVAILABLE);
  entry["DeviceLocator"] = "RAM slot #0";
  entry["Manufacturer"] = "Memory";
  return entry;
}

}  // namespace

json parse_lsb_release(std::string_view text) {
  json facts = json::object();
  for (const std::string_view line : lines_of(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    facts[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  return facts;
}

json parse_os_release(std::string_view text) {
  std::map<std::string, std::string> values;
  for (const std::string_view raw : lines_of(text)) {
    const std::string line = trim(raw);
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    values[line.substr(0, equals)] = strip_double_quotes(std::string_view(line).substr(equals + 1));
  }
  const auto value = [&](const char* key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  std::string id = utils::string_utils::to_lower(value("ID"));
  if (!id.empty()) id[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(id[0])));
  json facts = json::object();
  facts["Distributor ID"] = id;
  facts["Description"] = value("PRETTY_NAME");
  facts["Release"] = value("VERSION_ID");
  facts["Codename"] = value("VERSION_CODENAME");
  return facts;
}

json get_lsb_release(const HardwareSources& sources) {
  const auto run = sources.run({"lsb_release", "-a"}, HARDWARE_TOOL_TIMEOUT);
  if (run.started && !run.timed_out && run.exit_status == 0) return parse_lsb_release(run.out);
  spdlog::warn("lsb_release not available, falling back to /etc/os-release");
  const auto text = utils::fs_utils::read_file(sources.file("/etc/os-release"));
  if (!text) {
    spdlog::warn("/etc/os-release not found");
    return json::object();
  }
  return parse_os_release(*text);
}

json get_creation_date(const HardwareSources& sources, const std::string& path_to_file) {
  try {
    const auto run = sources.run({"stat", "-c", "%W", path_to_file}, HARDWARE_TOOL_TIMEOUT);
    if (!run.started || run.timed_out || run.exit_status != 0)
      throw std::runtime_error(run.started ? "stat failed: " + trim(run.err) : run.err);
    const std::string text = trim(run.out);
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
      throw std::runtime_error("not a number of seconds: '" + text + "'");

    std::tm oldest{};
    oldest.tm_year = 2005 - 1900;
    oldest.tm_mday = 1;
    oldest.tm_isdst = -1;
    const std::time_t birth = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&birth, &local) == nullptr) throw std::runtime_error("time out of range");
    char formatted[32] = {};
    std::strftime(formatted, sizeof formatted, "%Y%m%d%H%M%S", &local);
    if (birth < std::mktime(&oldest)) {
      spdlog::warn("creation time of {} is too old: {}", path_to_file, formatted);
      return nullptr;
    }
    return formatted;
  } catch (const std::exception& ex) {
    spdlog::warn("get_creation_date {} failed: {}", path_to_file, ex.what());
    return nullptr;
  }
}

std::optional<std::uint64_t> total_memory_from_meminfo(std::string_view text) {
  for (const std::string_view line : lines_of(text)) {
    if (!line.starts_with("MemTotal:")) continue;
    const std::string value = trim(line.substr(9));
    std::uint64_t kib = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
    if (ec != std::errc() || end == value.data()) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::vector<CpuinfoPackage> packages_from_cpuinfo(std::string_view text) {
  std::vector<CpuinfoPackage> packages;
  std::vector<std::string> seen_ids;
  CpuinfoPackage current;
  std::optional<std::string> physical_id;
  bool in_processor = false;
  const auto finish = [&] {
    if (!in_processor) return;
    const std::string id = physical_id.value_or("");
    if (std::find(seen_ids.begin(), seen_ids.end(), id) == seen_ids.end()) {
      seen_ids.push_back(id);
      packages.push_back(current);
    }
    current = {};
    physical_id.reset();
    in_processor = false;
  };
  for (const std::string_view line : lines_of(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = trim(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (key == "processor") {
      finish();
      in_processor = true;
    } else if (key == "model name") {
      current.model_name = value;
    } else if (key == "vendor_id") {
      current.vendor = value;
    } else if (key == "physical id") {
      physical_id = value;
    }
  }
  finish();
  return packages;
}

json generate_bios_computersystem_inventory(const HardwareSources& sources) {
  const HostIdentity identity = sources.host_identity();

  std::unique_ptr<DMIParse> dmi;
  try {
    dmi = sources.load_dmi();
  } catch (const std::exception& ex) {
    spdlog::warn("dmidecode failed: {}", ex.what());
  }
  json bios = json::object();
  json system = json::object();
  json batteries = json::array();
  std::string model = NOT_AVAILABLE;
  std::string manufacturer = NOT_AVAILABLE;
  if (dmi) {
    if (const auto records = dmi->get("BIOS"); !records.empty()) bios = records.front();
    if (const auto records = dmi->get("System"); !records.empty()) system = records.front();
    try {
      model = dmi->model();
      manufacturer = dmi->manufacturer();
    } catch (const DmiError&) {
      // No System record: both stay "N/A".
    }
    for (const json& record : dmi->get("Portable Battery")) batteries.push_back(record);
  }

  json classes = json::object();
  json bios_entry = json::object();
  bios_entry["Manufacturer"] = dmi_value(bios, "Vendor");
  bios_entry["Name"] = dmi_value(bios, "Release Date");
  bios_entry["SMBIOSBIOSVersion"] = dmi_value(bios, "BIOS Revision");
  bios_entry["SerialNumber"] = dmi_value(system, "UUID");
  bios_entry["Version"] = dmi_value(bios, "Vendor");
  classes["Win32_BIOS"] = json::array({bios_entry});

  classes["Win32_ComputerSystem"] = json::array({computer_system_entry(identity, manufacturer, model)});

  json product = json::object();
  product["IdentifyingNumber"] = dmi_value(system, "UUID");
  product["Name"] = model;
  product["UUID"] = system.contains("UUID") ? dmi_value(system, "UUID") : json(NOT_AVAILABLE);
  classes["Win32_ComputerSystemProduct"] = json::array({product});

  classes["Win32_OperatingSystem"] = json::array({operating_system_entry(sources)});
  classes["Win32_PhysicalMemory"] = json::array({physical_memory_entry(sources)});
  classes["Win32_Processor"] = processors(sources, dmi.get());

  json battery_entries = json::array();
  for (const json& record : batteries) {
    json entry = json::object();
    entry["Name"] = dmi_value(record, "Name");
    entry["Status"] = "OK";
    entry["BatteryStatus"] = 0;
    entry["designCapacity"] = dmi_value(record, "Design Capacity");
    entry["fullChargeCapacity"] = dmi_value(record, "Design Capacity");
    battery_entries.push_back(std::move(entry));
  }
  classes["Win32_Battery"] = std::move(battery_entries);

  json video = json::array();
  for (const json& device : get_lshw_as_json(sources, "display")) {
    json entry = json::object();
    entry["Name"] = text_or_na(device, "product");
    entry["Caption"] = text_or_na(device, "product");
    entry["Description"] = text_or_na(device, "product");
    entry["AdapterRAM"] = 0;
    video.push_back(std::move(entry));
  }
  classes["Win32_VideoController"] = std::move(video);
  return classes;
}

}  // namespace zavro_agent::inventory
