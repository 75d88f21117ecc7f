#include "zavro_agent/utils/scheduled_task.h"

#include <spdlog/spdlog.h>

#include <ctime>
#include <exception>
#include <random>

#include "zavro_agent/platform/facility.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::utils::scheduled_task {

namespace {

using ::zavro_agent::platform::RegisteredTaskInfo;
using ::zavro_agent::platform::TaskValue;

struct WatchdogTask {
  const char* name;
  const char* description;
  const char* watchdog_id;
};

constexpr WatchdogTask PERIODIC = {WATCHDOG_TASK, "Periodic verify if ZAVRO Agent is running and start if not",
                                   "WATCHDOG_TASK"};
constexpr WatchdogTask ON_WAKEUP = {WATCHDOG_TASK_ON_WAKEUP, "Verify if ZAVRO Agent has started after hibernate wakeup",
                                    "WATCHDOG_TASK_ON_WAKEUP"};
constexpr WatchdogTask ON_BOOT = {WATCHDOG_TASK_ON_BOOT, "Verify if ZAVRO Agent has started after a boot/reboot",
                                  "WATCHDOG_TASK_ON_BOOT"};

// The properties of a registered task that the records carry, in their order.
constexpr const char* TASK_STATE_PROPERTIES[] = {"LastRunTime", "Enabled",   "LastTaskResult", "Name",
                                                 "NextRunTime", "NumberOfMissedRuns", "Path", "State"};

std::string text_of(const TaskValue& value) {
  struct {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(long long n) const { return std::to_string(n); }
    std::string operator()(double d) const { return json(d).dump(); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const ::zavro_agent::platform::TaskDate& d) const { return d.text; }
  } visitor;
  return std::visit(visitor, value);
}

std::string text_property(const RegisteredTaskInfo& task, const char* property) {
  return text_of(task.get(property));
}

int draw_minutes() {
  static std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 60)(generator);
}

json watchdog_state(const RegisteredTaskInfo& task) {
  json state = json::object();
  for (const char* property : TASK_STATE_PROPERTIES) state[property] = text_property(task, property);
  state["ok"] = true;
  return state;
}

json action_record(const ::zavro_agent::platform::TaskActionInfo& action) {
  json record = json::object();
  record["Id"] = make_good(action.get("Id"));
  const TaskValue type = action.get("Type");
  record["Type"] = std::holds_alternative<long long>(type) ? json(std::get<long long>(type)) : make_good(type);
  if (record["Type"] == TASK_ACTION_EXEC)
    for (const char* property : {"Path", "WorkingDirectory", "Arguments"}) record[property] = make_good(action.get(property));
  return record;
}

struct TriggerType {
  int type;
  const char* name;
  std::vector<const char*> properties;
};

const std::vector<TriggerType>& trigger_types() {
  static const std::vector<TriggerType> types = {
      {0, "TASK_TRIGGER_EVENT", {"Delay", "Subscription"}},
      {1, "TASK_TRIGGER_TIME", {"RandomDelay"}},
      {2, "TASK_TRIGGER_DAILY", {"RandomDelay", "DaysInterval"}},
      {3, "TASK_TRIGGER_WEEKLY", {"RandomDelay", "DaysOfWeek", "WeeksInterval"}},
      {4, "TASK_TRIGGER_MONTHLY", {"DaysOfMonth", "MonthsOfYear", "RunOnLastDayOfMonth", "RandomDelay"}},
      {5, "TASK_TRIGGER_MONTHLYDOW", {"DaysOfWeek", "MonthsOfYear", "RunOnLastWeekOfMonth", "WeeksOfMonth", "RandomDelay"}},
      {6, "TASK_TRIGGER_IDLE", {}},
      {7, "TASK_TRIGGER_REGISTRATION", {}},
      {8, "TASK_TRIGGER_BOOT", {"Delay"}},
      {9, "TASK_TRIGGER_LOGON", {"Delay", "UserId"}},
      {11, "TASK_TRIGGER_SESSION_STATE_CHANGE", {"Delay", "UserId", "StateChange"}},
  };
  return types;
}

