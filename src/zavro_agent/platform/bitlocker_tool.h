// The drives of a Windows computer and its BitLocker tool (manage-bde).
// The binding lives with the Windows program (_WIN32); this build has none.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "zavro_agent/platform/facility.h"
#include "zavro_agent/utils/process_runner.h"

namespace zavro_agent::platform {

class BitlockerTool {
 public:
  virtual ~BitlockerTool() = default;
  // Whether the root folder "<letter>:\" exists.
  virtual bool drive_exists(char letter) = 0;
  // Runs manage-bde with these arguments (each one argument of the tool,
  // never put through a shell) and captures both outputs as raw bytes.
  virtual utils::process_runner::CapturedRun run(const std::vector<std::string>& arguments,
                                                 std::chrono::milliseconds timeout) = 0;
};

Facility<BitlockerTool>& bitlocker_tool();

}  // namespace zavro_agent::platform
