// The system files and tool outputs that the hardware list reads about the
// host's network and operating system. The first input byte picks what the
// rest is:
//   0: `resolvectl status` (or `systemd-resolve --status`);
//   1: `ip -j address show <interface>`;
//   2: /etc/os-release;
//   3: `lsb_release -a`;
//   4: /etc/resolv.conf;
//   5: /proc/net/route, after a first line with the interface's name;
//   6: /proc/meminfo;
//   7: /proc/cpuinfo;
//   8: `lshw -json`.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zavro_agent/inventory/linux_hardware_network.h"
#include "zavro_agent/inventory/linux_hardware_sources.h"
#include "zavro_agent/inventory/linux_hardware_system.h"

namespace inventory = zavro_agent::inventory;

namespace {

void check_servers(const inventory::DnsConfiguration& found) {
  for (const std::string& server : found.servers)
    if (!inventory::is_valid_dns_address(server)) zavro_fuzz::fail("DNS server that is no address: " + server);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: {
      inventory::DnsConfiguration found{{"127.0.0.53"}, {"lan"}};
      inventory::collect_resolver_status(rest, found);
      check_servers(found);
      if (found.servers.empty() || found.servers[0] != "127.0.0.53") zavro_fuzz::fail("a listed server was lost");
      break;
    }
    case 1:
      inventory::dhcp_enabled_from_ip_json(rest);
      break;
    case 2: {
      const inventory::json facts = inventory::parse_os_release(rest);
      for (const char* key : {"Distributor ID", "Description", "Release", "Codename"})
        if (!facts.contains(key) || !facts[key].is_string()) zavro_fuzz::fail(std::string("os-release fact missing: ") + key);
      break;
    }
    case 3:
      inventory::parse_lsb_release(rest);
      break;
    case 4:
      inventory::parse_resolv_conf(rest);
      break;
    case 5: {
      const size_t line_end = rest.find('\n');
      const std::string name(rest.substr(0, line_end));
      const std::string_view table = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
      try {
        const inventory::json gateway = inventory::default_gateway_from_routes(table, name);
        if (!gateway.is_null() && !inventory::is_valid_dns_address(gateway.get<std::string>()))
          zavro_fuzz::fail("gateway that is no address: " + gateway.dump());
      } catch (const std::invalid_argument&) {
      }
      break;
    }
    case 6:
      inventory::total_memory_from_meminfo(rest);
      break;
    case 7:
      inventory::packages_from_cpuinfo(rest);
      break;
    default:
      try {
        if (!inventory::parse_lshw_output(rest).is_array()) zavro_fuzz::fail("lshw devices are no list");
      } catch (const inventory::json::exception&) {
      }
  }
  return 0;
}
