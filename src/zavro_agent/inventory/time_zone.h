// The computer's local time zone as the full inventory reports it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zavro_agent::inventory {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Where the system keeps its time-zone setting (replaced in tests).
struct ZoneSources {
  std::optional<std::string> tz_variable;  // the C library's TZ, when set
  fs::path localtime_file = "/etc/localtime";
  fs::path timezone_file = "/etc/timezone";
  fs::path zoneinfo_dir = "/usr/share/zoneinfo";
};

// The sources of this process: TZ from its environment and the system files.
ZoneSources system_zone_sources();

// The IANA name of the local zone ("Europe/Berlin"): a TZ that names a zone
// file, else the zone file that /etc/localtime links to, else the name in
// /etc/timezone. Throws std::runtime_error when none of them tells it.
std::string iana_zone_name(const ZoneSources& sources);

// TimezoneInfo: timezone_system_tzname (abbreviation now), timezone_utcoffset_sec
// (seconds east of UTC now), timezone_iana (null when it cannot be told).
json get_time_zone(const ZoneSources& sources = system_zone_sources());

}  // namespace zavro_agent::inventory
