#include "support/platform_fakes.h"

#include <stdexcept>

namespace zavro_test {

namespace {

using nlohmann::ordered_json;
using zavro_agent::platform::RegistryError;
using zavro_agent::platform::RegistryKey;
using zavro_agent::platform::RegistryValue;

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

class FakeRegistryKey : public RegistryKey {
 public:
  explicit FakeRegistryKey(const ordered_json* node) : node_(node) {}

  std::optional<std::string> subkey_name(std::size_t index) override {
    const ordered_json subkeys = node_->value("subkeys", ordered_json::object());
    std::size_t i = 0;
    for (auto it = subkeys.begin(); it != subkeys.end(); ++it, ++i)
      if (i == index) return it.key();
    return std::nullopt;
  }

  std::unique_ptr<RegistryKey> open_subkey(const std::string& name) override {
    if (!node_->contains("subkeys") || !(*node_)["subkeys"].contains(name)) return nullptr;
    const ordered_json& sub = (*node_)["subkeys"][name];
    if (sub.is_string() && sub.get<std::string>() == "UNREADABLE") throw RegistryError("access denied: " + name);
    return std::make_unique<FakeRegistryKey>(&sub);
  }

  std::optional<RegistryValue> value(const std::string& name) override {
    if (!node_->contains("values") || !(*node_)["values"].contains(name)) return std::nullopt;
    const ordered_json& v = (*node_)["values"][name];
    const std::string type = v.at(0).get<std::string>();
    if (type == "UNREADABLE") throw RegistryError("unable to read " + name);
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") return RegistryValue{RegistryValue::Kind::kText, v.at(1), 0, type};
    if (type == "REG_DWORD" || type == "REG_QWORD")
      return RegistryValue{RegistryValue::Kind::kNumber, {}, v.at(1).get<long long>(), type};
    return RegistryValue::of_other(type);
  }

 private:
  const ordered_json* node_;
};

}  // namespace

std::unique_ptr<RegistryKey> FakeRegistry::open_local_machine(const std::string& path,
                                                              zavro_agent::platform::RegistryView view) {
  const std::string view_name = zavro_agent::platform::registry_view_name(view);
  opened.push_back(view_name + ":" + path);
  if (failing_paths.count(path)) throw RegistryError("registry failure at " + path);
  ordered_json& views = tree_["views"];
  const ordered_json* node = views.contains(view_name) ? &views[view_name] : &views["default"];
  for (const std::string& part : split_path(path)) {
    if (!node->contains("subkeys") || !(*node)["subkeys"].contains(part)) return nullptr;
    node = &(*node)["subkeys"][part];
  }
  return std::make_unique<FakeRegistryKey>(node);
}

namespace {

using zavro_agent::platform::TaskValue;
using Task = FakeTaskScheduler::Task;

TaskValue task_value(const ordered_json& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_object() && v.contains("date")) return zavro_agent::platform::TaskDate{v["date"].get<std::string>()};
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Reads from a JSON object; "failing" lists properties whose read throws.
zavro_agent::platform::TaskPropertyReader reader_of(ordered_json object) {
  return [object](const std::string& property) -> TaskValue {
    const ordered_json failing = object.value("failing", ordered_json::array());
    for (const auto& f : failing)
      if (f == property) throw std::runtime_error("unable to read " + property);
    if (!object.contains(property)) return std::monostate{};
    return task_value(object[property]);
  };
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "\\" ? "\\" + name : folder + "\\" + name;
}

std::string parent_of(const std::string& path) {
  const auto cut = path.rfind('\\');
  return cut == 0 || cut == std::string::npos ? "\\" : path.substr(0, cut);
}

zavro_agent::platform::RegisteredTaskInfo info_of(const Task& task, const std::string& folder) {
  ordered_json properties = task.properties;
  if (!properties.contains("Name")) properties["Name"] = task.name;
  if (!properties.contains("Path")) properties["Path"] = join(folder, task.name);
  zavro_agent::platform::RegisteredTaskInfo info;
  info.get = reader_of(properties);
  for (const auto& a : task.actions) info.actions.push_back({reader_of(a)});
  for (const auto& t : task.triggers) info.triggers.push_back({reader_of(t)});
  return info;
}

// What the scheduler reports for a task registered from a definition.
Task task_of(const std::string& name, const zavro_agent::platform::TaskDefinition& d) {
  Task task;
  task.name = name;
  task.definition = d;
  task.properties = {{"Enabled", d.enabled},
                     {"State", 3},
                     {"LastRunTime", {{"date", "1999-11-30 00:00:00"}}},
                     {"LastTaskResult", 267011},
                     {"NextRunTime", {{"date", "2026-12-18 06:00:00"}}},
                     {"NumberOfMissedRuns", 0},
                     {"XML", "<Task><RegistrationInfo><Description>" + d.description + "</Description></RegistrationInfo></Task>"}};
  for (const auto& a : d.actions)
    task.actions.push_back({{"Id", a.id}, {"Type", a.type}, {"Path", a.path}, {"WorkingDirectory", a.working_directory},
                            {"Arguments", a.arguments}});
  for (const auto& t : d.triggers)
    task.triggers.push_back({{"Id", t.id}, {"Type", t.type}, {"Enabled", true}, {"StartBoundary", t.start_boundary},
                             {"Repetition.Interval", t.repetition_interval},
                             {"Repetition.Duration", t.repetition_duration}, {"Delay", t.delay},
                             {"Subscription", t.subscription}});
  return task;
}

class FakeTaskFolder : public zavro_agent::platform::TaskFolder {
 public:
  FakeTaskFolder(FakeTaskScheduler& s, std::string path) : s_(s), path_(std::move(path)) {}

