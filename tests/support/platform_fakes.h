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

// ---- Task Scheduler ----

// A scheduler's folders and tasks in memory. From JSON: {"folders": {"\\":
// {"tasks": [<task>...]}, "\\ZAVRO": {...}}} (sub-folders by their paths) with
// <task> = {"name", "hidden", "properties": {"Enabled": true, "LastRunTime":
// {"date": "..."}, ...}, "actions": [{"Id": ..., "Type": 0, ...}], "triggers":
// [{..., "failing": ["Delay"]}]}. Path and Name are filled in when absent.
class FakeTaskScheduler : public zavro_agent::platform::TaskSchedulerService {
 public:
  struct Task {
    std::string name;
    bool hidden = false;
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    nlohmann::ordered_json actions = nlohmann::ordered_json::array();
    nlohmann::ordered_json triggers = nlohmann::ordered_json::array();
    std::optional<zavro_agent::platform::TaskDefinition> definition;  // when registered through the fake
    int flags = 0, logon_type = 0;
    std::string user, password;
  };
  struct Folder {
    std::vector<Task> tasks;
  };

  FakeTaskScheduler() { folders["\\"]; }
  explicit FakeTaskScheduler(const nlohmann::ordered_json& tree);

  std::map<std::string, Folder> folders;  // by path; "\\" is the root
  bool unreachable = false;               // connect throws
  std::set<std::string> failing_lookups;  // task(name) throws
  std::set<std::string> failing_folders;  // tasks() of this folder throws
  std::vector<std::string> calls;         // "delete_task \\ZAVRO\\Agent Watchdog", "create_folder \\ZAVRO", ...

  std::unique_ptr<zavro_agent::platform::TaskScheduler> connect() override;
  Task* find(const std::string& folder, const std::string& name);
  std::vector<std::string> task_names(const std::string& folder) const;
};

// ---- Service Control Manager ----

class FakeServiceControl : public zavro_agent::platform::ServiceControl {
 public:
  std::map<std::string, zavro_agent::platform::ServiceConfiguration> services;
  bool unreachable = false;
  int open_managers = 0;  // managers open right now
  std::vector<std::string> queried;

  std::unique_ptr<zavro_agent::platform::ServiceControlManager> open_manager() override;
};

}  // namespace zavro_test
