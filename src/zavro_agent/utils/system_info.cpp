#include "zavro_agent/utils/system_info.h"

#include <fstream>

namespace zavro_agent::utils::system_info {

std::optional<double> uptime_seconds() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  if (!(in >> seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

}  // namespace zavro_agent::utils::system_info