  std::string path() override { return path_; }

  std::vector<zavro_agent::platform::RegisteredTaskInfo> tasks(int flags) override {
    s_.calls.push_back("tasks " + path_ + " " + std::to_string(flags));
    if (s_.failing_folders.count(path_)) throw std::runtime_error("unable to list " + path_);
    std::vector<zavro_agent::platform::RegisteredTaskInfo> out;
    for (const Task& t : folder().tasks)
      if (!t.hidden || (flags & 1)) out.push_back(info_of(t, path_));
    return out;
  }

  std::vector<std::unique_ptr<zavro_agent::platform::TaskFolder>> folders(int) override {
    std::vector<std::unique_ptr<zavro_agent::platform::TaskFolder>> out;
    for (const auto& [p, f] : s_.folders)
      if (p != path_ && parent_of(p) == path_) out.push_back(std::make_unique<FakeTaskFolder>(s_, p));
    return out;
  }

  std::optional<zavro_agent::platform::RegisteredTaskInfo> task(const std::string& name) override {
    if (s_.failing_lookups.count(name)) throw std::runtime_error("lookup of " + name + " failed");
    const Task* t = s_.find(path_, name);
    if (!t) return std::nullopt;
    return info_of(*t, path_);
  }

  void delete_task(const std::string& name) override {
    s_.calls.push_back("delete_task " + join(path_, name));
    auto& tasks = folder().tasks;
    for (auto it = tasks.begin(); it != tasks.end(); ++it)
      if (it->name == name) {
        tasks.erase(it);
        return;
      }
    throw std::runtime_error("no task " + name);
  }

  std::unique_ptr<zavro_agent::platform::TaskFolder> create_folder(const std::string& name) override {
    const std::string path = name.starts_with("\\") ? name : join(path_, name);
    s_.calls.push_back("create_folder " + path);
    s_.folders[path];
    return std::make_unique<FakeTaskFolder>(s_, path);
  }

  void delete_folder(const std::string& name) override {
    const std::string path = name.starts_with("\\") ? name : join(path_, name);
    s_.calls.push_back("delete_folder " + path);
    if (!s_.folders.at(path).tasks.empty()) throw std::runtime_error("folder not empty");
    s_.folders.erase(path);
  }

  void register_task(const std::string& name, const zavro_agent::platform::TaskDefinition& definition, int flags,
                     const std::string& user, const std::string& password, int logon_type) override {
    s_.calls.push_back("register_task " + join(path_, name));
    Task task = task_of(name, definition);
    task.flags = flags;
    task.user = user;
    task.password = password;
    task.logon_type = logon_type;
    if (Task* existing = s_.find(path_, name))
      *existing = task;
    else
      folder().tasks.push_back(task);
  }

