// Error words written to `error_code` of an action result. Each word is its
// own constant's name. Handlers that need further words define them themselves.
#pragma once

namespace zavro_agent::constants::error_codes {

inline constexpr const char* ACTION_TIMEOUT = "ACTION_TIMEOUT";
inline constexpr const char* ACTION_KILLED = "ACTION_KILLED";
inline constexpr const char* ACTION_CRASHED = "ACTION_CRASHED";
inline constexpr const char* ACTION_UNKNOWN_EXCEPTION = "ACTION_UNKNOWN_EXCEPTION";
inline constexpr const char* FEATURE_NOT_ENABLED = "FEATURE_NOT_ENABLED";
inline constexpr const char* ACTION_NOT_IMPLEMENTED = "ACTION_NOT_IMPLEMENTED";
inline constexpr const char* ACTION_EXECUTE_TIMEOUT = "ACTION_EXECUTE_TIMEOUT";
inline constexpr const char* ACTION_EXECUTE_ERROR = "ACTION_EXECUTE_ERROR";
inline constexpr const char* ACTION_EXECUTE_NO_SECURE_DIRECTORY_CONFIGURED =
    "ACTION_EXECUTE_NO_SECURE_DIRECTORY_CONFIGURED";
inline constexpr const char* ACTION_EXECUTE_NOT_FOUND_IN_SECURE_DIRECTORY =
    "ACTION_EXECUTE_NOT_FOUND_IN_SECURE_DIRECTORY";
inline constexpr const char* ACTION_EXECUTE_UPLOAD_FAILED = "ACTION_EXECUTE_UPLOAD_FAILED";
inline constexpr const char* ACTION_WEBHOOK_PORT_IN_USAGE = "ACTION_WEBHOOK_PORT_IN_USAGE";
inline constexpr const char* ACTION_WEBHOOK_PERMISSION_DENIED = "ACTION_WEBHOOK_PERMISSION_DENIED";
inline constexpr const char* ACTION_DECRYPTION_FAILED = "ACTION_DECRYPTION_FAILED";

}  // namespace zavro_agent::constants::error_codes
