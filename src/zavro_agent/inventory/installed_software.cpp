#include "zavro_agent/inventory/installed_software.h"

#include <charconv>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/utils/process_runner.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::inventory {

namespace process_runner = utils::process_runner;

namespace {

constexpr const char* DPKG_FIELDS[] = {"Status",     "Package",       "Version",      "Summary",
                                       "Maintainer", "Status-Abbrev", "Architecture", "Last-Modified"};
constexpr const char* RPM_FIELDS[] = {"Package", "Version", "Summary", "Maintainer", "Architecture", "InstallTime"};

// "ii ": installed, wanted, no error.
constexpr const char* INSTALLED_STATUS = "ii ";

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string_view> non_empty_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_at(text, '\n'))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string text_of(const json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json software_entry(const std::string& name, const std::string& manufacturer, const std::string& version,
                    json installed_on, const std::string& arch) {
  json entry = json::object();
  entry["key"] = name;
  entry["softwareName"] = name;
  entry["softwareManufacturer"] = manufacturer;
  entry["softwareVersion"] = version;
  entry["installDate"] = std::move(installed_on);
  entry["systemComponent"] = nullptr;
  entry["isMinorUpgrade"] = nullptr;
  entry["parent"] = nullptr;
  entry["parentDisplayName"] = nullptr;
  entry["uninstallString"] = name;
  entry["guid"] = name;
  entry["arch"] = arch;
  entry["swClass"] = "Software";
  return entry;
}

// Runs a package tool; its output as valid UTF-8, or the error text.
struct ToolOutput {
  bool ok = false;
  std::string text;
};

ToolOutput run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  const auto run = process_runner::run_captured(argv, timeout);
  if (!run.started) return {false, run.err};
  if (run.timed_out)
    return {false, fmt::format("timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
  if (run.exit_status != 0)
    return {false, fmt::format("exit status {}: {}", run.exit_status, utils::string_utils::trim(run.err))};
  // Old packages carry Latin-1 maintainer names; the record must be UTF-8.
  return {true, utils::utf8::to_valid_utf8(run.out)};
}

}  // namespace

bool is_rpm_based(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / "usr/bin/rpm", ec) || fs::exists(root / "bin/rpm", ec);
}

bool is_deb_based(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / "usr/bin/dpkg", ec);
}

fs::path rpm_command(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / "usr/bin/rpm", ec) ? root / "usr/bin/rpm" : root / "bin/rpm";
}

std::string dpkg_query_format() {
  std::string format;
  for (const char* field : {"${Status}", "${binary:Package}", "${Version}", "${binary:Summary}", "${Maintainer}",
                            "${db:Status-Abbrev}", "${Architecture}", "${db-fsys:Last-Modified}"}) {
    if (!format.empty()) format += PACKAGE_FIELD_SEPARATOR;
    format += field;
  }
  return format + "\n";
}

std::string rpm_query_format() {
  std::string format;
  for (const char* field : {"%{NAME}", "%{VERSION}-%{RELEASE}", "%{SUMMARY}", "%{VENDOR}", "%{ARCH}", "%{INSTALLTIME}"}) {
    if (!format.empty()) format += PACKAGE_FIELD_SEPARATOR;
    format += field;
  }
  return format + "\n";
}

json parse_dpkg_query_output(std::string_view output) {
  json rows = json::array();
  for (std::string_view line : non_empty_lines(output)) {
    const auto fields = split_at(line, PACKAGE_FIELD_SEPARATOR);
    if (fields.size() != std::size(DPKG_FIELDS)) {
      spdlog::warn("skipping dpkg-query line with {} fields instead of {}: {}", fields.size(), std::size(DPKG_FIELDS),
                   line);
      continue;
    }
    json row = json::object();
    for (std::size_t i = 0; i < fields.size(); ++i) row[DPKG_FIELDS[i]] = std::string(fields[i]);
    rows.push_back(std::move(row));
  }
  return rows;
}

json parse_rpm_query_output(std::string_view output) {
  json rows = json::array();
  for (std::string_view line : non_empty_lines(output)) {
    const auto fields = split_at(line, PACKAGE_FIELD_SEPARATOR);
    if (fields.size() < std::size(RPM_FIELDS)) continue;
    json row = json::object();
    for (std::size_t i = 0; i < std::size(RPM_FIELDS); ++i) row[RPM_FIELDS[i]] = std::string(fields[i]);
    rows.push_back(std::move(row));
  }
  return rows;
}

json install_date(std::string_view epoch_seconds) {
  const std::string text = utils::string_utils::trim(epoch_seconds);
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return nullptr;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return nullptr;
  const int year = local.tm_year + 1900;
  if (year < 1 || year > 9999) return nullptr;
  return fmt::format("{:04}{:02}{:02}", year, local.tm_mon + 1, local.tm_mday);
}

json software_from_dpkg_rows(const json& rows) {
  json software = json::array();
  for (const json& row : rows) {
    if (text_of(row, "Status-Abbrev") != INSTALLED_STATUS) continue;
    const std::string name = text_of(row, "Package");
    const std::string modified = text_of(row, "Last-Modified");
    software.push_back(software_entry(name, text_of(row, "Maintainer"), text_of(row, "Version"),
                                      modified.empty() ? json(nullptr) : install_date(modified),
                                      text_of(row, "Architecture")));
  }
  return software;
}

json software_from_rpm_rows(const json& rows) {
  json software = json::array();
  for (const json& row : rows) {
    const std::string name = text_of(row, "Package");
    software.push_back(software_entry(name, text_of(row, "Maintainer"), text_of(row, "Version"),
                                      install_date(text_of(row, "InstallTime")), text_of(row, "Architecture")));
  }
  return software;
}

json get_dpkg_query_w(const std::string& dpkg_query, std::chrono::milliseconds timeout) {
  const auto output = run_tool({dpkg_query, "-W", "-f=" + dpkg_query_format()}, timeout);
  if (!output.ok) {
    spdlog::error("dpkg-query -W failed: {}", output.text);
    return json::array();
  }
  return parse_dpkg_query_output(output.text);
}

json get_rpm_query(const std::string& rpm, std::chrono::milliseconds timeout) {
  const auto output = run_tool({rpm, "-qa", "--queryformat", rpm_query_format()}, timeout);
  if (!output.ok) {
    spdlog::error("rpm -qa failed: {}", output.text);
    return json::array();
  }
  return parse_rpm_query_output(output.text);
}

json get_software_inventory(const fs::path& root) {
  if (is_rpm_based(root)) return software_from_rpm_rows(get_rpm_query(rpm_command(root).string()));
  if (is_deb_based(root)) return software_from_dpkg_rows(get_dpkg_query_w((root / "usr/bin/dpkg-query").string()));
  spdlog::warn("neither rpm nor dpkg found, the software list is empty");
  return json::array();
}

}  // namespace zavro_agent::inventory
