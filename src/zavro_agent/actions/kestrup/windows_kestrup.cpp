#include "zavro_agent/actions/kestrup/windows_kestrup.h"

#include <fmt/ranges.h>
#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/actions/execute/execute_status_update.h"
#include "zavro_agent/actions/kestrup/kestrup_report.h"
#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/json_access.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::actions::kestrup {

namespace {

namespace codes = constants::action_constants;
namespace errors = constants::error_codes;
using execute_engine::ExecutionResult;
using Micros = std::chrono::sys_time<std::chrono::microseconds>;

constexpr int HISTORY_AGE_DAYS = 30;
constexpr int FIVE_YEARS_DAYS = 1825;
constexpr int KEPT_BEFORE_OLD_ENTRIES_GO = 100;
constexpr std::array<const char*, 4> ANTIVIRUS_WORDS = {"definition update", "defender", "antivirus", "kb890830"};

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The longest text the date form below takes: "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM".
constexpr std::size_t LONGEST_HISTORY_DATE = 32;

// A history date: an ISO 8601 date or date-time without a zone. A longer text
// than any date is refused before the pattern sees it, so the pattern's
// matcher only ever reads a few characters.
Micros parse_history_date(const std::string& text) {
  if (text.size() > LONGEST_HISTORY_DATE)
    throw std::invalid_argument("Invalid isoformat string: a text of " + std::to_string(text.size()) + " bytes");
  static const std::regex form(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?(Z|[+-]\d{2}:?\d{2})?$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) throw std::invalid_argument("Invalid isoformat string: '" + text + "'");
  if (m[8].matched) throw std::invalid_argument("can't compare offset-naive and offset-aware datetimes");
  const auto number = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  const std::chrono::year_month_day day{std::chrono::year(number(1)), std::chrono::month(number(2)),
                                        std::chrono::day(number(3))};
  if (!day.ok() || number(4) > 23 || number(5) > 59 || number(6) > 59)
    throw std::invalid_argument("Invalid isoformat string: '" + text + "'");
  std::string fraction = m[7].str();
  fraction.resize(6, '0');
  return Micros(std::chrono::sys_days(day)) + std::chrono::hours(number(4)) + std::chrono::minutes(number(5)) +
         std::chrono::seconds(number(6)) + std::chrono::microseconds(std::stoi(fraction));
}

std::chrono::sys_seconds local_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(utils::clock().now());
  std::tm local{};
  localtime_r(&now, &local);
  const std::chrono::year_month_day day{std::chrono::year(local.tm_year + 1900),
                                        std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                        std::chrono::day(static_cast<unsigned>(local.tm_mday))};
  return std::chrono::sys_days(day) + std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) +
         std::chrono::seconds(std::min(local.tm_sec, 59));
}

enum class Verdict { Kept, Uncounted, Antivirus, OlderThanFiveYears, Failed };

Verdict judge(const pugi::xml_node& entry, std::chrono::sys_seconds now, int kept_so_far) {
  const std::string title = entry.child("Title").text().get();
  const std::string date = entry.child("Date").text().get();
  if (title.empty() || date.empty()) return Verdict::Uncounted;
  const auto age = std::chrono::floor<std::chrono::days>(Micros(now) - parse_history_date(date)).count();
  const std::string title_lower = lower(title);
  const bool antivirus = std::any_of(ANTIVIRUS_WORDS.begin(), ANTIVIRUS_WORDS.end(), [&](const char* word) {
    return title_lower.find(word) != std::string::npos;
  });
  if (antivirus && age > HISTORY_AGE_DAYS) return Verdict::Antivirus;
  if (age > FIVE_YEARS_DAYS && kept_so_far > KEPT_BEFORE_OLD_ENTRIES_GO) return Verdict::OlderThanFiveYears;
  if (age > HISTORY_AGE_DAYS) {
    const pugi::xml_node result = entry.child("ResultCode");
    if (!result) return Verdict::Failed;
    if (!result.first_child() || !result.text()) throw std::invalid_argument("ResultCode without text");
    if (lower(result.text().get()) != "succeeded") return Verdict::Failed;
  }
  return Verdict::Kept;
}

void record(json& action_config, bool ok, const std::optional<int>& return_code, const std::string& msg) {
  action_config["ok"] = ok;
  action_config["returnCode"] = utils::json_access::value_or_null(return_code);
  action_config["msg"] = msg;
}