json trigger_record(const ::zavro_agent::platform::TaskTriggerInfo& trigger) {
  json record = json::object();
  record["Id"] = make_good(trigger.get("Id"));
  const TaskValue type_value = trigger.get("Type");
  const long long type = std::holds_alternative<long long>(type_value) ? std::get<long long>(type_value) : -1;
  record["Type"] = std::holds_alternative<long long>(type_value) ? json(type) : make_good(type_value);
  for (const char* property : {"Enabled", "EndBoundary", "ExecutionTimeLimit"})
    record[property] = make_good(trigger.get(property));
  record["Repetition"] = {{"Duration", make_good(trigger.get("Repetition.Duration"))},
                          {"Interval", make_good(trigger.get("Repetition.Interval"))},
                          {"StopAtDurationEnd", make_good(trigger.get("Repetition.StopAtDurationEnd"))}};
  record["StartBoundary"] = make_good(trigger.get("StartBoundary"));
  try {
    const TriggerType* known = nullptr;
    for (const TriggerType& t : trigger_types())
      if (t.type == type) known = &t;
    record["Type_STR"] = known ? known->name : "unknown";
    if (known)
      for (const char* property : known->properties) record[property] = make_good(trigger.get(property));
  } catch (const std::exception& ex) {
    spdlog::error("Unable to parse Trigger {} got {}", record["Id"].dump(), ex.what());
    record["Type_ERROR"] = ex.what();
  }
  return record;
}

json task_entry(const RegisteredTaskInfo& task) {
  json entry = json::object();
  for (const char* property : TASK_STATE_PROPERTIES) entry[property] = make_good(task.get(property));
  entry["XML"] = make_good(task.get("XML"));
  entry["actions"] = json::array();
  for (const auto& action : task.actions) entry["actions"].push_back(action_record(action));
  entry["triggers"] = json::array();
  for (const auto& trigger : task.triggers) entry["triggers"].push_back(trigger_record(trigger));
  return entry;
}

std::unique_ptr<TaskFolder> open_or_create_zavro_folder(TaskScheduler& scheduler) {
  try {
    return scheduler.folder(ZAVRO_FOLDER);
  } catch (const std::exception&) {
    spdlog::error("Unable to find Folder {}, try to create", ZAVRO_FOLDER);
  }
  return scheduler.folder("\\")->create_folder(ZAVRO_FOLDER);
}

void register_watchdog(TaskFolder& folder, const WatchdogTask& task, ::zavro_agent::platform::TaskTriggerDefinition trigger,
                       const std::filesystem::path& program) {
  TaskDefinition definition = create_new_task(task.description);
  definition.triggers.push_back(std::move(trigger));
  create_watchdog_action(definition, task.watchdog_id, program);
  folder.register_task(task.name, definition, TASK_CREATE_OR_UPDATE, "", "", TASK_LOGON_SERVICE_ACCOUNT);
  spdlog::info("Scheduled Task {} created", task.name);
  verify_task_save(folder, task.name);
}

}  // namespace

std::unique_ptr<TaskScheduler> get_schedule_service() {
  return ::zavro_agent::platform::task_scheduler_service().require()->connect();
}

void delete_old_task(TaskFolder& folder, const std::string& task_name) {
  try {
    if (folder.task(task_name)) {
      spdlog::info("found existing task {}", task_name);
      folder.delete_task(task_name);
    } else {
      spdlog::debug("no existing task {} found to delete", task_name);
    }
  } catch (const std::exception& ex) {
    spdlog::error("Unable to delet existing task {} got {}", task_name, ex.what());
  }
}

TaskDefinition create_new_task(const std::string& description) {
  TaskDefinition definition;
  definition.description = description;
  definition.enabled = true;
  definition.stop_if_going_on_batteries = false;
  definition.disallow_start_if_on_batteries = false;
  definition.principal_user_id = "SYSTEM";
  return definition;
}

void create_watchdog_action(TaskDefinition& task_def, const std::string& watchdog_id,
                            const std::filesystem::path& program) {
  ::zavro_agent::platform::TaskActionDefinition action;
  action.type = TASK_ACTION_EXEC;
  action.id = watchdog_id + "_ACTION";
  action.path = "\"" + program.string() + "\"";
  action.working_directory = WATCHDOG_WORKING_DIRECTORY;
  action.arguments = std::string(WATCHDOG_COMMAND) + " " + watchdog_id;
  task_def.actions.push_back(std::move(action));
}

void verify_task_save(TaskFolder& folder, const std::string& task_name) {
  try {
    if (folder.task(task_name))
      spdlog::info("save verified for task {}", task_name);
    else
      spdlog::error("could not find saved task {}", task_name);
  } catch (const std::exception& ex) {
    spdlog::error("could not find saved task {}, got {}", task_name, ex.what());
  }
}

std::string periodic_start_boundary(int random_minutes) {
  const auto now = clock().now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const auto midnight = now - std::chrono::hours(local.tm_hour) - std::chrono::minutes(local.tm_min);
  return time_utils::local_iso(midnight + std::chrono::minutes(random_minutes));
}

