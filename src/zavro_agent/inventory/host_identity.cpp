#include "zavro_agent/inventory/host_identity.h"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include <spdlog/spdlog.h>

namespace zavro_agent::inventory {

HostIdentity split_host_and_domain(const std::string& fully_qualified_name) {
  const auto dot = fully_qualified_name.find('.');
  if (dot == std::string::npos) return {fully_qualified_name, ""};
  return {fully_qualified_name.substr(0, dot), fully_qualified_name.substr(dot + 1)};
}

std::string fully_qualified_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    throw std::system_error(errno, std::generic_category(), "gethostname failed");
  const std::string name = buf;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    spdlog::debug("no canonical name for host {}: {}", name, ::gai_strerror(rc));
    return name;
  }
  std::string canonical = found->ai_canonname ? found->ai_canonname : "";
  ::freeaddrinfo(found);
  return canonical.find('.') != std::string::npos ? canonical : name;
}

HostIdentity get_hostname_and_domain() { return split_host_and_domain(fully_qualified_host_name()); }

}  // namespace zavro_agent::inventory
