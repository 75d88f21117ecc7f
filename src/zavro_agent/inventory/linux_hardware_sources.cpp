#include "zavro_agent/inventory/linux_hardware_sources.h"

#include <spdlog/spdlog.h>

#include "zavro_agent/inventory/linux_disks.h"
#include "zavro_agent/inventory/linux_hardware_network.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::inventory {

namespace process_runner = utils::process_runner;

fs::path HardwareSources::file(std::string_view absolute_name) const {
  while (absolute_name.starts_with('/')) absolute_name.remove_prefix(1);
  return root / absolute_name;
}

HardwareSources system_hardware_sources() {
  HardwareSources sources;
  sources.run = [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return process_runner::run_captured(argv, timeout);
  };
  sources.load_dmi = []() -> std::unique_ptr<DMIParse> { return std::make_unique<DMIDecode>(); };
  sources.list_interfaces = list_network_interfaces;
  sources.hardware_address = getHwAddr;
  sources.host_identity = get_hostname_and_domain;
  sources.disk_drives = generate_disk_drives;
  return sources;
}

json parse_lshw_output(std::string_view text) {
  // A stray byte in one device's text must not cost the whole list.
  const std::string trimmed = utils::string_utils::trim(utils::utf8::to_valid_utf8(text));
  json parsed = json::parse(trimmed, nullptr, false);
  // Some versions print the devices one after the other, separated by commas.
  if (parsed.is_discarded() && trimmed.starts_with('{')) parsed = json::parse("[" + trimmed + "]", nullptr, false);
  if (parsed.is_discarded()) parsed = json::parse(trimmed);  // throws with the parser's reason
  if (parsed.is_object()) return json::array({std::move(parsed)});
  if (!parsed.is_array()) return json::array();
  json devices = json::array();
  for (auto& device : parsed)
    if (device.is_object()) devices.push_back(std::move(device));
  return devices;
}

json get_lshw_as_json(const HardwareSources& sources, const std::string& hw_class) {
  const std::string command = "lshw -json -c " + hw_class + " -quiet";
  const auto run = sources.run({"lshw", "-json", "-c", hw_class, "-quiet"}, LSHW_TIMEOUT);
  std::string error;
  if (!run.started)
    error = run.err;
  else if (run.timed_out)
    error = "timed out";
  else if (run.exit_status != 0)
    error = "exit status " + std::to_string(run.exit_status) + ": " + utils::string_utils::trim(run.err);
  if (error.empty()) {
    try {
      return parse_lshw_output(run.out);
    } catch (const std::exception& ex) {
      error = ex.what();
    }
  }
  spdlog::warn("{} failed: {}", command, error);
  return json::array();
}

}  // namespace zavro_agent::inventory
