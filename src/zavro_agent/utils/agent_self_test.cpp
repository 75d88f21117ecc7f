#include "zavro_agent/utils/agent_self_test.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <exception>

#include "zavro_agent/platform/service_control.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/scheduled_task.h"
#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::utils::agent_self_test {

namespace {

json service_record(const ::zavro_agent::platform::ServiceConfiguration& config) {
  json record = json::object();
  record["service_filename"] = config.binary_path;
  record["start_type_int"] = config.start_type;
  record["service_auto_start"] = config.start_type == ::zavro_agent::platform::SERVICE_AUTO_START;
  record["error_control"] = config.error_control;
  record["loadordergroup"] = config.load_order_group;
  record["service_failure_actions"] = config.failure_actions;
  record["service_delay_autostart"] = config.delayed_auto_start;
  record["serice_failur_actionflag"] = config.failure_actions_on_non_crash_failures;
  record["ok"] = record["service_auto_start"];
  return record;
}

bool ok_of(const json& record) { return record.is_object() && record.value("ok", false) == true; }

}  // namespace

json check_service() {
  spdlog::info("check_service");
  json result = {{"ok", false}};
  {
    const auto manager = ::zavro_agent::platform::service_control().require()->open_manager();
    try {
      result = service_record(manager->query_service(AGENT_WINDOWS_SERVICE_NAME));
    } catch (const std::exception& ex) {
      spdlog::error("Unable to find service {} {} ", AGENT_WINDOWS_SERVICE_NAME, ex.what());
    }
  }  // the manager is closed here in every case
  try {
    result["scheduled_tasks"] = scheduled_task::verify_zavro_watchdog();
  } catch (const std::exception& ex) {
    spdlog::error("Unable to create watdog scheduled task. got {}", ex.what());
  }
  spdlog::debug("check_service finished");
  return result;
}

json agent_self_test() {
  json watchdog = scheduled_task::verify_zavro_watchdog();
  json service = check_service();
  json record = json::object();
  record["date"] = time_utils::local_iso(clock().now());
  record["ok"] = ok_of(service) && ok_of(watchdog);
  record["scheduled_task"] = std::move(watchdog);
  record["service"] = std::move(service);
  return record;
}

std::string agent_self_test_json() { return agent_self_test().dump(4); }

void agent_self_test_subprocess(const std::filesystem::path& agent_root,
                                const std::function<void(const std::string&)>& send) {
  agent_utils::init_logging(agent_root, "subprocess_actions");
  spdlog::info("---");
  std::error_code ec;
  spdlog::info("new action_subprocess pid: {}, cwd: {} - agent_self_test_subprocess", ::getpid(),
               std::filesystem::current_path(ec).string());
  const std::string text = agent_self_test_json();
  spdlog::info("send json to parent process");
  if (send) send(text);
  spdlog::info("finish");
}

}  // namespace zavro_agent::utils::agent_self_test
