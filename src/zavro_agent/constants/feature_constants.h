// Feature names as the [features] section of zavro_agent_features.ini enables them.
#pragma once

namespace zavro_agent::constants::feature_constants {

inline constexpr const char* FEATURE_ALL = "all";  // enables every feature
inline constexpr const char* FEATURE_EXECUTE = "execute_commands";
inline constexpr const char* FEATURE_EXECUTE_LIMITED = "execute_commands_limited";  // defined, never tested
inline constexpr const char* FEATURE_REBOOT = "reboot";
inline constexpr const char* FEATURE_INSTALL_UPDATES = "install_updates";

}  // namespace zavro_agent::constants::feature_constants
