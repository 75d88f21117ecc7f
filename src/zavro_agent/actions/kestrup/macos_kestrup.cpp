#include "zavro_agent/actions/kestrup/macos_kestrup.h"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "zavro_agent/actions/execute/execute_status_update.h"
#include "zavro_agent/actions/kestrup/kestrup_report.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/constants/feature_constants.h"
#include "zavro_agent/inventory/kestrup_xml_generator.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/json_access.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::actions::kestrup {

namespace {

namespace codes = constants::action_constants;
namespace errors = constants::error_codes;
using execute_engine::ExecutionResult;
using utils::action_utils::update_action_config_return_code;
using utils::process_runner::CapturedRun;

constexpr std::size_t MAX_ERROR_OUTPUT = 400;

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string text_of(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Where the key that starts at line[at] ends: an ASCII capital, then ASCII
// letters, then ": " (the key's end is where the colon stands); nothing when
// no key starts there.
std::optional<std::size_t> key_end(std::string_view line, std::size_t at) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto letter = [&](char c) { return upper(c) || (c >= 'a' && c <= 'z'); };
  if (at >= line.size() || !upper(line[at])) return std::nullopt;
  std::size_t end = at + 1;
  while (end < line.size() && letter(line[end])) ++end;
  if (line.substr(end, 2) != ": ") return std::nullopt;
  return end;
}

// "Title: Safari, Version: 17.1, Size: 158421KiB, Recommended: YES," as
// keys and values; a value may hold commas that are not followed by a key.
// A key stands at the start of the line or after ", ".
json detail_fields(const std::string& line) {
  struct Key {
    std::string name;
    std::size_t starts;        // where the key's text, with a ", " in front, begins
    std::size_t value_starts;  // after the key's ": "
  };
  std::vector<Key> keys;
  std::size_t at = 0;
  if (const auto end = key_end(line, 0)) {
    keys.push_back({line.substr(0, *end), 0, *end + 2});
    at = *end + 2;
  }
  for (at = line.find(", ", at); at != std::string::npos; at = line.find(", ", at)) {
    if (const auto end = key_end(line, at + 2)) {
      keys.push_back({line.substr(at + 2, *end - at - 2), at, *end + 2});
      at = *end + 2;
    } else {
      ++at;
    }
  }
  json fields = json::object();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t start = keys[i].value_starts;
    const std::size_t end = i + 1 < keys.size() ? keys[i + 1].starts : line.size();
    std::string value = trim(line.substr(start, end - start));
    if (!value.empty() && value.back() == ',') value = trim(value.substr(0, value.size() - 1));
    fields[keys[i].name] = value;
  }
  return fields;
}

// The longest text the history date form takes: "MM/DD/YYYY, HH:MM:SS".
constexpr std::size_t LONGEST_HISTORY_DATE = 20;