std::filesystem::path current_program() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : program;
}

void create_scheduled_task(const std::filesystem::path& program, const std::function<int()>& random_minutes) {
  const auto scheduler = get_schedule_service();
  const auto folder = open_or_create_zavro_folder(*scheduler);
  for (const char* name : {WATCHDOG_TASK, WATCHDOG_TASK_ON_BOOT, WATCHDOG_TASK_ON_WAKEUP})
    delete_old_task(*folder, name);

  ::zavro_agent::platform::TaskTriggerDefinition periodic;
  periodic.type = TASK_TRIGGER_DAILY;
  periodic.id = "TRIGGER_PERIODIC_CHECK";
  periodic.start_boundary = periodic_start_boundary(random_minutes ? random_minutes() : draw_minutes());
  periodic.repetition_interval = "PT6H";
  periodic.repetition_duration = "";
  register_watchdog(*folder, PERIODIC, periodic, program);

  ::zavro_agent::platform::TaskTriggerDefinition wakeup;
  wakeup.type = TASK_TRIGGER_EVENT;
  wakeup.id = "TRIGGER_AFTER_WAKUP_CHECK";
  wakeup.delay = "PT20M";
  wakeup.subscription = WAKEUP_SUBSCRIPTION;
  register_watchdog(*folder, ON_WAKEUP, wakeup, program);

  ::zavro_agent::platform::TaskTriggerDefinition boot;
  boot.type = TASK_TRIGGER_BOOT;
  boot.id = "TRIGGER_AFTER_REBOOT_CHECK";
  boot.delay = "PT18M";
  register_watchdog(*folder, ON_BOOT, boot, program);
  spdlog::info("create scheduled task finished");
}

void cleanup_zavro_folder() {
  const auto scheduler = get_schedule_service();
  const auto folder = scheduler->folder(ZAVRO_FOLDER);
  const auto tasks = folder->tasks(0);
  spdlog::info("found {} tasks", tasks.size());
  for (const auto& task : tasks) {
    const std::string name = text_property(task, "Name");
    spdlog::info("{}", name);
    folder->delete_task(name);
  }
  spdlog::info("delete {} folder", ZAVRO_FOLDER);
  scheduler->folder("\\")->delete_folder(ZAVRO_FOLDER);
  spdlog::info("cleanup and delete ZAVRO folder done");
}

json verify_zavro_watchdog() {
  const json not_ok = {{"ok", false}};
  const auto scheduler = get_schedule_service();
  std::unique_ptr<TaskFolder> folder;
  try {
    folder = scheduler->folder(ZAVRO_FOLDER);
  } catch (const std::exception&) {
    spdlog::error("Unable to find Folder {}", ZAVRO_FOLDER);
    return not_ok;
  }
  try {
    const auto task = folder->task(WATCHDOG_TASK);
    if (!task) {
      spdlog::debug("no task with name {} found", WATCHDOG_TASK);
      return not_ok;
    }
    spdlog::info("found task {}", WATCHDOG_TASK);
    json state = watchdog_state(*task);
    spdlog::info("{} last run {}", state["Path"].get<std::string>(), state["LastRunTime"].get<std::string>());
    return state;
  } catch (const std::exception& ex) {
    spdlog::error("Unable to find task {} got {}", WATCHDOG_TASK, ex.what());
    return not_ok;
  }
}

json make_good(const TaskValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  if (const long long* n = std::get_if<long long>(&value)) return *n;
  return text_of(value);
}

json dump_folder(TaskFolder& folder) {
  json entries = json::array();
  for (const auto& task : folder.tasks(TASK_ENUM_HIDDEN)) {
    const std::string path = text_of(task.get("Path"));
    if (path.starts_with("\\Microsoft\\")) {
      spdlog::info("skip {}", path);
      continue;
    }
    entries.push_back(task_entry(task));
  }
  for (const auto& sub : folder.folders(TASK_ENUM_HIDDEN))
    for (json& entry : dump_folder(*sub)) entries.push_back(std::move(entry));
  return entries;
}

json dump_all_tasks() {
  const auto scheduler = get_schedule_service();
  try {
    return dump_folder(*scheduler->folder("\\"));
  } catch (const std::exception& ex) {
    spdlog::error("Unable to get Scheduled Tasks, got {}", ex.what());
    return json::array();
  }
}

}  // namespace zavro_agent::utils::scheduled_task
