#include "zavro_agent/actions/bitlocker.h"

#include <spdlog/spdlog.h>

#include <array>
#include <exception>
#include <set>
#include <sstream>
#include <string_view>

#include "zavro_agent/platform/bitlocker_tool.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::actions::bitlocker {

namespace {

namespace api_paths = utils::zavro_api_service;
using utils::action_utils::update_action_config_return_code;

// Words that announce a password line in the tool's English, German and French output.
constexpr std::array<const char*, 4> PASSWORD_KEYWORDS = {"password", "recovery password", "kennwort",
                                                          "mot de passe"};

constexpr const char* MASKED_PASSWORD = "******-******-******-******-******-******-******-******";

// Whether a recovery password (eight groups of six digits joined by hyphens)
// starts at text[at].
bool password_at(std::string_view text, std::size_t at) {
  if (at > text.size() || text.size() - at < RECOVERY_PASSWORD_LENGTH) return false;
  for (std::size_t i = 0; i < RECOVERY_PASSWORD_LENGTH; ++i) {
    const char c = text[at + i];
    const bool hyphen_place = (i + 1) % 7 == 0;
    if (hyphen_place ? c != '-' : (c < '0' || c > '9')) return false;
  }
  return true;
}

// Where the first recovery password at or after from starts, or npos. Each
// place is looked at once over a fixed length: a line of any length is read
// in time proportional to it.
std::size_t find_recovery_password(std::string_view text, std::size_t from = 0) {
  for (std::size_t at = from; at < text.size() && text.size() - at >= RECOVERY_PASSWORD_LENGTH; ++at)
    if (password_at(text, at)) return at;
  return std::string_view::npos;
}

// Every recovery password of the text, in order, none overlapping.
std::vector<std::string> recovery_passwords_in(std::string_view text) {
  std::vector<std::string> passwords;
  for (std::size_t at = find_recovery_password(text); at != std::string_view::npos;
       at = find_recovery_password(text, at + RECOVERY_PASSWORD_LENGTH))
    passwords.emplace_back(text.substr(at, RECOVERY_PASSWORD_LENGTH));
  return passwords;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool announces_password(const std::string& line) {
  const std::string l = lower(line);
  for (const char* keyword : PASSWORD_KEYWORDS)
    if (l.find(keyword) != std::string::npos) return true;
  return false;
}

std::string rest_after(const std::string& line, std::size_t prefix_length) {
  return utils::string_utils::trim(line.substr(prefix_length));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(utils::string_utils::trim(line));
  return lines;
}

}  // namespace

std::vector<char> get_all_drives() {
  std::vector<char> drives;
  if (!utils::platform::is_windows()) return drives;
  // Without the tool no drive can be looked at: that is no computer without drives.
  const auto tool = platform::bitlocker_tool().require();
  for (char letter = 'A'; letter <= 'Z'; ++letter)
    if (tool->drive_exists(letter)) drives.push_back(letter);
  return drives;
}

std::vector<std::string> protector_arguments(char letter) {
  return {"-protectors", "-get", std::string(1, letter) + ":"};
}

json parse_bitlocker_output(const std::string& output) {
  json protectors = json::array();
  if (output.empty()) return protectors;
  const std::vector<std::string> lines = lines_of(output);
  json current = json::object();
  const auto close_record = [&] {
    if (!current.empty()) protectors.push_back(current);
    current = json::object();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("ID:")) {
      close_record();
      current["id"] = rest_after(line, 3);
    } else if (line.starts_with("Type:")) {
      current["type"] = rest_after(line, 5);
    } else if (announces_password(line)) {
      // Search the password below the keyword. An "ID:" line on the way is
      // the next protector's heading: the password found after it is that
      // protector's, never the one listed before it.
      for (++i; i < lines.size(); ++i) {
        if (lines[i].starts_with("ID:")) {
          close_record();
          current["id"] = rest_after(lines[i], 3);
          continue;
        }
        const std::size_t at = find_recovery_password(lines[i]);
        if (at != std::string_view::npos) {
          current["recovery_password"] = lines[i].substr(at, RECOVERY_PASSWORD_LENGTH);
          break;
        }
      }
    }
  }
  close_record();