// The tool's "MM/DD/YYYY, HH:MM:SS" as ISO 8601; any other text as it stands.
// A longer text than any such date is not handed to the pattern's matcher.
std::string history_date(const std::string& text) {
  if (text.size() > LONGEST_HISTORY_DATE) return text;
  static const std::regex form(R"(^(\d{2})/(\d{2})/(\d{4}),? (\d{2}:\d{2}:\d{2})$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return text;
  return m[3].str() + "-" + m[1].str() + "-" + m[2].str() + "T" + m[4].str();
}

OsUpdateListing listing_of(const SoftwareUpdateRunner& run, const std::vector<std::string>& argv,
                           std::chrono::seconds timeout, std::vector<json> (*parse)(const std::string&)) {
  const CapturedRun result = run(argv, timeout);
  OsUpdateListing listing;
  const std::string command = fmt::format("{}", fmt::join(argv, " "));
  if (!result.started) {
    listing.started = false;
    listing.failure = "unable to run " + command + ": " + trim(result.err.substr(0, MAX_ERROR_OUTPUT));
  } else if (result.timed_out) {
    listing.failure = command + " failed: timed out";
  } else if (result.exit_status != 0) {
    const std::string err = trim(result.err.substr(0, MAX_ERROR_OUTPUT));
    listing.failure =
        command + " failed: exit status " + std::to_string(result.exit_status) + (err.empty() ? "" : ": " + err);
  } else {
    listing.updates = parse(result.out);
  }
  return listing;
}

std::vector<std::string> selected_command(const char* action, const std::vector<json>& updates) {
  std::vector<std::string> labels;
  for (const json& update : updates) {
    const std::string label = text_of(update, "package_id");
    if (label.empty() || label.front() == '-') {
      spdlog::error("refusing to hand the update {} to softwareupdate: not a label",
                    update.dump(-1, ' ', false, json::error_handler_t::replace));
      continue;
    }
    labels.push_back(label);
  }
  if (labels.empty()) return {};
  std::vector<std::string> argv = {SOFTWAREUPDATE_PROGRAM, action};
  argv.insert(argv.end(), labels.begin(), labels.end());
  return argv;
}

void record(json& action_config, bool ok, const json& return_code, const std::optional<std::string>& msg,
            const json& error_code) {
  update_action_config_return_code(action_config, ok, return_code, utils::json_access::value_or_null(msg), nullptr,
                                   error_code);
}

bool record_failure(json& action_config, const OsUpdateListing& listing) {
  spdlog::error("process_macOS_kestrup: {}", *listing.failure);
  record(action_config, false, listing.started ? codes::RETURN_CODE_FAILURE : codes::RETURN_CODE_NOT_STARTED,
         listing.failure, errors::ACTION_EXECUTE_ERROR);
  return false;
}

bool record_upload(json& action_config, const std::pair<bool, std::string>& upload) {
  const auto& [ok, msg] = upload;
  record(action_config, ok, codes::RETURN_CODE_SUCCESS, msg.empty() ? std::nullopt : std::optional(msg), nullptr);
  return ok;
}

fs::path work_directory_of(const MacOSKestrupSystem& system) {
  return system.work_directory.empty() ? fs::current_path() : system.work_directory;
}

bool search(Api& api, json& action_config, const MacOSKestrupSystem& system) {
  const OsUpdateListing missing = get_available_os_updates(system.softwareupdate);
  if (missing.failure) return record_failure(action_config, missing);
  const OsUpdateListing installed = get_installed_os_updates(system.softwareupdate);
  if (installed.failure) return record_failure(action_config, installed);
  spdlog::info("{} updates available, {} installed", missing.updates.size(), installed.updates.size());
  const std::string report = create_macos_kestrupxml(missing.updates, installed.updates);
  return record_upload(action_config,
                       upload_kestrup_xml(api, action_config, report, std::nullopt, work_directory_of(system)));
}

bool install_or_download(Api& api, json& action_config, const fs::path& agent_root, const std::string& command,
                         const MacOSKestrupSystem& system) {
  if (!utils::agent_utils::has_feature_enabled(agent_root, constants::feature_constants::FEATURE_INSTALL_UPDATES)) {
    spdlog::info("process_macOS_kestrup install not enabled");
    action_config["ok"] = false;
    action_config["returnCode"] = codes::RETURN_CODE_FEATURE_NOT_ENABLED;
    action_config["msg"] = "Feature not enabled";
    return true;
  }
  const OsUpdateListing available = get_available_os_updates(system.softwareupdate);
  if (available.failure) return record_failure(action_config, available);
  std::optional<std::vector<json>> selection;
  try {
    selection = get_matching_available_updates(action_config, available.updates);
  } catch (const std::invalid_argument& e) {
    spdlog::error("process_macOS_kestrup: {}", e.what());
    record(action_config, false, codes::RETURN_CODE_FAILURE, e.what(), errors::ACTION_UNKNOWN_EXCEPTION);
    return false;
  }
  const bool install = command == "install";
  const std::vector<std::string> argv =
      selection ? (install ? get_install_selected_os_updates_command(*selection)
                           : get_download_selected_os_updates_command(*selection))
                : (install ? get_install_all_os_updates_command() : get_download_all_os_updates_command());
  const fs::path work_directory = work_directory_of(system);
  if (argv.empty()) {
    // A selection that names nothing available runs nothing (never everything).
    spdlog::warn("process_macOS_kestrup {}: none of the selected updates is available, nothing to do", command);
    const auto [ok, msg] = upload_kestrup_xml(api, action_config, std::nullopt,
                                              "No selected update is available: nothing " +
                                                  std::string(install ? "installed" : "downloaded") + ". ",
                                              work_directory);
    record(action_config, ok, codes::RETURN_CODE_SUCCESS, msg, nullptr);
    return ok;
  }
  spdlog::info("process_macOS_kestrup {}: {}", command, fmt::join(argv, " "));
  const execute_engine::RunContext context{execute_status_update::api_status_post(&api),
                                           utils::action_utils::filter_action_config_for_server(action_config),
                                           work_directory, agent_root, 0};
  const ExecutionResult result = system.run_command(argv, context);
  const auto [ok, msg] = upload_kestrup_xml(api, action_config, std::nullopt, result.msg, work_directory);
  record(action_config, ok, utils::json_access::value_or_null(result.return_code), msg,
         utils::json_access::value_or_null(result.error_code));
  return ok;
}

}  // namespace

std::vector<json> parse_softwareupdate_list(const std::string& output) {
  std::vector<json> updates;
  for (const std::string& raw : lines_of(output)) {
    const std::string line = trim(raw);
    if (line.starts_with("* Label:")) {
      const std::string label = trim(line.substr(8));
      if (label.empty()) continue;
      updates.push_back({{"package_id", label}, {"package_version", label}});
    } else if (!updates.empty() && line.starts_with("Title:") && !updates.back().contains("title")) {
      const json fields = detail_fields(line);
      json& update = updates.back();
      update["title"] = fields.value("Title", "");
      update["version"] = fields.value("Version", "");
      update["size"] = fields.value("Size", "");
      update["recommended"] = fields.value("Recommended", "");
      update["action"] = fields.value("Action", "");
    }
  }
  return updates;
}

