// What the Windows tools print. The first input byte picks what the rest is:
//   0: `sc query state= all`: the running services, each with a RUNNING state;
//   1: `manage-bde -protectors -get`: the key protectors, whose recovery
//      passwords have the tool's form, and the masked text for log lines,
//      which shows none of them;
//   2: the Kestrup tool's XML report, whose update history is pruned; what
//      the pruning writes is XML again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "zavro_agent/actions/bitlocker.h"
#include "zavro_agent/actions/kestrup/windows_kestrup.h"
#include "zavro_agent/actions/system_service/windows_service_controller.h"
#include "zavro_agent/utils/utf8.h"

namespace bitlocker = zavro_agent::actions::bitlocker;
namespace kestrup = zavro_agent::actions::kestrup;
namespace system_service = zavro_agent::actions::system_service;

namespace {

// A recovery password: eight groups of six digits joined by hyphens (checked
// here on its own, not with the agent's scanner).
bool is_recovery_password(std::string_view text) {
  if (text.size() != bitlocker::RECOVERY_PASSWORD_LENGTH) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i % 7 == 6;
    if (hyphen ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

bool holds_recovery_password(std::string_view text) {
  const size_t length = bitlocker::RECOVERY_PASSWORD_LENGTH;
  for (size_t i = 0; i + length <= text.size(); ++i)
    if (is_recovery_password(text.substr(i, length))) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      for (const auto& service : system_service::parse_sc_query(rest)) {
        if (!service["state"].is_string() || service["state"].get<std::string>().find("RUNNING") == std::string::npos)
          zavro_fuzz::fail("service listed that is not running: " + service.dump());
        if (service["name"].is_string()) system_service::is_per_user_service(service["name"].get<std::string>());
      }
      break;
    case 1: {
      const std::string output = zavro_agent::utils::utf8::to_valid_utf8(rest);
      for (const auto& protector : bitlocker::parse_bitlocker_output(output)) {
        const auto password = protector.find("recovery_password");
        if (password != protector.end() &&
            (!password->is_string() || !is_recovery_password(password->get<std::string>())))
          zavro_fuzz::fail("recovery password of another form: " + password->dump());
      }
      if (holds_recovery_password(bitlocker::mask_recovery_passwords(rest)))
        zavro_fuzz::fail("a recovery password shows through the mask");
      break;
    }
    default: {
      using namespace std::chrono;
      const sys_seconds now = sys_days(year(2024) / March / 5) + hours(9);
      std::string pruned;
      try {
        pruned = kestrup::prune_update_history(rest, now);
      } catch (const std::runtime_error&) {
        return 0;
      }
      zavro_fuzz::require_xml(pruned);
    }
  }
  return 0;
}
