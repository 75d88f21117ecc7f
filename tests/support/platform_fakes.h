// In-memory stand-ins for the Windows and macOS facilities of
// src/zavro_agent/platform: each records its calls and can be told to fail.
// Install one with zavro_agent::platform::ScopedFacility.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/platform/bitlocker_tool.h"
#include "zavro_agent/platform/companion_modules.h"
#include "zavro_agent/platform/facility.h"
#include "zavro_agent/platform/local_user_accounts.h"
#include "zavro_agent/platform/registry.h"
#include "zavro_agent/platform/service_configuration.h"
#include "zavro_agent/platform/task_scheduler.h"
#include "zavro_agent/utils/process_runner.h"

namespace zavro_test {

using zavro_agent::platform::ScopedFacility;

// ---- BitLocker tool ----

class FakeBitlockerTool : public zavro_agent::platform::BitlockerTool {
 public:
  std::set<char> drives;                                              // existing drive letters
  std::map<char, zavro_agent::utils::process_runner::CapturedRun> runs;  // answer per drive; missing: throws
  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::milliseconds> timeouts;

  bool drive_exists(char letter) override { return drives.count(letter) != 0; }
  zavro_agent::utils::process_runner::CapturedRun run(const std::vector<std::string>& arguments,
                                                      std::chrono::milliseconds timeout) override;
};

}  // namespace zavro_test
