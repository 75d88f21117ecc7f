#include "zavro_agent/inventory/linux_hardware_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::inventory {

using utils::string_utils::trim;

namespace {

constexpr const char* NO_HARDWARE_ADDRESS = "00:00:00:00:00:00";

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::vector<std::string_view> lines_of(std::string_view text) { return utils::string_utils::split_lines(text); }

std::string dotted(const sockaddr* address) {
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

void add_unlisted(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The text after the first colon, trimmed.
std::string after_colon(std::string_view line) {
  const auto colon = line.find(':');
  return colon == std::string_view::npos ? std::string() : trim(line.substr(colon + 1));
}

bool starts_with_blank(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The element of the lshw network list that describes the interface; an
// empty object when there is none.
json lshw_element_of(const json& devices, const std::string& interface_name) {
  for (const json& device : devices) {
    const auto name = device.find("logicalname");
    if (name == device.end()) continue;
    if (name->is_string() && name->get<std::string>() == interface_name) return device;
    if (name->is_array() && std::find(name->begin(), name->end(), json(interface_name)) != name->end()) return device;
  }
  return json::object();
}

std::string text_or(const json& element, const char* key, const std::string& fallback) {
  const auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool interface_uses_dhcp(const HardwareSources& sources, const std::string& interface_name) {
  std::error_code ec;
  const std::string ip_cmd = fs::exists(sources.file("/usr/sbin/ip"), ec) ? "/usr/sbin/ip" : "ip";
  const auto run = sources.run({ip_cmd, "-j", "address", "show", interface_name}, HARDWARE_TOOL_TIMEOUT);
  std::string error;
  if (!run.started)
    error = run.err;
  else if (run.timed_out)
    error = "timed out";
  else if (run.exit_status != 0)
    error = "exit status " + std::to_string(run.exit_status) + ": " + trim(run.err);
  else if (!json::accept(run.out))
    error = "the output is no JSON";
  if (!error.empty()) {
    spdlog::warn("{} -j address show  {}: {}", ip_cmd, interface_name, error);
    return false;
  }
  return dhcp_enabled_from_ip_json(run.out);
}

}  // namespace

std::vector<NetworkInterface> list_network_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs failed");
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string name = entry->ifa_name;
    auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.name == name; });
    if (it == interfaces.end()) it = interfaces.insert(interfaces.end(), NetworkInterface{name, {}});
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Address address{dotted(entry->ifa_addr), std::nullopt};
    if (entry->ifa_netmask != nullptr) address.netmask = dotted(entry->ifa_netmask);
    it->ipv4.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return interfaces;
}

std::string getHwAddr(const std::string& interface_name) {
  const utils::UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) throw std::system_error(errno, std::generic_category(), "socket failed");
  ifreq request{};
  std::memcpy(request.ifr_name, interface_name.data(), std::min(interface_name.size(), std::size_t{IFNAMSIZ - 1}));
  if (::ioctl(socket_fd.get(), SIOCGIFHWADDR, &request) != 0)
    throw std::system_error(errno, std::generic_category(), "SIOCGIFHWADDR of " + interface_name);
  char text[18] = {};
  const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

json default_gateway_from_routes(std::string_view route_table, const std::string& interface_name) {
  for (const std::string_view line : lines_of(route_table)) {
    const auto fields = words_of(line);
    if (fields.size() < 4 || fields[0] != interface_name || fields[1] != "00000000" || fields[3] != "0003") continue;
    const std::string& hex = fields[2];
    if (hex.size() != 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      throw std::invalid_argument("gateway field is not eight hexadecimal digits: " + hex);
    const unsigned long value = std::stoul(hex, nullptr, 16);
    return std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "." +
           std::to_string((value >> 16) & 0xFF) + "." + std::to_string((value >> 24) & 0xFF);
  }
  return nullptr;
}

json getDefaultGateway(const HardwareSources& sources, const std::string& interface_name) {
  try {
    const auto table = utils::fs_utils::read_file(sources.file("/proc/net/route"));
    if (!table) throw std::runtime_error("/proc/net/route cannot be read");
    return default_gateway_from_routes(*table, interface_name);
  } catch (const std::exception& ex) {
    spdlog::warn("getDefaultGateway failed: {}", ex.what());
    return nullptr;
  }
}

bool is_valid_dns_address(std::string_view text) {
  if (std::count(text.begin(), text.end(), '.') == 3) {
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
      const auto end = part < 3 ? text.find('.', start) : text.size();
      const std::string_view digits = text.substr(start, end - start);
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
      if (std::stoi(std::string(digits)) > 255) return false;
      start = end + 1;
    }
    return true;
  }
  return text.find(':') != std::string_view::npos &&
         text.find_first_not_of("0123456789abcdefABCDEF:") == std::string_view::npos;
}

DnsConfiguration parse_resolv_conf(std::string_view text) {
  DnsConfiguration found;
  for (const std::string_view raw : lines_of(text)) {
    const std::string line = trim(raw);
    const auto words = words_of(line);
    if (line.starts_with("nameserver")) {
      if (words.size() > 1) found.servers.push_back(words[1]);
    } else if (line.starts_with("search") || line.starts_with("domain")) {
      found.domains.insert(found.domains.end(), words.begin() + 1, words.end());
    }
  }
  return found;
}

void collect_resolver_status(std::string_view output, DnsConfiguration& found) {
  bool in_servers = false;
  for (const std::string_view line : lines_of(output)) {
    const std::string trimmed = trim(line);
    if (trimmed.starts_with("DNS Servers:") || trimmed.starts_with("Current DNS Server:")) {
      in_servers = true;
      // resolvectl of systemd 252 and later lists a link's servers on one
      // line, separated by blanks: each is taken.
      for (const auto& server : words_of(after_colon(trimmed)))
        if (is_valid_dns_address(server)) add_unlisted(found.servers, server);
    } else if (!trimmed.empty() && !starts_with_blank(line) && in_servers) {
      in_servers = false;
    } else if (in_servers && starts_with_blank(line)) {
      const auto words = words_of(line);
      if (!words.empty() && is_valid_dns_address(words[0])) add_unlisted(found.servers, words[0]);
    }
    if (trimmed.starts_with("DNS Domain:") || trimmed.starts_with("Search Domains:")) {
      const std::string domains = after_colon(trimmed);
      if (domains.empty() || domains == "(null)") continue;
      for (const auto& domain : words_of(domains)) add_unlisted(found.domains, domain);
    }
  }
}

namespace {

DnsConfiguration query_resolver_service(const HardwareSources& sources) {
  DnsConfiguration found;
  const std::vector<std::vector<std::string>> commands = {{"resolvectl", "status"},
                                                          {"systemd-resolve", "--status"}};
  for (const auto& command : commands) {
    const auto run = sources.run(command, HARDWARE_TOOL_TIMEOUT);
    if (!run.started || run.timed_out || run.exit_status != 0) continue;
    collect_resolver_status(run.out, found);
    if (!found.servers.empty()) {
      std::string listed;
      for (const auto& server : found.servers) listed += (listed.empty() ? "" : ", ") + server;
      spdlog::debug("DNS servers from systemd-resolved: {}", listed);
      return found;
    }
  }
  spdlog::debug("Could not retrieve DNS from systemd-resolved");
  return {};
}

}  // namespace

DnsConfiguration get_dns_configuration(const HardwareSources& sources) {
  DnsConfiguration found;
  if (const auto text = utils::fs_utils::read_file(sources.file("/etc/resolv.conf")))
    found = parse_resolv_conf(*text);
  else
    spdlog::warn("Failed to read /etc/resolv.conf");
  if (!found.servers.empty() && (found.servers[0] == "127.0.0.53" || found.servers[0] == "127.0.0.1")) {
    spdlog::debug("Detected systemd-resolved stub resolver, querying actual DNS servers");
    DnsConfiguration service = query_resolver_service(sources);
    if (!service.servers.empty()) found.servers = std::move(service.servers);
    if (!service.domains.empty()) found.domains = std::move(service.domains);
  }
  return found;
}

bool dhcp_enabled_from_ip_json(std::string_view text) {
  const json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_array() || parsed.empty() || !parsed[0].is_object()) return false;
  const auto info = parsed[0].find("addr_info");
  if (info == parsed[0].end() || !info->is_array() || info->empty() || !(*info)[0].is_object()) return false;
  const auto dynamic = (*info)[0].find("dynamic");
  return dynamic != (*info)[0].end() && dynamic->is_boolean() && dynamic->get<bool>();
}

