// The Task Scheduler of a Windows computer, as far as the agent keeps its
// watchdog tasks and lists the scheduled tasks: folders, registered tasks
// read property by property, and the registration of a task definition.
// The binding lives with the Windows program (_WIN32); this build has none.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zavro_agent/platform/facility.h"

namespace zavro_agent::platform {

// A date as the scheduler hands it out, in its text form.
struct TaskDate {
  std::string text;
};

// One property value: absent, a boolean, a whole number, a real number, a text, a date.
using TaskValue = std::variant<std::monostate, bool, long long, double, std::string, TaskDate>;

// Reads one property by its published name ("Enabled", "LastRunTime",
// "Repetition.Interval", ...). Throws when the property cannot be read.
using TaskPropertyReader = std::function<TaskValue(const std::string& property)>;

struct TaskActionInfo {
  TaskPropertyReader get;  // Id, Type, Path, WorkingDirectory, Arguments
};

struct TaskTriggerInfo {
  TaskPropertyReader get;  // Id, Type, Enabled, ..., and the properties of its type
};

struct RegisteredTaskInfo {
  // Name, Path, Enabled, State, LastRunTime, LastTaskResult, NextRunTime,
  // NumberOfMissedRuns, XML
  TaskPropertyReader get;
  std::vector<TaskActionInfo> actions;
  std::vector<TaskTriggerInfo> triggers;
};

// A task definition to register.
struct TaskTriggerDefinition {
  int type = 0;
  std::string id;
  std::string start_boundary;       // daily
  std::string repetition_interval;  // daily
  std::string repetition_duration;  // daily; empty: without end
  std::string delay;                // event, boot
  std::string subscription;         // event
};

struct TaskActionDefinition {
  int type = 0;
  std::string id;
  std::string path;
  std::string working_directory;
  std::string arguments;
};

struct TaskDefinition {
  std::string description;
  bool enabled = true;
  bool stop_if_going_on_batteries = true;
  bool disallow_start_if_on_batteries = true;
  std::string principal_user_id;
  std::vector<TaskTriggerDefinition> triggers;
  std::vector<TaskActionDefinition> actions;
};

class TaskFolder {
 public:
  virtual ~TaskFolder() = default;
  virtual std::string path() = 0;
  // Tasks in the scheduler's order; flags 1 includes hidden tasks.
  virtual std::vector<RegisteredTaskInfo> tasks(int flags) = 0;
  virtual std::vector<std::unique_ptr<TaskFolder>> folders(int flags) = 0;
  // Nothing when the folder has no such task; throws when the lookup fails.
  virtual std::optional<RegisteredTaskInfo> task(const std::string& name) = 0;
  virtual void delete_task(const std::string& name) = 0;
  virtual std::unique_ptr<TaskFolder> create_folder(const std::string& name) = 0;
  virtual void delete_folder(const std::string& name) = 0;
  virtual void register_task(const std::string& name, const TaskDefinition& definition, int flags,
                             const std::string& user, const std::string& password, int logon_type) = 0;
};

// A connection to the local computer's scheduler.
class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // The folder at this path ("\" is the root); throws when it does not exist.
  virtual std::unique_ptr<TaskFolder> folder(const std::string& path) = 0;
};

class TaskSchedulerService {
 public:
  virtual ~TaskSchedulerService() = default;
  // Connects to the local computer under the calling account; throws when the scheduler cannot be reached.
  virtual std::unique_ptr<TaskScheduler> connect() = 0;
};

Facility<TaskSchedulerService>& task_scheduler_service();

}  // namespace zavro_agent::platform
