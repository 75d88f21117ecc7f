#include "zavro_agent/utils/last_action_result.h"

#include <execinfo.h>

#include <fstream>

#include <spdlog/spdlog.h>

#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/system_info.h"

namespace zavro_agent::utils::last_action_result {

using json = nlohmann::ordered_json;

namespace {

constexpr int MAX_STACK_FRAMES = 32;

// Time since the computer started in milliseconds, with the fraction; 0 when unknown.
double uptime_milliseconds() { return system_info::uptime_seconds().value_or(0) * 1000; }

std::string call_stack() {
  void* addresses[MAX_STACK_FRAMES];
  const int count = ::backtrace(addresses, MAX_STACK_FRAMES);
  char** symbols = ::backtrace_symbols(addresses, count);
  std::string text;
  for (int i = 1; symbols && i < count; ++i) text += std::string("\n  ") + symbols[i];
  std::free(symbols);
  return text;
}

// JSON text in which bytes that are not UTF-8 (output of programs) are
// replaced, so such a result can still be delivered.
std::string as_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool logging_disabled(const json& action_config) {
  auto it = action_config.find("disable_logging");
  return it != action_config.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool send_last_action_result(zavro_api_service::ZavroApiService& api_service, json& action_config,
                             const std::optional<std::string>& msg, const std::optional<std::string>& error_code) {
  if (!action_config.is_object() || action_config.empty()) {
    spdlog::error("No action_config provided to sendLastActionResult.");
    return false;
  }
  std::string missing;
  for (const char* key : action_utils::JOB_IDENTITY_KEYS)
    if (!action_config.contains(key)) missing += (missing.empty() ? "" : ", ") + std::string(key);
  if (!missing.empty()) {
    spdlog::error("Incomplete action_config. Missing keys: {}. Stack trace: {}", missing, call_stack());
    return false;
  }
  if (!action_config.contains("ok") || action_config["ok"].is_null()) {
    action_config["ok"] = false;
    action_config["returnCode"] = 999;
    action_config["msg"] = "no return code";
  }
  if (msg && !msg->empty()) action_config["msg"] = *msg;
  if (error_code && !error_code->empty()) action_config["error_code"] = *error_code;

  for (int attempt = 1; attempt <= SEND_TRIES; ++attempt) {
    json body = action_config;
    body["windowsLastRebootInMS"] = uptime_milliseconds();
    spdlog::info("send last action response to server");
    if (!logging_disabled(action_config)) spdlog::info("{}", as_text(agent_utils::action_breadcrumb(body)));
    zavro_api_service::RequestOptions options;
    options.data = as_text(body);
    options.headers = {{"Content-Type", "application/json"}};
    options.data_for_url_expand = action_config;
    auto result = api_service.request("post", zavro_api_service::ZAVRO_API_SENDACTIONRESULT, options);
    if (result.ok) {
      spdlog::info("{}", result.response ? result.response->text() : "no response");
      return true;
    }
    const std::string status = result.response ? std::to_string(result.response->status_code) : "no response";
    spdlog::error("Unable to send Action Result to server. Got {}. Retry {}/{}", status, attempt, SEND_TRIES);
    spdlog::debug("{}", result.response ? result.response->text() : result.error.value_or(""));
    spdlog::debug("sleep for {} seconds", RETRY_PAUSE_SECONDS);
    clock().sleep_for(Seconds(RETRY_PAUSE_SECONDS));
  }
  spdlog::error("Unable to send Action Result to server. {} retries => now i give up", SEND_TRIES);
  return false;
}

}  // namespace zavro_agent::utils::last_action_result
