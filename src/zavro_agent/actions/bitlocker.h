// The readbitlocker command of actor service: reads the BitLocker key
// protectors of every drive of a Windows computer with manage-bde, recovery
// passwords included, and sends them to the server. Recovery passwords go to
// the server only; no log line carries one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::bitlocker {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using utils::zavro_api_service::ZavroApiService;

inline constexpr const char* BITLOCKER_TOOL = "manage-bde";
inline constexpr int TOOL_TIMEOUT_SECONDS = 30;
inline constexpr const char* ONLY_ON_WINDOWS = "BitLocker is only available on Windows";
inline constexpr const char* TIMEOUT_TEXT = "Command timed out";
inline constexpr int RETURN_CODE_SEND_FAILED = 997;
// A recovery password: eight groups of six digits joined by hyphens.
inline constexpr std::size_t RECOVERY_PASSWORD_LENGTH = 8 * 6 + 7;

// The drive letters whose root folder exists, A to Z; none outside Windows.
// Throws platform::PlatformUnavailable when the tool is not bound.
std::vector<char> get_all_drives();

// The tool's arguments for one drive: "-protectors", "-get", "<letter>:".
std::vector<std::string> protector_arguments(char letter);

// Protector records {id, type, recovery_password} read from the tool's output.
json parse_bitlocker_output(const std::string& output);

// The drive record: drive, status, protectors, error, stdout, stderr.
json get_bitlocker_protectors(char letter);

// The text with every recovery password replaced by asterisks, for log lines.
std::string mask_recovery_passwords(const std::string& text);

// Sends {drives_checked, drives} with PUT and records ok, returnCode and msg;
// returns whether the inventory was delivered.
bool process_read_bitlocker(ZavroApiService& api, json& action_config, const fs::path& agent_root);

}  // namespace zavro_agent::actions::bitlocker