  // Passwords in a layout the rules above do not know: each one that no
  // record carries yet becomes a record of its own.
  const bool first_has_password = !protectors.empty() && protectors[0].contains("recovery_password");
  if (protectors.empty() || !first_has_password) {
    std::set<std::string> known;
    for (const json& p : protectors) known.insert(p.value("recovery_password", std::string()));
    for (const std::string& password : recovery_passwords_in(output))
      if (known.insert(password).second) protectors.push_back({{"id", "unknown"}, {"recovery_password", password}});
  }
  return protectors;
}

std::string mask_recovery_passwords(const std::string& text) {
  std::string masked;
  std::size_t done = 0;
  for (std::size_t at = find_recovery_password(text); at != std::string_view::npos;
       at = find_recovery_password(text, done)) {
    masked.append(text, done, at - done).append(MASKED_PASSWORD);
    done = at + RECOVERY_PASSWORD_LENGTH;
  }
  return masked.append(text, done);
}

json get_bitlocker_protectors(char letter) {
  json record = {{"drive", std::string(1, letter) + ":"},
                 {"status", "unknown"},
                 {"protectors", json::array()},
                 {"error", nullptr},
                 {"stdout", nullptr},
                 {"stderr", nullptr}};
  if (!utils::platform::is_windows()) {
    record["error"] = ONLY_ON_WINDOWS;
    return record;
  }
  try {
    const auto run = platform::bitlocker_tool().require()->run(protector_arguments(letter),
                                                          std::chrono::seconds(TOOL_TIMEOUT_SECONDS));
    if (run.timed_out) {
      record["status"] = "timeout";
      record["error"] = TIMEOUT_TEXT;
      spdlog::warn("{} on {}: {}", BITLOCKER_TOOL, record["drive"].get<std::string>(), TIMEOUT_TEXT);
      return record;
    }
    if (!run.started) throw std::runtime_error(run.err.empty() ? "the tool could not be started" : run.err);
    const std::string out = utils::utf8::to_valid_utf8(run.out);
    const std::string err = utils::utf8::to_valid_utf8(run.err);
    record["stdout"] = out;
    record["stderr"] = err;
    if (run.exit_status == 0) {
      record["status"] = "success";
      record["protectors"] = parse_bitlocker_output(out);
    } else {
      record["status"] = "error";
      record["error"] = err.empty() ? out : err;
      spdlog::warn("{} on {} ended with {}: {}", BITLOCKER_TOOL, record["drive"].get<std::string>(),
                   run.exit_status, mask_recovery_passwords(record["error"].get<std::string>()));
    }
  } catch (const std::exception& ex) {
    record["status"] = "exception";
    record["error"] = ex.what();
    spdlog::error("{} on {} failed: {}", BITLOCKER_TOOL, record["drive"].get<std::string>(),
                  mask_recovery_passwords(ex.what()));
  }
  return record;
}

bool process_read_bitlocker(ZavroApiService& api, json& action_config, const fs::path& /*agent_root*/) {
  if (!utils::platform::is_windows()) {
    spdlog::error("{}", ONLY_ON_WINDOWS);
    update_action_config_return_code(action_config, false, 1, ONLY_ON_WINDOWS);
    return false;
  }
  try {
    const std::vector<char> drives = get_all_drives();
    spdlog::info("BitLocker: {} drives to check", drives.size());
    json records = json::array();
    for (char letter : drives) {
      spdlog::info("BitLocker: checking drive {}:", letter);
      json record = get_bitlocker_protectors(letter);
      spdlog::info("BitLocker: drive {}: {}, {} protectors", letter, record["status"].get<std::string>(),
                   record["protectors"].size());
      records.push_back(std::move(record));
    }
    api_paths::RequestOptions options;
    options.json = json{{"drives_checked", records.size()}, {"drives", std::move(records)}};
    const auto result = api.request("PUT", api_paths::ZAVRO_API_BITLOCKERINVENTORY, options);
    const json msg = result.ok ? json(nullptr) : json(result.error.value_or("request failed"));
    update_action_config_return_code(action_config, result.ok, result.ok ? 0 : RETURN_CODE_SEND_FAILED, msg);
    spdlog::info("BitLocker inventory {}", result.ok ? "delivered" : "not delivered");
    return result.ok;
  } catch (const std::exception& ex) {
    const std::string msg = std::string("Error processing BitLocker read: ") + ex.what();
    spdlog::error("{}", mask_recovery_passwords(msg));
    update_action_config_return_code(action_config, false, 1, msg);
    return false;
  }
}

}  // namespace zavro_agent::actions::bitlocker
