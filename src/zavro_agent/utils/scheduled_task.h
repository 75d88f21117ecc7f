// The agent's watchdog tasks in its Task Scheduler folder \ZAVRO on Windows
// (every six hours, after a wake-up from hibernation, after a boot, each
// running the agent's program with check_watchdog), the state of the
// periodic one for the self test, and the dump of every scheduled task of
// the computer for the full inventory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/platform/task_scheduler.h"

namespace zavro_agent::utils::scheduled_task {

using json = nlohmann::ordered_json;
using ::zavro_agent::platform::TaskDefinition;
using ::zavro_agent::platform::TaskFolder;
using ::zavro_agent::platform::TaskScheduler;

inline constexpr const char* ZAVRO_FOLDER = "\\ZAVRO";
inline constexpr const char* WATCHDOG_TASK = "Agent Watchdog";
inline constexpr const char* WATCHDOG_TASK_ON_BOOT = "Agent Watchdog on Boot";
inline constexpr const char* WATCHDOG_TASK_ON_WAKEUP = "Agent Watchdog on Wakeup";

inline constexpr int TASK_ACTION_EXEC = 0;
inline constexpr int TASK_TRIGGER_EVENT = 0;
inline constexpr int TASK_TRIGGER_DAILY = 2;
inline constexpr int TASK_TRIGGER_BOOT = 8;
inline constexpr int TASK_CREATE_OR_UPDATE = 6;
inline constexpr int TASK_LOGON_SERVICE_ACCOUNT = 5;
inline constexpr int TASK_ENUM_HIDDEN = 1;

inline constexpr const char* WATCHDOG_WORKING_DIRECTORY = "%ProgramFiles%\\zavro";
inline constexpr const char* WATCHDOG_COMMAND = "check_watchdog";
inline constexpr const char* WAKEUP_SUBSCRIPTION =
    " <QueryList><Query Id=\"0\" Path=\"System\"><Select Path=\"System\">*[System[Provider[@Name='Microsoft-Windows-"
    "Power-Troubleshooter'] and EventID=1]]</Select></Query></QueryList>";

// Connects to the local computer's scheduler; a failure reaches the caller.
std::unique_ptr<TaskScheduler> get_schedule_service();

// Deletes the task when the folder has it; every failure is logged and ignored.
void delete_old_task(TaskFolder& folder, const std::string& task_name);

// A definition with the description, enabled, running on batteries, as SYSTEM.
TaskDefinition create_new_task(const std::string& description);

// Adds the execute action "<watchdog id>_ACTION": the program in double
// quotes, the agent's working directory, "check_watchdog <watchdog id>".
void create_watchdog_action(TaskDefinition& task_def, const std::string& watchdog_id,
                            const std::filesystem::path& program);

// Logs whether the task can be read back; returns nothing.
void verify_task_save(TaskFolder& folder, const std::string& task_name);

// The periodic task's start boundary: today 00:00 with the current seconds,
// plus the minutes, as local ISO time without zone.
std::string periodic_start_boundary(int random_minutes);

// The program file of this process.
std::filesystem::path current_program();

// Creates or replaces the three watchdog tasks in \ZAVRO (creating the
// folder when it is missing). random_minutes gives a number from 0 to 60.
void create_scheduled_task(const std::filesystem::path& program = current_program(),
                           const std::function<int()>& random_minutes = {});

// Deletes every task of \ZAVRO and the folder; the first failure reaches the caller.
void cleanup_zavro_folder();

// WatchdogTaskState of "Agent Watchdog": {ok: false}, or its properties as
// texts followed by ok true. Only a scheduler that cannot be reached throws.
json verify_zavro_watchdog();

// A scheduler value as the records carry it: null, boolean, integer or text.
json make_good(const ::zavro_agent::platform::TaskValue& value);

// The ScheduledTaskEntry records of the folder's tasks (hidden ones too, none
// under \Microsoft\) and then, recursively, those of its sub-folders.
json dump_folder(TaskFolder& folder);

// Every scheduled task of the computer; an empty list when the dump fails.
// Only a scheduler that cannot be reached throws.
json dump_all_tasks();

}  // namespace zavro_agent::utils::scheduled_task
