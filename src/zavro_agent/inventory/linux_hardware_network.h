// The network classes of the Linux hardware list: one Win32_NetworkAdapter
// and one Win32_NetworkAdapterConfiguration entry per IPv4 address of an
// interface with a hardware address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/inventory/linux_hardware_sources.h"

namespace zavro_agent::inventory {

using json = nlohmann::ordered_json;

struct DnsConfiguration {
  std::vector<std::string> servers;
  std::vector<std::string> domains;
};

// The interfaces of this computer with their IPv4 addresses, in the order in
// which the system lists them. Throws std::system_error.
std::vector<NetworkInterface> list_network_interfaces();

// The interface's hardware address (SIOCGIFHWADDR) as six upper-case
// hexadecimal pairs joined by ":". Throws std::system_error, for example
// when the interface no longer exists.
std::string getHwAddr(const std::string& interface_name);

// The default gateway of the interface from the text of /proc/net/route: the
// first line of the interface with destination 00000000 and flags exactly
// 0003, its gateway in dotted form; null when there is none.
json default_gateway_from_routes(std::string_view route_table, const std::string& interface_name);
// The same from the route file below the sources' root; null when it cannot be read (logged).
json getDefaultGateway(const HardwareSources& sources, const std::string& interface_name);

// Four dot-separated numbers 0..255, or text of hexadecimal digits and colons holding a colon.
bool is_valid_dns_address(std::string_view text);

// nameserver lines give the servers, search and domain lines the domains (duplicates kept).
DnsConfiguration parse_resolv_conf(std::string_view text);

// Adds the servers and domains of `resolvectl status` (or `systemd-resolve
// --status`) output that are not listed yet.
void collect_resolver_status(std::string_view output, DnsConfiguration& found);

// resolv.conf, and the resolver service behind a local stub resolver.
DnsConfiguration get_dns_configuration(const HardwareSources& sources);

// Whether the first address of `ip -j address show <interface>` output is a dynamic (DHCP) one.
bool dhcp_enabled_from_ip_json(std::string_view text);

// Win32_NetworkAdapter and Win32_NetworkAdapterConfiguration. An interface
// whose hardware address cannot be read (vanished, request refused) is left
// out with a warning; when the interfaces cannot be listed both classes are
// empty (logged).
json generate_network_inventory(const HardwareSources& sources);

}  // namespace zavro_agent::inventory
