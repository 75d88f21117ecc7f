// In-memory stand-ins for the Windows and macOS facilities of
// src/zavro_agent/platform that more than one test uses: each records its
// calls and can be told to fail. Install one for a scope with
// ScopedFacility scope(zavro_agent::platform::registry(), std::make_shared<FakeRegistry>(...));
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/platform/console.h"
#include "zavro_agent/platform/facility.h"
#include "zavro_agent/platform/local_user_accounts.h"
#include "zavro_agent/platform/registry.h"
#include "zavro_agent/platform/service_control.h"
#include "zavro_agent/platform/task_scheduler.h"
#include "zavro_agent/platform/terminal_sessions.h"
#include "zavro_agent/platform/user_process_start.h"

namespace zavro_test {

using zavro_agent::platform::ScopedFacility;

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

// The configurations of the services, as the self test reads them. The
// control calls (state, start, stop, start type, listing) are not kept here:
// they fail with "not kept by this stand-in".
class FakeServiceControl : public zavro_agent::platform::ServiceControl {
 public:
  std::map<std::string, zavro_agent::platform::ServiceConfiguration> services;
  bool unreachable = false;
  int open_managers = 0;  // managers open right now
  std::vector<std::string> queried;

  std::unique_ptr<zavro_agent::platform::ServiceControlManager> open_manager() override;
  zavro_agent::utils::process_runner::CapturedRun run_tool(const std::vector<std::string>& argv,
                                                           std::chrono::milliseconds timeout) override;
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

// ---- user sessions ----

// Records every start; answers by the action when one is set (it runs in
// place of the program, e.g. writing the dialog's answer), else with result.
class FakeUserProcessStarter : public zavro_agent::platform::UserProcessStarter {
 public:
  zavro_agent::platform::UserProcessResult start_as_user(
      const zavro_agent::platform::UserProcessStart& start) override {
    std::function<void(const zavro_agent::platform::UserProcessStart&)> act;
    {
      std::lock_guard lock(mutex_);
      starts_.push_back(start);
      act = action;
    }
    if (act) act(start);
    return result;
  }
  std::vector<zavro_agent::platform::UserProcessStart> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  zavro_agent::platform::UserProcessResult result{true, 0, std::nullopt, std::nullopt};
  std::function<void(const zavro_agent::platform::UserProcessStart&)> action;

 private:
  std::mutex mutex_;
  std::vector<zavro_agent::platform::UserProcessStart> starts_;
};

// Sessions with their information classes; a session whose queries fail,
// and an enumeration that fails, on request. A session logged off leaves the
// list at the next enumeration, or after as many more as linger says (-1:
// never); a logoff of a session in refuse_logoff fails.
class FakeTerminalSessions : public zavro_agent::platform::TerminalSessions {
 public:
  std::vector<zavro_agent::platform::TerminalSession> enumerate() override {
    std::lock_guard lock(mutex_);
    ++enumerations;
    if (fail_enumeration || failing_enumerations.count(enumerations)) throw std::runtime_error("enumeration failed");
    for (auto it = ending_.begin(); it != ending_.end();) {
      if (it->second == 0) {
        std::erase_if(sessions,
                      [id = it->first](const zavro_agent::platform::TerminalSession& s) { return s.session_id == id; });
        it = ending_.erase(it);
      } else {
        if (it->second > 0) --it->second;
        ++it;
      }
    }
    return sessions;
  }
  void logoff(int session_id) override {
    std::lock_guard lock(mutex_);
    logged_off.push_back(session_id);
    if (refuse_logoff.count(session_id)) throw std::runtime_error("access denied");
    const auto it = linger.find(session_id);
    ending_[session_id] = it == linger.end() ? 0 : it->second;
  }
  nlohmann::ordered_json query(int session_id, const std::string& info_class) override {
    std::lock_guard lock(mutex_);
    if (session_id == failing_session) throw std::runtime_error("query failed");
    const auto it = info.find({session_id, info_class});
    return it == info.end() ? nlohmann::ordered_json(nullptr) : it->second;
  }

  std::vector<zavro_agent::platform::TerminalSession> sessions;
  std::map<std::pair<int, std::string>, nlohmann::ordered_json> info;
  int failing_session = -1;
  bool fail_enumeration = false;
  std::set<int> failing_enumerations;  // the numbers (from 1) of the enumerations that fail
  std::map<int, int> linger;
  std::set<int> refuse_logoff;
  std::vector<int> logged_off;  // every logoff asked for, in order
  int enumerations = 0;

 private:
  std::mutex mutex_;
  std::map<int, int> ending_;  // session id -> enumerations it still appears in
};

// ---- code pages ----

// Both code pages as ISO 8859-1, number "28591": each byte is the character
// of the same number (U+0000 to U+00FF), except the bytes in undefined,
// which decode to U+FFFD; a character above U+00FF cannot be written.
// Records "to_utf8 console", "from_utf8 locale", ... for each call.
class FakeCodePages : public zavro_agent::platform::CodePages {
 public:
  std::set<unsigned char> undefined;
  std::vector<std::string> calls;

  std::string to_utf8(zavro_agent::platform::CodePage page, std::string_view bytes) override;
  std::optional<std::string> from_utf8(zavro_agent::platform::CodePage page, std::string_view text) override;
  std::string name(zavro_agent::platform::CodePage) override { return "28591"; }
};

}  // namespace zavro_test