 private:
  FakeTaskScheduler::Folder& folder() { return s_.folders.at(path_); }
  FakeTaskScheduler& s_;
  std::string path_;
};

class FakeScheduler : public zavro_agent::platform::TaskScheduler {
 public:
  explicit FakeScheduler(FakeTaskScheduler& s) : s_(s) {}
  std::unique_ptr<zavro_agent::platform::TaskFolder> folder(const std::string& path) override {
    if (!s_.folders.count(path)) throw std::runtime_error("The system cannot find the file specified: " + path);
    return std::make_unique<FakeTaskFolder>(s_, path);
  }

 private:
  FakeTaskScheduler& s_;
};

}  // namespace

FakeTaskScheduler::FakeTaskScheduler(const ordered_json& tree) {
  folders["\\"];
  for (auto it = tree.at("folders").begin(); it != tree.at("folders").end(); ++it) {
    Folder& folder = folders[it.key()];
    for (const auto& t : it.value().value("tasks", ordered_json::array())) {
      Task task;
      task.name = t.at("name").get<std::string>();
      task.hidden = t.value("hidden", false);
      task.properties = t.value("properties", ordered_json::object());
      task.actions = t.value("actions", ordered_json::array());
      task.triggers = t.value("triggers", ordered_json::array());
      folder.tasks.push_back(std::move(task));
    }
  }
}

std::unique_ptr<zavro_agent::platform::TaskScheduler> FakeTaskScheduler::connect() {
  calls.push_back("connect");
  if (unreachable) throw std::runtime_error("The Task Scheduler service is not available");
  return std::make_unique<FakeScheduler>(*this);
}

FakeTaskScheduler::Task* FakeTaskScheduler::find(const std::string& folder, const std::string& name) {
  const auto it = folders.find(folder);
  if (it == folders.end()) return nullptr;
  for (Task& t : it->second.tasks)
    if (t.name == name) return &t;
  return nullptr;
}

std::vector<std::string> FakeTaskScheduler::task_names(const std::string& folder) const {
  std::vector<std::string> names;
  for (const Task& t : folders.at(folder).tasks) names.push_back(t.name);
  return names;
}

namespace {

[[noreturn]] void not_kept(const char* call) {
  throw std::runtime_error(std::string(call) + " is not kept by this stand-in");
}

class FakeServiceManager : public zavro_agent::platform::ServiceControlManager {
 public:
  explicit FakeServiceManager(FakeServiceControl& c) : c_(c) { ++c_.open_managers; }
  ~FakeServiceManager() override { --c_.open_managers; }
  zavro_agent::platform::ServiceConfiguration query_service(const std::string& name) override {
    c_.queried.push_back(name);
    const auto it = c_.services.find(name);
    if (it == c_.services.end()) throw std::runtime_error("OpenService failed: The specified service does not exist");
    return it->second;
  }
  zavro_agent::platform::ScmServiceStatus query_status(const std::string&) override { not_kept("query_status"); }
  void start(const std::string&) override { not_kept("start"); }
  void stop(const std::string&) override { not_kept("stop"); }
  void change_start_type(const std::string&, zavro_agent::platform::ScmStartType) override {
    not_kept("change_start_type");
  }
  std::vector<zavro_agent::platform::ScmService> enumerate_services() override { not_kept("enumerate_services"); }
  zavro_agent::platform::ScmStartType query_start_type(const std::string&) override { not_kept("query_start_type"); }
  bool query_delayed_auto_start(const std::string&) override { not_kept("query_delayed_auto_start"); }

