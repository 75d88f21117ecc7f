// The top-level windows of the desktop (Windows), for the window monitor of
// the execution engine: a program that waits in a window nobody sees is
// reported to the server.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "zavro_agent/platform/facility.h"

namespace zavro_agent::platform {

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The current top-level windows, each a record with at least "windowText"
  // and "pid"; records are compared as wholes. Empty when they cannot be listed.
  virtual std::vector<nlohmann::ordered_json> top_level_windows() = 0;
};

Facility<WindowList>& window_list();

}  // namespace zavro_agent::platform
