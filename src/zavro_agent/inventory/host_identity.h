// The computer's name as the hardware inventory reports it: its fully
// qualified host name split into host and domain.
#pragma once

#include <string>

namespace zavro_agent::inventory {

struct HostIdentity {
  std::string host;
  std::string domain;  // empty when the name has no dot
};

// Splits at the first dot: "web01.example.org" -> ("web01", "example.org"),
// "db.a.b.c" -> ("db", "a.b.c"), "localhost" -> ("localhost", "").
HostIdentity split_host_and_domain(const std::string& fully_qualified_name);

// The system's host name, replaced by the canonical name that the resolver
// gives for it when that one is fully qualified (has a dot). Throws
// std::system_error when the system does not tell its host name.
std::string fully_qualified_host_name();

// Host and domain of this computer.
HostIdentity get_hostname_and_domain();

}  // namespace zavro_agent::inventory
