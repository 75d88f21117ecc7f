// The kernel's socket tables under /proc/net (tcp, tcp6, udp, udp6) as the
// state snapshots list them. The first input byte picks the protocol (bit 0:
// UDP) and whether an IPv6 table exists (bit 1); the rest is the IPv4 table,
// a NUL byte, and the IPv6 table. Both are written to a made-up /proc, where
// process 4242 holds the socket of inode 3076; a listing that succeeds holds
// only ports of 0 to 65535.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zavro_agent/actions/state/socket_listing.h"

namespace fs = std::filesystem;
namespace state = zavro_agent::actions::state;

namespace {

fs::path proc_root;

void write(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) zavro_fuzz::fail("cannot write " + file.string());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  proc_root = zavro_fuzz::scratch_directory() / "proc";
  fs::create_directories(proc_root / "net");
  fs::create_directories(proc_root / "4242" / "fd");
  fs::create_symlink("socket:[3076]", proc_root / "4242" / "fd" / "3");
  write(proc_root / "4242" / "comm", "sshd\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const state::Protocol protocol = data[0] & 1 ? state::Protocol::Udp : state::Protocol::Tcp;
  const std::string v4 = protocol == state::Protocol::Udp ? "udp" : "tcp";
  const auto tables = zavro_fuzz::pieces(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 2);
  write(proc_root / "net" / v4, tables[0]);
  std::error_code ec;
  if (data[0] & 2)
    write(proc_root / "net" / (v4 + "6"), tables[1]);
  else
    fs::remove(proc_root / "net" / (v4 + "6"), ec);

  const state::SocketListing listing = state::list_sockets(protocol, proc_root);
  if (!listing.ok) return 0;
  for (const state::SocketEntry& socket : listing.sockets) {
    if (socket.port < 0 || socket.port > 65535)
      zavro_fuzz::fail("port out of range: " + std::to_string(socket.port));
    if (socket.address.empty()) zavro_fuzz::fail("socket without an address");
  }
  return 0;
}