bool refuse(json& action_config, const std::string& msg) {
  spdlog::error("process_kestrup: {}", msg);
  utils::action_utils::update_action_config_return_code(action_config, false, codes::RETURN_CODE_FAILURE, msg,
                                                        nullptr, errors::ACTION_EXECUTE_ERROR);
  return false;
}

bool non_empty_list(const json& action_config, const char* key) {
  const auto it = action_config.find(key);
  if (it == action_config.end() || it->is_null()) return false;
  if (!it->is_array()) throw std::invalid_argument(std::string(key) + " is not a list of update identities");
  return !it->empty();
}

std::string optional_word(const json& action_config, const char* key) {
  const auto it = action_config.find(key);
  if (it == action_config.end() || it->is_null()) return "";
  return expand_tool_variables(it->is_string() ? it->get<std::string>() : it->dump());
}

}  // namespace

void createMatchNoMatchFile(const fs::path& file, const json& identities) {
  std::string text;
  int count = 0;
  for (const json& entry : identities) {
    if (!entry.is_string()) {
      spdlog::warn("{}: ignoring {}: not an update identity", file.filename().string(), entry.dump());
      continue;
    }
    text += entry.get<std::string>() + "\n";
    ++count;
  }
  utils::fs_utils::write_file_atomic(file, text);
  spdlog::info("{} written with {} entries", file.filename().string(), count);
}

std::string expand_tool_variables(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  const auto lookup = [](const std::string& name) { return execute_environment::get(name); };
  while (i < text.size()) {
    const char c = text[i];
    std::optional<std::string> name;
    std::size_t end = i;
    if (c == '%') {
      const std::size_t close = text.find('%', i + 1);
      if (close != std::string::npos && close > i + 1) {
        name = text.substr(i + 1, close - i - 1);
        end = close + 1;
      }
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close != std::string::npos && close > i + 2) {
        name = text.substr(i + 2, close - i - 2);
        end = close + 1;
      }
    } else if (c == '$') {
      end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      if (end > i + 1) name = text.substr(i + 1, end - i - 1);
    }
    const std::optional<std::string> value = name ? lookup(*name) : std::nullopt;
    if (value) {
      out += *value;
      i = end;
    } else if (name) {
      // Not set: stays as written. A '%' may open the next name.
      const std::size_t keep = c == '%' ? end - 1 : end;
      out.append(text, i, keep - i);
      i = keep;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::vector<std::string> split_shell_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) throw std::invalid_argument("No closing quotation");
      word.append(text, i + 1, close - i - 1);
      i = close;
      in_word = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() && std::string_view("\\\"$`").find(text[j + 1]) != std::string::npos)
          ++j;
        word.push_back(text[j]);
      }
      if (j >= text.size()) throw std::invalid_argument("No closing quotation");
      i = j;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) throw std::invalid_argument("No escaped character");
      word.push_back(text[++i]);
      in_word = true;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> kestrup_command_line(const fs::path& tool, const json& action_config,
                                              const std::string& stamp) {
  std::vector<std::string> argv = {tool.string()};
  const std::vector<std::string> tool_words =
      split_shell_words(expand_tool_variables(utils::json_access::text_or_empty(action_config, "arg1")));
  argv.insert(argv.end(), tool_words.begin(), tool_words.end());
  argv.push_back(optional_word(action_config, "arg2"));
  argv.push_back(optional_word(action_config, "arg3"));
  for (const std::string& word : {std::string("/xmlout"), "kestrup_" + stamp + ".xml", std::string("/logfile"),
                                  "kestrup_" + stamp + ".log"})
    argv.push_back(word);
  if (non_empty_list(action_config, "match")) argv.insert(argv.end(), {"/matchfile", MATCH_FILE});
  if (non_empty_list(action_config, "nomatch")) argv.insert(argv.end(), {"/nomatchfile", NOMATCH_FILE});
  std::erase_if(argv, [](const std::string& word) { return word.empty(); });
  return argv;
}

