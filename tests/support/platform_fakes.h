// In-memory stand-ins for the Windows and macOS facilities of
// src/zavro_agent/platform: each records its calls and can be told to fail.
// Install one with zavro_agent::platform::ScopedFacility.
#pragma once

#include <chrono>
#include <filesystem>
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

// ---- companion modules ----

class FakeWindowsInventory : public zavro_agent::platform::WindowsInventoryModule {
 public:
  std::string hardware_text;  // the answer
  std::vector<std::string> query_files;
  std::string get_register_json(const std::filesystem::path& query_file) override {
    query_files.push_back(query_file.string());
    return hardware_text;
  }
};

class FakeWindowMonitoring : public zavro_agent::platform::WindowMonitoringModule {
 public:
  nlohmann::ordered_json flags;
  int calls = 0;
  nlohmann::ordered_json reboot_pending() override {
    ++calls;
    return flags;
  }
};

class FakeMacOsInventory : public zavro_agent::platform::MacOsInventoryModule {
 public:
  std::string hardware_text;
  nlohmann::ordered_json software = nlohmann::ordered_json::array();
  std::vector<std::string> calls;
  std::string get_register_json() override {
    calls.push_back("get_register_json");
    return hardware_text;
  }
  nlohmann::ordered_json get_software_inventory() override {
    calls.push_back("get_software_inventory");
    return software;
  }
};

// ---- local user accounts ----

class FakeLocalUserAccounts : public zavro_agent::platform::LocalUserAccounts {
 public:
  std::vector<zavro_agent::platform::LocalUser> users;
  std::set<std::string> groups = {"Administrators", "Users", "Remote Desktop Users"};
  std::map<std::string, std::string> passwords;
  std::string refuse;  // every change is refused with this reason when set
  bool unreachable = false;
  std::vector<std::string> calls;  // "create_user alice", "set_password alice", ... (never the password)

  std::vector<zavro_agent::platform::LocalUser> list_users() override;
  std::optional<zavro_agent::platform::LocalUser> find_user(const std::string& name) override;
  void create_user(const zavro_agent::platform::NewLocalUser& user) override;
  void delete_user(const std::string& name) override;
  void set_enabled(const std::string& name, bool enabled) override;
  void set_expiry(const std::string& name, const std::optional<std::string>& last_day) override;
  void set_password(const std::string& name, const std::string& password) override;
  void set_details(const std::string& name, const std::string& full_name, const std::string& description) override;
  void add_to_group(const std::string& name, const std::string& group) override;
  void remove_from_group(const std::string& name, const std::string& group) override;

 private:
  zavro_agent::platform::LocalUser& user(const std::string& name);
  void change(const std::string& call);
};

}  // namespace zavro_test
