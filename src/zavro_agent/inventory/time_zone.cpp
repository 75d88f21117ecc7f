#include "zavro_agent/inventory/time_zone.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/string_utils.h"

namespace zavro_agent::inventory {

namespace {

// The part of a zone file's path below a zoneinfo folder: ".../zoneinfo/Etc/UTC" -> "Etc/UTC".
std::optional<std::string> zone_below_zoneinfo(const fs::path& file) {
  const std::string text = file.lexically_normal().generic_string();
  const std::string marker = "/zoneinfo/";
  const auto at = text.rfind(marker);
  if (at == std::string::npos || at + marker.size() >= text.size()) return std::nullopt;
  std::string name = text.substr(at + marker.size());
  // The "posix/" and "right/" trees hold the same zones under a prefix.
  for (const char* tree : {"posix/", "right/"})
    if (name.starts_with(tree)) name = name.substr(std::string(tree).size());
  return name;
}

std::optional<std::string> zone_from_tz(const ZoneSources& sources) {
  if (!sources.tz_variable) return std::nullopt;
  std::string tz = *sources.tz_variable;
  if (tz.starts_with(":")) tz = tz.substr(1);
  if (tz.empty()) return std::nullopt;
  std::error_code ec;
  if (tz.front() == '/') return fs::is_regular_file(tz, ec) ? zone_below_zoneinfo(tz) : std::nullopt;
  if (tz.find("..") != std::string::npos) return std::nullopt;
  return fs::is_regular_file(sources.zoneinfo_dir / tz, ec) ? std::optional(tz) : std::nullopt;
}

std::optional<std::string> zone_from_localtime_link(const ZoneSources& sources) {
  std::error_code ec;
  if (!fs::is_symlink(sources.localtime_file, ec)) return std::nullopt;
  const fs::path target = fs::read_symlink(sources.localtime_file, ec);
  if (ec) return std::nullopt;
  return zone_below_zoneinfo(target.is_absolute() ? target : sources.localtime_file.parent_path() / target);
}

std::optional<std::string> zone_from_timezone_file(const ZoneSources& sources) {
  const auto text = utils::fs_utils::read_file(sources.timezone_file);
  if (!text) return std::nullopt;
  const std::string name = utils::string_utils::trim(text->substr(0, text->find('\n')));
  return name.empty() ? std::nullopt : std::optional(name);
}

}  // namespace

ZoneSources system_zone_sources() {
  ZoneSources sources;
  if (const char* tz = std::getenv("TZ")) sources.tz_variable = tz;
  return sources;
}

std::string iana_zone_name(const ZoneSources& sources) {
  if (auto name = zone_from_tz(sources)) return *name;
  if (auto name = zone_from_localtime_link(sources)) return *name;
  if (auto name = zone_from_timezone_file(sources)) return *name;
  throw std::runtime_error("no time zone name in TZ, " + sources.localtime_file.string() + " or " +
                           sources.timezone_file.string());
}

json get_time_zone(const ZoneSources& sources) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::tzset();
  ::localtime_r(&now, &local);
  json info = json::object();
  info["timezone_system_tzname"] = local.tm_zone ? local.tm_zone : "";
  info["timezone_utcoffset_sec"] = static_cast<long long>(local.tm_gmtoff);
  info["timezone_iana"] = nullptr;
  try {
    info["timezone_iana"] = iana_zone_name(sources);
  } catch (const std::exception& ex) {
    spdlog::error("Exception in getting timezone {}", ex.what());
  }
  return info;
}

}  // namespace zavro_agent::inventory
