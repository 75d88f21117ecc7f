#include "support/tunnel_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace zavro_test {

namespace {

using zavro_agent::utils::UniqueFd;
using zavro_agent::utils::write_all;

constexpr size_t kMaxHead = 16 * 1024;

// Waits until one of the descriptors is readable; false when the stop pipe is.
bool wait_readable(std::vector<pollfd>& fds, int stop) {
  for (auto& p : fds) p.revents = 0;
  std::vector<pollfd> all = fds;
  all.push_back({stop, POLLIN, 0});
  while (::poll(all.data(), all.size(), -1) < 0)
    if (errno != EINTR) return false;
  if (all.back().revents != 0) return false;
  for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
  return true;
}

// A connection to 127.x.y.z:port, or nothing for any other address.
UniqueFd connect_loopback(const std::string& authority) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, authority.substr(0, colon).c_str(), &addr.sin_addr) != 1) return {};
  if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) return {};
  try {
    addr.sin_port = htons(static_cast<unsigned short>(std::stoul(authority.substr(colon + 1))));
  } catch (const std::exception&) {
    return {};
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

}  // namespace

TunnelProxy::TunnelProxy() : stop_(zavro_agent::utils::make_pipe()) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener_ || !stop_.read_end || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 8) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("the test proxy cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

TunnelProxy::~TunnelProxy() {
  write_all(stop_.write_end.get(), "x");
  thread_.join();
}

std::string TunnelProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TunnelProxy::request_lines() {
  std::lock_guard lock(mutex_);
  return request_lines_;
}

void TunnelProxy::run() {
  std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
  while (wait_readable(fds, stop_.read_end.get())) {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) serve(client.get());
  }
}

void TunnelProxy::serve(int client) {
  // The request head.
  std::string head;
  std::vector<pollfd> one{{client, POLLIN, 0}};
  char block[16 * 1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead || !wait_readable(one, stop_.read_end.get())) return;
    const ssize_t n = ::read(client, block, sizeof block);
    if (n <= 0) return;
    head.append(block, static_cast<size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    request_lines_.push_back(line);
  }
  UniqueFd upstream;
  if (line.starts_with("CONNECT ")) {
    const size_t end = line.find(' ', 8);
    upstream = connect_loopback(line.substr(8, end == std::string::npos ? std::string::npos : end - 8));
  }
  if (!upstream) {
    write_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") != 0) return;
  // Bytes that came after the head belong to the tunnel.
  const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  if (!rest.empty() && write_all(upstream.get(), rest) != 0) return;

  std::vector<pollfd> both{{client, POLLIN, 0}, {upstream.get(), POLLIN, 0}};
  while (wait_readable(both, stop_.read_end.get())) {
    for (size_t i = 0; i < 2; ++i) {
      if (both[i].revents == 0) continue;
      const ssize_t n = ::read(both[i].fd, block, sizeof block);
      if (n <= 0 || write_all(both[1 - i].fd, std::string_view(block, static_cast<size_t>(n))) != 0) return;
    }
  }
}

}  // namespace zavro_test
