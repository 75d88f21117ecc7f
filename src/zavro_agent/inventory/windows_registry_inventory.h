// What the Windows full inventory reads from the local machine's registry:
// the installed software of the Uninstall keys (32- and 64-bit views), the
// parameters a Hyper-V host publishes to its guest, and the Windows Update
// policy values.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/platform/registry.h"

namespace zavro_agent::inventory::windows_registry {

using json = nlohmann::ordered_json;

inline constexpr const char* UNINSTALL_KEY = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";
inline constexpr const char* HYPER_V_GUEST_KEY = R"(SOFTWARE\Microsoft\Virtual Machine\Guest\Parameters)";
inline constexpr const char* WINDOWS_UPDATE_POLICY_KEY = R"(Software\Policies\Microsoft\Windows\WindowsUpdate)";
inline constexpr std::size_t MAX_SUBKEYS = 100000;

// The kinds of value a key accepts.
enum class Accept { kText, kNumber, kNumberOrText };

// One value by the null rule: missing, unreadable, of a kind not accepted,
// empty, 0 or false give null. Never throws.
json read_key(platform::RegistryKey& key, const std::string& value_name, Accept accepted);
json read_sub_key(platform::RegistryKey& key, const std::string& subkey_name, const std::string& value_name,
                  Accept accepted);

// The software entries of one view (those with a display name). Throws
// platform::RegistryError when the Uninstall key cannot be opened.
json read_registry(platform::RegistryView view);

// Both views, 32-bit first, on a 64-bit machine; the default view otherwise.
json get_software_inventory();

json hyper_v_guest_parameters();
json wsus_parameters();

}  // namespace zavro_agent::inventory::windows_registry
