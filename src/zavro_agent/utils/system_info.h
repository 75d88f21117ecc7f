// Small facts about the computer read from /proc.
#pragma once

#include <optional>

namespace zavro_agent::utils::system_info {

// Seconds since the computer started, with the fraction; nothing when unknown.
std::optional<double> uptime_seconds();

}  // namespace zavro_agent::utils::system_info
