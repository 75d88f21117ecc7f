#include "zavro_agent/service_state.h"

#include <spdlog/spdlog.h>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/time_utils.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::zavro_service {

namespace fs_utils = utils::fs_utils;
namespace time_utils = utils::time_utils;

namespace {
constexpr const char* kWatchdogFile = "current_action_json.txt";
const char* const kProtectedWatchdogActions[] = {"update", "reboot", "restart"};
}  // namespace

json ServerConfig::to_json() const {
  using utils::json_access::value_or_null;
  return json{{"serverHost", serverHost},          {"username", username},
              {"password", password},              {"token", value_or_null(token)},
              {"agent_uuid", value_or_null(agent_uuid)}, {"org_uuid", value_or_null(org_uuid)}};
}

bool WatchdogFile::protected_locked() {
  const fs::path file = agent_root_ / kWatchdogFile;
  try {
    if (!fs::exists(file)) return false;
    auto text = fs_utils::read_file(file);
    if (!text) throw std::runtime_error("cannot read the file");
    const json entry = utils::json_utils::parse_json(*text);
    if (!entry.is_object()) throw std::runtime_error("not a JSON object");
    const json action = entry.value("action", json(nullptr));
    if (!action.is_string()) return false;
    const std::string word = action.get<std::string>();
    bool protected_word = false;
    for (const char* w : kProtectedWatchdogActions) protected_word |= word == w;
    if (!protected_word) return false;
    const json end = entry.value("end_ts", json(nullptr));
    if (end.is_null() || (end.is_string() && end.get<std::string>().empty())) {
      spdlog::debug("do_not_touch_watchdog_file: no end_ts found");
      return false;
    }
    if (!end.is_string()) throw std::runtime_error("end_ts is not a text");
    const auto end_ts = time_utils::parse_local_iso(end.get<std::string>());
    if (!end_ts) throw std::runtime_error("cannot compare end_ts " + end.get<std::string>());
    // The file keeps microseconds; compare at that precision.
    if (std::chrono::floor<std::chrono::microseconds>(utils::clock().now()) <= *end_ts) {
      spdlog::debug("do_not_touch_watchdog_file: action {} is still running", word);
      return true;
    }
    spdlog::debug("do_not_touch_watchdog_file: action {} has ended", word);
  } catch (const std::exception& ex) {
    spdlog::error("unable to parse watchdog file {} {}", kWatchdogFile, ex.what());
  }
  return false;
}

bool WatchdogFile::do_not_touch() {
  utils::MutexLock lock(mutex_);
  return protected_locked();
}

void WatchdogFile::update(const std::string& action, long long duration_seconds) {
  utils::MutexLock lock(mutex_);
  if (protected_locked()) {
    spdlog::info("skip updating watchdog file, action is still running");
    return;
  }
  // Wall-clock times: the file tells an outside watchdog the local date and time.
  const auto now = utils::clock().now();
  const auto end = now + std::chrono::seconds(duration_seconds);
  const json entry{{"ts", time_utils::local_iso(now)}, {"action", action}, {"end_ts", time_utils::local_iso(end)}};
  try {
    // The entry names the running action: readable by the agent's user only.
    fs_utils::write_file_atomic(agent_root_ / kWatchdogFile, entry.dump(2), 0600);
  } catch (const std::exception& ex) {
    spdlog::error("unable to write watchdog file {} {}", kWatchdogFile, ex.what());
  }
}

void WatchdogFile::remove() {
  utils::MutexLock lock(mutex_);
  const fs::path file = agent_root_ / kWatchdogFile;
  std::error_code exists_ec;
  if (!fs::exists(file, exists_ec) || protected_locked()) return;
  spdlog::info("deleting watchdog file {}", kWatchdogFile);
  std::error_code ec;
  if (!fs::remove(file, ec) && ec) spdlog::error("unable to delete watchdog file {} {}", kWatchdogFile, ec.message());
}

}  // namespace zavro_agent::zavro_service
