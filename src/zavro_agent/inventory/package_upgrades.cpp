#include "zavro_agent/inventory/package_upgrades.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/inventory/installed_software.h"
#include "zavro_agent/inventory/kestrup_xml_generator.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::inventory {

namespace fs = std::filesystem;
using utils::process_runner::CapturedRun;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The lines of a tool's output, without line ends (LF or CRLF).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (is_blank(text[i]) || text[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i]) && text[i] != '\r') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Takes one blank-free word from the front of `rest`, which must be followed
// by a single blank (consumed) unless `last`.
std::optional<std::string_view> take_word(std::string_view& rest) {
  std::size_t n = 0;
  while (n < rest.size() && !is_blank(rest[n])) ++n;
  if (n == 0 || n == rest.size() || rest[n] != ' ') return std::nullopt;
  const std::string_view word = rest.substr(0, n);
  rest.remove_prefix(n + 1);
  return word;
}

std::optional<json> parse_apt_line(std::string_view line) {
  const std::size_t slash = line.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  const std::string_view package = line.substr(0, slash);
  std::string_view rest = line.substr(slash + 1);
  const auto source = take_word(rest);
  if (!source) return std::nullopt;
  const auto version = take_word(rest);
  if (!version) return std::nullopt;
  const auto arch = take_word(rest);
  if (!arch) return std::nullopt;
  json record = json::object();
  record["package"] = std::string(package);
  record["source"] = std::string(*source);
  record["version"] = std::string(*version);
  record["arch"] = std::string(*arch);
  record["upgrade_info"] = std::string(rest);
  record["package_version"] = fmt::format("{}={}", package, *version);
  return record;
}

json make_dnf_record(const std::vector<std::string>& words) {
  const std::string& name_arch = words[0];
  const std::size_t dot = name_arch.rfind('.');
  const std::string package = dot == std::string::npos ? name_arch : name_arch.substr(0, dot);
  const std::string arch = dot == std::string::npos ? "unknown" : name_arch.substr(dot + 1);
  json record = json::object();
  record["package"] = package;
  record["source"] = words[2];
  record["version"] = words[1];
  record["arch"] = arch;
  record["upgrade_info"] = fmt::format("[upgradable from: {}]", words[2]);
  record["package_version"] = fmt::format("{}-{}", package, words[1]);
  return record;
}

