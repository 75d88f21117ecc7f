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

// ---- registry ----

// A registry built from JSON: {"machine": "AMD64", "views": {"KEY_WOW64_32KEY":
// <key>, "KEY_WOW64_64KEY": <key>, "default": <key>}} where a <key> is
// {"values": {"Name": ["REG_SZ", "text"] | ["REG_DWORD", 1] | ["REG_BINARY", ""]
// | ["UNREADABLE", ""]}, "subkeys": {"Name": <key>, ...}} (subkeys in order).
// A view missing from "views" shares the "default" one.
class FakeRegistry : public zavro_agent::platform::Registry {
 public:
  explicit FakeRegistry(nlohmann::ordered_json tree) : tree_(std::move(tree)) {}
  std::set<std::string> failing_paths;  // opening these (full path) throws RegistryError
  std::vector<std::string> opened;      // "<view name>:<path>" of every open_local_machine

  std::unique_ptr<zavro_agent::platform::RegistryKey> open_local_machine(
      const std::string& path, zavro_agent::platform::RegistryView view) override;
  std::string machine_type() override { return tree_.value("machine", std::string("AMD64")); }

 private:
  nlohmann::ordered_json tree_;
};

}  // namespace zavro_test