std::string prune_update_history(const std::string& report, std::chrono::sys_seconds now_local,
                                 HistoryPruning* counts) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(report.data(), report.size(), pugi::parse_full | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) throw std::runtime_error(std::string(parsed.description()) + " at offset " +
                                        std::to_string(parsed.offset));
  HistoryPruning tally;
  pugi::xml_node history = doc.document_element().child("updatehistory");
  std::vector<pugi::xml_node> removed;
  for (pugi::xml_node entry = history.first_child(); entry; entry = entry.next_sibling()) {
    if (entry.type() != pugi::node_element) continue;
    try {
      switch (judge(entry, now_local, tally.kept)) {
        case Verdict::Kept: ++tally.kept; break;
        case Verdict::Uncounted: break;
        case Verdict::Antivirus: ++tally.antivirus; removed.push_back(entry); break;
        case Verdict::OlderThanFiveYears: ++tally.older_than_five_years; removed.push_back(entry); break;
        case Verdict::Failed: ++tally.failed; removed.push_back(entry); break;
      }
    } catch (const std::exception& e) {
      spdlog::warn("unable to parse entry {} Got {}", entry.child("Title").text().get(), e.what());
    }
  }
  for (const pugi::xml_node& entry : removed) history.remove_child(entry);
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  if (counts) *counts = tally;
  return out.str();
}

bool process_kestrup(Api& api, json& action_config, const fs::path& agent_root) {
  return run_windows_kestrup(api, action_config, agent_root, WindowsKestrupSystem{});
}

bool run_windows_kestrup(Api& api, json& action_config, const fs::path& agent_root,
                         const WindowsKestrupSystem& system) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(utils::clock().now().time_since_epoch());
  const std::string stamp = std::to_string(seconds.count());
  spdlog::info("process_kestrup: {}",
               utils::agent_utils::without_secrets(action_config).dump(-1, ' ', false, json::error_handler_t::replace));
  const fs::path work_directory = system.work_directory.empty() ? fs::current_path() : system.work_directory;

  const int bits = system.executable_bits();
  if (bits != 64 && bits != 32) spdlog::warn("Unknown architecture {}", bits);
  const fs::path tool = agent_root / (bits == 64 ? KESTRUP_TOOL_64 : KESTRUP_TOOL_32);

  const auto arg1 = action_config.find("arg1");
  if (arg1 == action_config.end() || !arg1->is_string() || arg1->get<std::string>().empty())
    return refuse(action_config, "arg1 missing: no arguments for the Kestrup tool");
  std::vector<std::string> argv;
  try {
    argv = kestrup_command_line(tool, action_config, stamp);
    if (non_empty_list(action_config, "match")) createMatchNoMatchFile(work_directory / MATCH_FILE, action_config["match"]);
    if (non_empty_list(action_config, "nomatch"))
      createMatchNoMatchFile(work_directory / NOMATCH_FILE, action_config["nomatch"]);
  } catch (const std::exception& e) {
    return refuse(action_config, std::string("unable to build the Kestrup command line: ") + e.what());
  }
  spdlog::info("process_kestrup command line: {}", fmt::join(argv, " "));

  const execute_engine::RunContext context{execute_status_update::api_status_post(&api),
                                           utils::action_utils::filter_action_config_for_server(action_config),
                                           work_directory, agent_root, 0};
  const ExecutionResult result = system.run_tool(argv, context);

  const fs::path report_file = work_directory / ("kestrup_" + stamp + ".xml");
  const std::optional<std::string> report = utils::fs_utils::read_file(report_file);
  if (!report) {
    spdlog::warn("{} not found after the Kestrup tool ended", report_file.string());
    utils::action_utils::update_action_config_return_code(
        action_config, false, utils::json_access::value_or_null(result.return_code), NO_TOOL_REPORT_TEXT, nullptr,
        utils::json_access::value_or_null(result.error_code));
    return false;
  }
  std::string upload = *report;
  try {
    HistoryPruning counts;
    upload = prune_update_history(*report, local_now(), &counts);
    utils::fs_utils::write_file_atomic(work_directory / ("kestrup_reduced_" + stamp + ".xml"), upload);
    spdlog::info("update history: {} entries removed ({} antivirus, {} older than five years, {} failed), {} kept",
                 counts.removed(), counts.antivirus, counts.older_than_five_years, counts.failed, counts.kept);
  } catch (const std::exception& e) {
    spdlog::warn("Unable to reduce kestrup_{}.xml. got {}", stamp, e.what());
    upload = *report;
  }
  const auto [ok, msg] = upload_kestrup_xml(api, action_config, utils::utf8::to_valid_utf8(upload),
                                            result.msg.value_or(""), work_directory);
  record(action_config, ok, result.return_code, msg);
  return ok;
}

}  // namespace zavro_agent::actions::kestrup