std::vector<json> parse_softwareupdate_history(const std::string& output) {
  std::vector<json> entries;
  std::size_t version_at = std::string::npos;
  std::size_t date_at = std::string::npos;
  for (const std::string& line : lines_of(output)) {
    if (version_at == std::string::npos) {
      const std::size_t name = line.find("Display Name");
      const std::size_t version = line.find("Version", name == std::string::npos ? 0 : name);
      const std::size_t date = line.find("Date", version == std::string::npos ? 0 : version);
      if (name != std::string::npos && version != std::string::npos && date != std::string::npos) {
        version_at = version;
        date_at = date;
      }
      continue;
    }
    if (trim(line).empty() || trim(line).find_first_not_of("- ") == std::string::npos) continue;
    // The columns are padded by characters: names in other languages take
    // more bytes than characters.
    const auto byte_at = [&](std::size_t characters) {
      if (characters == std::string::npos) return line.size();
      std::size_t i = 0;
      for (; i < line.size() && characters > 0; --characters) {
        const long length = utils::utf8::char_length_at(line, i);
        i += static_cast<std::size_t>(length < 0 ? -length : length);
      }
      return std::min(i, line.size());
    };
    const auto column = [&](std::size_t from, std::size_t to) {
      const std::size_t begin = byte_at(from);
      return begin >= line.size() ? std::string() : trim(line.substr(begin, byte_at(to) - begin));
    };
    const std::string title = column(0, version_at);
    if (title.empty()) continue;
    const std::string version = column(version_at, date_at);
    entries.push_back({{"package_id", version.empty() ? title : title + " " + version},
                       {"title", title},
                       {"version", version},
                       {"date", column(date_at, std::string::npos)}});
  }
  return entries;
}

OsUpdateListing get_available_os_updates(const SoftwareUpdateRunner& run) {
  return listing_of(run, {SOFTWAREUPDATE_PROGRAM, "--list", "--all"}, SOFTWAREUPDATE_LIST_TIMEOUT,
                    parse_softwareupdate_list);
}

OsUpdateListing get_installed_os_updates(const SoftwareUpdateRunner& run) {
  return listing_of(run, {SOFTWAREUPDATE_PROGRAM, "--history", "--all"}, SOFTWAREUPDATE_HISTORY_TIMEOUT,
                    parse_softwareupdate_history);
}

std::vector<std::string> get_install_selected_os_updates_command(const std::vector<json>& updates) {
  return selected_command("--install", updates);
}
std::vector<std::string> get_download_selected_os_updates_command(const std::vector<json>& updates) {
  return selected_command("--download", updates);
}
std::vector<std::string> get_install_all_os_updates_command() {
  return {SOFTWAREUPDATE_PROGRAM, "--install", "--all"};
}
std::vector<std::string> get_download_all_os_updates_command() {
  return {SOFTWAREUPDATE_PROGRAM, "--download", "--all"};
}

std::string create_macos_kestrupxml(const std::vector<json>& missing, const std::vector<json>& installed) {
  using inventory::kestrup_xml_generator::PropertyMapping;
  using Text = std::optional<std::string>;
  const auto title = [](const json& u) -> Text {
    const std::string version = text_of(u, "version");
    return version.empty() ? text_of(u, "title") : text_of(u, "title") + " " + version;
  };
  const PropertyMapping missing_mapping = {
      {"title", title},
      {"description", title},
      {"max_download_size",
       [](const json& u) -> Text {
         const std::string size = text_of(u, "size");
         const auto digits = size.find_first_not_of("0123456789");
         return size.substr(0, digits);
       }},
      {"msrc_severity",
       [](const json& u) -> Text { return text_of(u, "recommended") == "YES" ? "Important" : "Moderate"; }},
  };
  const PropertyMapping installed_mapping = {
      {"Title", title},
      {"Date", [](const json& u) -> Text { return history_date(text_of(u, "date")); }},
      {"Description", title},
  };
  return inventory::kestrup_xml_generator::create_kestrupxml(missing, missing_mapping, installed, installed_mapping);
}

bool process_macOS_kestrup(Api& api, json& action_config, const fs::path& agent_root) {
  return run_macos_kestrup(api, action_config, agent_root, MacOSKestrupSystem{});
}

bool run_macos_kestrup(Api& api, json& action_config, const fs::path& agent_root, const MacOSKestrupSystem& system) {
  const std::string command = utils::json_access::text_or_empty(action_config, "command");
  spdlog::info("process_macOS_kestrup {}: {}", command,
               utils::agent_utils::without_secrets(action_config).dump(-1, ' ', false, json::error_handler_t::replace));
  if (command == "search") return search(api, action_config, system);
  if (command == "install" || command == "download")
    return install_or_download(api, action_config, agent_root, command, system);
  spdlog::critical("Unknown command {}", command);
  return record_upload(action_config, upload_kestrup_xml(api, action_config, minimal_kestrup_xml(), std::nullopt,
                                                         work_directory_of(system)));
}

}  // namespace zavro_agent::actions::kestrup