std::string text_of(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return {};
  const json& value = record.at(key);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string describe_failure(const CapturedRun& run, std::chrono::milliseconds timeout) {
  if (run.timed_out) return fmt::format("timed out after {} seconds", timeout.count() / 1000.0);
  std::string err(trim(run.err));
  if (err.empty()) return fmt::format("exit status {}", run.exit_status);
  return fmt::format("exit status {}: {}", run.exit_status, err);
}

CapturedRun run_tool(const PackageTools& tools, const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout) {
  CapturedRun run = tools.run(argv, timeout);
  if (!run.started) throw PackageToolMissing(fmt::format("unable to run {}: {}", argv.front(), run.err));
  return run;
}

bool succeeded(const CapturedRun& run) { return !run.timed_out && run.exit_status == 0; }

// Age of the cache in seconds from its modification time, or nothing when it
// cannot be read.
std::optional<double> cache_age_seconds(const fs::path& path) {
  std::error_code ec;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto modified_wall = std::chrono::file_clock::to_sys(modified);
  return std::chrono::duration<double>(utils::clock().now() - modified_wall).count();
}

bool refresh_dnf_cache(double max_age_seconds, const PackageTools& tools) {
  bool up_to_date = false;
  std::error_code ec;
  if (fs::exists(tools.dnf_cache_dir, ec)) {
    if (const auto age = cache_age_seconds(tools.dnf_cache_dir)) {
      up_to_date = *age < max_age_seconds;
      spdlog::info("dnf cache age: {} seconds. up_to_date: {}", *age, up_to_date ? "True" : "False");
    } else {
      spdlog::error("unable to get modified timestamp of dnf cache: {}", tools.dnf_cache_dir.string());
    }
  }
  if (up_to_date) return true;
  spdlog::info("need to execute dnf makecache");
  const auto run = run_tool(tools, {DNF_PROGRAM, "makecache", "--quiet"}, tools.refresh_timeout);
  spdlog::debug("dnf makecache: {}", run.out);
  if (!succeeded(run)) {
    spdlog::error("dnf makecache failed: {}", describe_failure(run, tools.refresh_timeout));
    return false;
  }
  return true;
}

bool refresh_apt_cache(double max_age_seconds, const PackageTools& tools) {
  bool up_to_date = false;
  if (const auto age = cache_age_seconds(tools.apt_cache_file)) {
    up_to_date = *age < max_age_seconds;
    spdlog::info("apt cache age: {} seconds. up_to_date: {}", *age, up_to_date ? "True" : "False");
  } else {
    spdlog::error("unable to get modified timestamp of apt cache: {}", tools.apt_cache_file.string());
  }
  if (up_to_date) return true;
  spdlog::info("need to execute apt update");
  const auto run = run_tool(tools, {APT_PROGRAM, "update"}, tools.refresh_timeout);
  spdlog::debug("apt update: {}", utils::utf8::to_valid_utf8(run.out));
  if (!succeeded(run)) {
    spdlog::error("apt update failed: {}", describe_failure(run, tools.refresh_timeout));
    return false;
  }
  return true;
}

std::vector<json> list_apt_upgrades(const PackageTools& tools) {
  const auto run = run_tool(tools, {APT_PROGRAM, "list", "--upgradable"}, tools.list_timeout);
  if (!succeeded(run)) {
    spdlog::error("apt list --upgradeable failed: {}", describe_failure(run, tools.list_timeout));
    return {};
  }
  return parse_apt_upgradable(utils::utf8::to_valid_utf8(run.out));
}

std::vector<json> list_dnf_upgrades(const PackageTools& tools) {
  const auto run = run_tool(tools, {DNF_PROGRAM, "check-update", "--quiet"}, tools.list_timeout);
  const bool listed = !run.timed_out && (run.exit_status == 0 || run.exit_status == 100);
  if (!listed || (run.exit_status == 100 && run.out.find_first_not_of(" \t\r\n") == std::string::npos)) {
    spdlog::error("dnf check-update failed: {}",
                  listed ? "exit status 100 without a list" : describe_failure(run, tools.list_timeout));
    return {};
  }
  return parse_dnf_check_update(utils::utf8::to_valid_utf8(run.out));
}

std::string without_arch_qualifier(const std::string& package) { return package.substr(0, package.find(':')); }

// Adds to each record of `updates` whose package version is among `batch` the
// fields of the records that the tool showed for it.
void apply_shown_records(std::vector<json>& updates, const std::vector<std::string>& batch,
                         const std::vector<json>& shown, const std::string& failure) {
  const std::set<std::string> asked(batch.begin(), batch.end());
  for (auto& update : updates) {
    const std::string package_version = text_of(update, "package_version");
    if (!asked.count(package_version)) continue;
    const std::string package = without_arch_qualifier(text_of(update, "package"));
    const std::string version = text_of(update, "version");
    std::vector<const json*> matching, same_arch;
    for (const auto& record : shown) {
      if (without_arch_qualifier(text_of(record, "Package")) != package || text_of(record, "Version") != version)
        continue;
      matching.push_back(&record);
      if (text_of(record, "Architecture") == text_of(update, "arch")) same_arch.push_back(&record);
    }
    if (matching.empty()) {
      spdlog::error("apt-cache show {} failed: {}", package_version, failure);
      continue;
    }
    // Two upgrades of one package for two architectures share their package
    // version; each takes the record of its own architecture when there is one.
    for (const json* record : same_arch.empty() ? matching : same_arch)
      for (const auto& [key, value] : record->items()) update[key] = value;
  }
}

}  // namespace

PackageFamily host_package_family() { return is_rpm_based("/") ? PackageFamily::Dnf : PackageFamily::Apt; }

std::vector<json> parse_apt_upgradable(std::string_view output) {
  std::vector<json> records;
  for (const auto line : split_lines(output))
    if (auto record = parse_apt_line(line)) records.push_back(std::move(*record));
  return records;
}

std::vector<json> parse_dnf_check_update(std::string_view output) {
  std::vector<json> records;
  std::set<std::string> listed;  // name.arch and version of every record so far
  bool obsoleting = false;
  std::string pending;  // a line that the tool wrapped, waiting for its continuation
  bool pending_indented = false;
  for (const auto raw : split_lines(output)) {
    const std::string_view line = trim(raw);
    if (line.empty()) {
      pending.clear();
      continue;
    }
    bool indented = is_blank(raw.front());
    std::string text(line);
    if (!pending.empty() && indented) {
      text = pending + " " + text;
      indented = pending_indented;
    }
    pending.clear();
    if (text == "Obsoleting Packages") {
      obsoleting = true;
      continue;
    }
    const auto words = split_words(text);
    if (words.front().starts_with("Last")) continue;  // the metadata-age line
    // The tool's notices, such as "Security: kernel-core-<version> is an
    // installed security update" when a newer kernel waits for a reboot: a
    // package's name.arch never ends with a colon.
    if (words.front().ends_with(':')) continue;
    if (words.size() < 3) {
      pending = text;
      pending_indented = indented;
      continue;
    }
    // Under "Obsoleting Packages" each obsoleting package is followed by the
    // installed packages it replaces, indented; those are no upgrades, and
    // neither is anything the tool lists from an installed repository ("@").
    if ((obsoleting && indented) || words[2].starts_with('@')) continue;
    if (!listed.insert(words[0] + " " + words[1]).second) continue;
    records.push_back(make_dnf_record(words));
  }
  return records;
}