 private:
  FakeServiceControl& c_;
};

}  // namespace

std::unique_ptr<zavro_agent::platform::ServiceControlManager> FakeServiceControl::open_manager() {
  if (unreachable) throw std::runtime_error("OpenSCManager failed: Access is denied");
  return std::make_unique<FakeServiceManager>(*this);
}

zavro_agent::utils::process_runner::CapturedRun FakeServiceControl::run_tool(const std::vector<std::string>&,
                                                                             std::chrono::milliseconds) {
  not_kept("run_tool");
}

using zavro_agent::platform::LocalUser;
using zavro_agent::platform::LocalUserError;

void FakeLocalUserAccounts::change(const std::string& call) {
  calls.push_back(call);
  if (unreachable) throw zavro_agent::platform::PlatformUnavailable("local user management");
  if (!refuse.empty()) throw LocalUserError(refuse);
}

LocalUser& FakeLocalUserAccounts::user(const std::string& name) {
  for (LocalUser& u : users)
    if (u.name == name) return u;
  throw LocalUserError("The user name could not be found.");
}

std::vector<LocalUser> FakeLocalUserAccounts::list_users() {
  if (unreachable) throw zavro_agent::platform::PlatformUnavailable("local user management");
  return users;
}

std::optional<LocalUser> FakeLocalUserAccounts::find_user(const std::string& name) {
  if (unreachable) throw zavro_agent::platform::PlatformUnavailable("local user management");
  for (const LocalUser& u : users)
    if (u.name == name) return u;
  return std::nullopt;
}

void FakeLocalUserAccounts::create_user(const zavro_agent::platform::NewLocalUser& n) {
  change("create_user " + n.name);
  if (find_user(n.name)) throw LocalUserError("The account already exists.");
  if (n.password.size() < 8) throw LocalUserError("The password does not meet the password policy requirements.");
  LocalUser u;
  u.name = n.name;
  u.full_name = n.full_name;
  u.description = n.description;
  u.groups = {"Users"};
  users.push_back(u);
  passwords[n.name] = n.password;
}

void FakeLocalUserAccounts::delete_user(const std::string& name) {
  change("delete_user " + name);
  user(name);
  std::erase_if(users, [&](const LocalUser& u) { return u.name == name; });
}

void FakeLocalUserAccounts::set_enabled(const std::string& name, bool enabled) {
  change("set_enabled " + name + " " + (enabled ? "true" : "false"));
  user(name).enabled = enabled;
}

void FakeLocalUserAccounts::set_expiry(const std::string& name, const std::optional<std::string>& last_day) {
  change("set_expiry " + name + " " + last_day.value_or("never"));
  user(name).expires = last_day;
}

void FakeLocalUserAccounts::set_password(const std::string& name, const std::string& password) {
  change("set_password " + name);
  user(name);
  passwords[name] = password;
}

void FakeLocalUserAccounts::set_details(const std::string& name, const std::string& full_name,
                                        const std::string& description) {
  change("set_details " + name);
  user(name).full_name = full_name;
  user(name).description = description;
}

void FakeLocalUserAccounts::add_to_group(const std::string& name, const std::string& group) {
  change("add_to_group " + name + " " + group);
  LocalUser& u = user(name);
  if (!groups.count(group)) throw LocalUserError("The specified local group does not exist.");
  for (const auto& g : u.groups)
    if (g == group) throw LocalUserError("The specified account name is already a member of the group.");
  u.groups.push_back(group);
  if (group == "Administrators") u.is_admin = true;
}

void FakeLocalUserAccounts::remove_from_group(const std::string& name, const std::string& group) {
  change("remove_from_group " + name + " " + group);
  LocalUser& u = user(name);
  if (!std::erase(u.groups, group)) throw LocalUserError("The specified account name is not a member of the group.");
  if (group == "Administrators") u.is_admin = false;
}

// ---- code pages ----

namespace {
const char* page_word(zavro_agent::platform::CodePage page) {
  return page == zavro_agent::platform::CodePage::kConsole ? "console" : "locale";
}
}  // namespace

std::string FakeCodePages::to_utf8(zavro_agent::platform::CodePage page, std::string_view bytes) {
  calls.push_back(std::string("to_utf8 ") + page_word(page));
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (undefined.count(b)) {
      out += "\xEF\xBF\xBD";
    } else if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> FakeCodePages::from_utf8(zavro_agent::platform::CodePage page, std::string_view text) {
  calls.push_back(std::string("from_utf8 ") + page_word(page));
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += text[i];
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size()) {
      out += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      return std::nullopt;  // above U+00FF
    }
  }
  return out;
}

}  // namespace zavro_test
