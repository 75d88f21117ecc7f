// The computer's TCP and UDP sockets with their owning processes, read from
// the kernel's tables under /proc (net/tcp, net/tcp6, net/udp, net/udp6 and
// the socket descriptors of every process).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavro_agent::actions::state {

namespace fs = std::filesystem;

enum class Protocol { Tcp, Udp };

struct SocketEntry {
  std::string address;  // as the system writes it: 0.0.0.0, ::, 127.0.0.1 ...
  int port = 0;
  bool has_owner = false;                   // a process holding the socket was found
  std::optional<std::string> process_name;  // its name; none when it could not be read
};

// The sockets, or why they could not be listed.
struct SocketListing {
  bool ok = true;
  std::string error;
  std::vector<SocketEntry> sockets;
};

// TCP sockets in the listening state, or every UDP socket. A system without
// IPv6 (no net/tcp6 or net/udp6) simply has no IPv6 sockets; an IPv4 table
// that cannot be read or parsed fails the listing.
SocketListing list_sockets(Protocol protocol, const fs::path& proc_root = "/proc");

}  // namespace zavro_agent::actions::state