std::vector<json> parse_apt_cache_records(std::string_view output) {
  std::vector<json> records;
  json current = json::object();
  for (const auto line : split_lines(output)) {
    if (trim(line).empty()) {
      if (!current.empty()) records.push_back(std::move(current));
      current = json::object();
      continue;
    }
    if (is_blank(line.front())) continue;  // continuation of the field before
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != ' ')
      continue;
    current[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
  }
  if (!current.empty()) records.push_back(std::move(current));
  return records;
}

bool apt_update_if_required(double max_age_seconds, const PackageTools& tools) {
  return tools.family == PackageFamily::Dnf ? refresh_dnf_cache(max_age_seconds, tools)
                                            : refresh_apt_cache(max_age_seconds, tools);
}

std::vector<json> get_upgrades(const PackageTools& tools) {
  return tools.family == PackageFamily::Dnf ? list_dnf_upgrades(tools) : list_apt_upgrades(tools);
}

void extend_upgrade_info(std::vector<json>& apt_updates, const PackageTools& tools) {
  if (tools.family == PackageFamily::Dnf) return;
  std::vector<std::string> versions;
  std::set<std::string> seen;
  for (const auto& update : apt_updates) {
    std::string package_version = text_of(update, "package_version");
    if (!package_version.empty() && seen.insert(package_version).second) versions.push_back(std::move(package_version));
  }
  const std::size_t batch_size = std::max<std::size_t>(tools.show_batch_size, 1);
  for (std::size_t first = 0; first < versions.size(); first += batch_size) {
    const std::vector<std::string> batch(versions.begin() + static_cast<std::ptrdiff_t>(first),
                                         versions.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(first + batch_size, versions.size())));
    // "--": a package version can never read as an option of the tool.
    std::vector<std::string> argv = {APT_CACHE_PROGRAM, "show", "--"};
    argv.insert(argv.end(), batch.begin(), batch.end());
    const auto run = run_tool(tools, argv, tools.show_timeout);
    std::vector<json> shown;
    std::string failure = describe_failure(run, tools.show_timeout);
    // A run cut short may have stopped in the middle of a record: none of it counts.
    if (!run.timed_out) shown = parse_apt_cache_records(utils::utf8::to_valid_utf8(run.out));
    if (!run.timed_out && run.exit_status == 0) failure = "no such version in the package cache";
    apply_shown_records(apt_updates, batch, shown, failure);
  }
}

std::string create_kestrupxml(const std::vector<json>& updates) {
  using kestrup_xml_generator::PropertyMapping;
  const auto title = [](const json& u) -> std::optional<std::string> {
    return fmt::format("{} {}", text_of(u, "package"), text_of(u, "version"));
  };
  const PropertyMapping mapping = {
      {"title", title},
      {"description", title},
      {"max_download_size", [](const json& u) -> std::optional<std::string> { return text_of(u, "Installed-Size"); }},
      {"msrc_severity",
       [](const json& u) -> std::optional<std::string> {
         return text_of(u, "Priority") == "required" ? "Important" : "Moderate";
       }},
      {"support_url", [](const json& u) -> std::optional<std::string> { return text_of(u, "Homepage"); }},
  };
  return kestrup_xml_generator::create_kestrupxml(updates, mapping);
}

std::vector<std::string> apt_upgrade_match(const std::vector<json>& match_list, PackageFamily family) {
  std::vector<std::string> packages;
  for (const auto& record : match_list) {
    const std::string package = text_of(record, "package");
    const std::string version = text_of(record, "version");
    if (package.empty() || version.empty() || package.front() == '-') {
      spdlog::error("refusing to install the update {}: not a package name and version", record.dump());
      continue;
    }
    packages.push_back(family == PackageFamily::Dnf ? fmt::format("{}-{}", package, version)
                                                    : fmt::format("{}={}", package, version));
  }
  if (packages.empty()) return {};
  std::vector<std::string> argv;
  if (family == PackageFamily::Dnf) {
    argv = {DNF_PROGRAM, "install", "--assumeyes"};
  } else {
    argv = {APT_GET_PROGRAM, "--yes", "-o", "Dpkg::Options::=--force-confdef",
            "-o", "Dpkg::Options::=--force-confold", "install", "--"};
  }
  argv.insert(argv.end(), packages.begin(), packages.end());
  return argv;
}

std::vector<std::string> apt_upgrade_all(PackageFamily family) {
  if (family == PackageFamily::Dnf) return {DNF_PROGRAM, "upgrade", "--assumeyes"};
  return {APT_GET_PROGRAM, "--yes", "-o", "Dpkg::Options::=--force-confdef",
          "-o", "Dpkg::Options::=--force-confold", "upgrade"};
}

}  // namespace zavro_agent::inventory