json generate_network_inventory(const HardwareSources& sources) {
  json classes = json::object();
  classes["Win32_NetworkAdapter"] = json::array();
  classes["Win32_NetworkAdapterConfiguration"] = json::array();

  std::vector<NetworkInterface> interfaces;
  try {
    interfaces = sources.list_interfaces();
  } catch (const std::exception& ex) {
    spdlog::error("The network interfaces cannot be listed: {}", ex.what());
    return classes;
  }
  const DnsConfiguration dns = get_dns_configuration(sources);
  const json lshw_devices = get_lshw_as_json(sources, "network");

  for (const NetworkInterface& interface : interfaces) {
    if (interface.ipv4.empty()) continue;
    std::string mac;
    try {
      mac = sources.hardware_address(interface.name);
    } catch (const std::exception& ex) {
      // Gone since it was listed, or the request is refused: the others still count.
      spdlog::warn("Skipping network interface {}: its hardware address cannot be read: {}", interface.name,
                   ex.what());
      continue;
    }
    if (mac == NO_HARDWARE_ADDRESS) continue;
    const json gateway = getDefaultGateway(sources, interface.name);
    const json element = lshw_element_of(lshw_devices, interface.name);
    const bool dhcp = interface_uses_dhcp(sources, interface.name);

    for (const Ipv4Address& address : interface.ipv4) {
      json adapter = json::object();
      adapter["AdapterType"] = "Ethernet 802.3";
      adapter["MACAddress"] = mac;
      adapter["Manufacturer"] = text_or(element, "vendor", "Unknown");
      adapter["Name"] = text_or(element, "product", interface.name);
      adapter["NetConnectionID"] = interface.name;
      adapter["PNPDeviceID"] = "PCI";
      adapter["PhysicalAdapter"] = true;
      adapter["ServiceName"] = interface.name;
      classes["Win32_NetworkAdapter"].push_back(std::move(adapter));

      json config = json::object();
      config["DHCPEnabled"] = dhcp;
      config["DefaultIPGateway"] = json::array({gateway});
      config["DNSServerSearchOrder"] = dns.servers;
      config["DNSDomainSuffixSearchOrder"] = dns.domains;
      config["IPAddress"] = json::array({address.address});
      config["IPSubnet"] = json::array({address.netmask ? json(*address.netmask) : json(nullptr)});
      config["MACAddress"] = mac;
      config["ServiceName"] = interface.name;
      classes["Win32_NetworkAdapterConfiguration"].push_back(std::move(config));
    }
  }
  return classes;
}

}  // namespace zavro_agent::inventory
