#include "zavro_agent/actions/state/socket_listing.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::actions::state {

namespace {

constexpr const char* TCP_LISTEN_STATE = "0A";

// Hexadecimal digits only: std::stoul would also take a sign, blanks or "0x".
bool all_hex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::uint32_t hex32(const std::string& text) {
  if (text.size() != 8 || !all_hex(text)) throw std::runtime_error("bad address word '" + text + "'");
  return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

// "0100007F:0016" (IPv4) or 32 hex digits and a port (IPv6), each 32-bit
// word in the machine's own byte order.
std::pair<std::string, int> parse_endpoint(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) throw std::runtime_error("bad local address '" + text + "'");
  const std::string hex = text.substr(0, colon);
  const std::string port_hex = text.substr(colon + 1);
  if (!all_hex(port_hex) || port_hex.size() > 4) throw std::runtime_error("bad local port '" + text + "'");
  const int port = static_cast<int>(std::stoul(port_hex, nullptr, 16));
  char buffer[INET6_ADDRSTRLEN] = {};
  if (hex.size() == 8) {
    in_addr address{};
    const std::uint32_t word = hex32(hex);
    std::memcpy(&address.s_addr, &word, sizeof word);
    inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  } else if (hex.size() == 32) {
    in6_addr address{};
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t word = hex32(hex.substr(i * 8, 8));
      std::memcpy(address.s6_addr + i * 4, &word, sizeof word);
    }
    inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
  } else {
    throw std::runtime_error("bad local address '" + text + "'");
  }
  return {buffer, port};
}

struct RawSocket {
  std::string address;
  int port;
  std::string inode;
};

// The sockets of one table; throws std::runtime_error when it is unreadable or broken.
std::vector<RawSocket> read_table(const fs::path& file, Protocol protocol) {
  const auto text = utils::fs_utils::read_file(file);
  if (!text) throw std::runtime_error("cannot read " + file.string());
  std::vector<RawSocket> sockets;
  bool header = true;
  for (std::string_view line : utils::string_utils::split_lines(*text)) {
    if (header) {
      header = false;
      continue;
    }
    if (utils::string_utils::trim(line).empty()) continue;
    std::istringstream in{std::string(line)};
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    if (fields.size() < 10) throw std::runtime_error("short line in " + file.string());
    if (protocol == Protocol::Tcp && fields[3] != TCP_LISTEN_STATE) continue;
    try {
      auto [address, port] = parse_endpoint(fields[1]);
      sockets.push_back({address, port, fields[9]});
    } catch (const std::exception& ex) {
      throw std::runtime_error(file.string() + ": " + ex.what());
    }
  }
  return sockets;
}

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!std::isdigit(c)) return false;
  return true;
}

// Socket inode -> process id, from the descriptors that can be read.
std::map<std::string, std::string> socket_owners(const fs::path& proc_root) {
  std::map<std::string, std::string> owners;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator(proc_root, ec)) {
    const std::string pid = process.path().filename().string();
    if (!all_digits(pid)) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      owners.emplace(target.substr(8, target.size() - 9), pid);
    }
  }
  return owners;
}

}  // namespace

SocketListing list_sockets(Protocol protocol, const fs::path& proc_root) {
  SocketListing listing;
  const char* v4 = protocol == Protocol::Tcp ? "tcp" : "udp";
  const char* v6 = protocol == Protocol::Tcp ? "tcp6" : "udp6";
  std::vector<RawSocket> raw;
  try {
    raw = read_table(proc_root / "net" / v4, protocol);
    std::error_code ec;
    if (fs::exists(proc_root / "net" / v6, ec)) {
      auto more = read_table(proc_root / "net" / v6, protocol);
      raw.insert(raw.end(), more.begin(), more.end());
    }
  } catch (const std::exception& ex) {
    listing.ok = false;
    listing.error = ex.what();
    return listing;
  }
  if (raw.empty()) return listing;
  const auto owners = socket_owners(proc_root);
  for (const RawSocket& socket : raw) {
    SocketEntry entry{socket.address, socket.port, false, std::nullopt};
    // Inode 0: a socket without a file (in the middle of closing), owned by no process.
    if (const auto owner = owners.find(socket.inode); socket.inode != "0" && owner != owners.end()) {
      entry.has_owner = true;
      if (const auto comm = utils::fs_utils::read_file(proc_root / owner->second / "comm"))
        entry.process_name = utils::string_utils::trim(utils::utf8::to_valid_utf8(*comm));
    }
    listing.sockets.push_back(std::move(entry));
  }
  return listing;
}

}  // namespace zavro_agent::actions::state
