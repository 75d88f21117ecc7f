// The operating system's name, as the agent's platform branches test it
// ("Linux", "Windows", "Darwin"). Tests set another name to drive the other
// branches against stand-ins.
#pragma once

#include <string>

namespace zavro_agent::utils::platform {

std::string system_name();
void set_system_name_for_tests(const std::string& name);  // empty restores the real one

inline bool is_windows() { return system_name() == "Windows"; }
inline bool is_macos() { return system_name() == "Darwin"; }
inline bool is_linux() { return system_name() == "Linux"; }

}  // namespace zavro_agent::utils::platform
