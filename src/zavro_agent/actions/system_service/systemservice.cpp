#include "zavro_agent/actions/system_service/systemservice.h"

#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "zavro_agent/actions/system_service/service_manager.h"
#include "zavro_agent/utils/string_utils.h"

namespace zavro_agent::actions::system_service {

namespace {

constexpr const char* OPERATIONS_TEXT = "start, stop, restart, enable, disable";

FiveValues refused(const std::string& message, const char* error_word) {
  spdlog::error("{}", message);
  return FiveValues{false, message, nullptr, 1, error_word};
}

std::string text_of(const json& action, const char* key) {
  const auto it = action.find(key);
  return it != action.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FiveValues process_systemservice(utils::zavro_api_service::ZavroApiService& /*api*/, json& action_config,
                                 const std::filesystem::path& /*agent_root*/) {
  const std::string service_name = text_of(action_config, "service_name");
  const std::string operation = utils::string_utils::to_lower(text_of(action_config, "command"));
  if (service_name.empty()) return refused("Service name (service_name) is required", "MISSING_SERVICE_NAME");
  if (operation.empty())
    return refused(std::string("Operation (command) is required. Must be one of: ") + OPERATIONS_TEXT,
                   "MISSING_OPERATION");
  if (operation != "start" && operation != "stop" && operation != "restart" && operation != "enable" &&
      operation != "disable")
    return refused("Invalid operation '" + operation + "'. Must be one of: " + OPERATIONS_TEXT, "INVALID_OPERATION");

  spdlog::info("Processing systemservice: {} for service '{}'", operation, service_name);
  ControlResult result;
  try {
    ServiceManager manager(service_name);
    if (operation == "start")
      result = manager.start_service();
    else if (operation == "stop")
      result = manager.stop_service();
    else if (operation == "restart")
      result = manager.restart_service();
    else if (operation == "enable")
      result = manager.enable_service();
    else
      result = manager.disable_service();
  } catch (const std::exception& ex) {
    return refused("Error executing " + operation + " on service '" + service_name + "': " + ex.what(), "EXCEPTION");
  }
  const json data = {{"service_name", service_name}, {"operation", operation}, {"success", result.ok}};
  return FiveValues{result.ok, result.message, data, result.ok ? 0 : 1,
                    result.ok ? json(nullptr) : json("SERVICE_OPERATION_FAILED")};
}

}  // namespace zavro_agent::actions::system_service
