#include "zavro_agent/actions/archive/archive_actions.h"

#include <exception>
#include <functional>

#include <spdlog/spdlog.h>

#include "zavro_agent/actions/wait_reporting.h"

namespace zavro_agent::actions::archive {

namespace {

SuccessMessage run_worker(ZavroApiService& api, const json& action_config, const char* command,
                          const std::function<void()>& worker) {
  try {
    wait_reporting::ReportingScope reporting(api, action_config);
    worker();
    return {true, std::nullopt};
  } catch (const std::exception& e) {
    spdlog::error("{} failed: {}", command, e.what());
    return {false, e.what()};
  }
}

}  // namespace

SuccessMessage process_unzip(ZavroApiService& api, json& action_config, const fs::path&) {
  return run_worker(api, action_config, "unzip", [&] { unzip(action_config); });
}

SuccessMessage process_zip(ZavroApiService& api, json& action_config, const fs::path&, bool restricted) {
  return run_worker(api, action_config, "zip", [&] { zip(action_config, restricted); });
}

SuccessMessage process_gzip(ZavroApiService& api, json& action_config, const fs::path&, bool restricted) {
  return run_worker(api, action_config, "gzip", [&] { gzip(action_config, restricted); });
}

SuccessMessage process_gunzip(ZavroApiService& api, json& action_config, const fs::path&, bool restricted) {
  return run_worker(api, action_config, "gunzip", [&] { gunzip(action_config, restricted); });
}

}  // namespace zavro_agent::actions::archive
