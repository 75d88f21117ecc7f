// The operating-system updates of a Linux computer: the package upgrades that
// its package manager (apt, or dnf on the RPM family) offers, as
// `PackageUpgrade` records, their update report, and the command lines that
// install them.
//
// The parsers take the tools' text output and are pure; the gathering
// functions run the tools through a ToolRunner (the agent's process runner by
// default, a fake in tests), each with a time-out that counts as a failed run.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/process_runner.h"

namespace zavro_agent::inventory {

using json = nlohmann::ordered_json;

enum class PackageFamily { Apt, Dnf };

// The RPM family when /usr/bin/rpm or /bin/rpm exists (whatever else the
// computer has), apt otherwise.
PackageFamily host_package_family();

inline constexpr const char* APT_PROGRAM = "/usr/bin/apt";
inline constexpr const char* APT_GET_PROGRAM = "/usr/bin/apt-get";
inline constexpr const char* APT_CACHE_PROGRAM = "/usr/bin/apt-cache";
inline constexpr const char* DNF_PROGRAM = "/usr/bin/dnf";

using ToolRunner = std::function<utils::process_runner::CapturedRun(
    const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout)>;

// Thrown when a package tool cannot be started at all (missing from the
// system): the listing cannot tell "no upgrades" from "no tool", so the
// caller's action fails with this message.
struct PackageToolMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How the gathering functions reach the system. The defaults are this computer's.
struct PackageTools {
  PackageFamily family = host_package_family();
  ToolRunner run = utils::process_runner::run_captured;
  std::filesystem::path apt_cache_file = "/var/cache/apt/pkgcache.bin";
  std::filesystem::path dnf_cache_dir = "/var/cache/dnf";
  std::chrono::milliseconds refresh_timeout = std::chrono::minutes(15);
  std::chrono::milliseconds list_timeout = std::chrono::minutes(5);
  std::chrono::milliseconds show_timeout = std::chrono::minutes(5);
  // Package versions per `apt-cache show` call: the tool spends most of its
  // time loading its cache, so one call per upgrade would take minutes.
  std::size_t show_batch_size = 64;
};

// --- Parsers of the tools' output -------------------------------------------

// `apt list --upgradable`: one record per line of the shape
// "name/source version arch rest", in output order; other lines are skipped.
std::vector<json> parse_apt_upgradable(std::string_view output);

// `dnf check-update --quiet`: one record per upgrade. A long name that the
// tool wrapped onto a line of its own is joined with its continuation line;
// in the "Obsoleting Packages" section the obsoleting packages count (once),
// the indented installed packages they replace do not. The tool's notices
// ("Security: ... is an installed security update") are no upgrades.
std::vector<json> parse_dnf_check_update(std::string_view output);

// `apt-cache show`: the records (separated by empty lines) as field name ->
// text of the field's first line; continuation lines (starting with a blank)
// belong to the field before them and are not fields of their own. A later
// field of the same name overwrites an earlier one.
std::vector<json> parse_apt_cache_records(std::string_view output);

// --- Gathering --------------------------------------------------------------

// Refreshes the package cache (`apt update` / `dnf makecache --quiet`) when it
// is older than max_age_seconds. True when fresh or refreshed, false when the
// refresh failed or timed out.
bool apt_update_if_required(double max_age_seconds = 3600, const PackageTools& tools = {});

// The available upgrades; empty when there is none or the listing failed.
// Throws PackageToolMissing when the listing tool cannot be started.
std::vector<json> get_upgrades(const PackageTools& tools = {});

// apt only: adds the fields that `apt-cache show` prints for each record's
// version, querying many versions per call. A record whose version the tool
// does not show stays as it was (and is logged). Nothing on the RPM family.
void extend_upgrade_info(std::vector<json>& apt_updates, const PackageTools& tools = {});

// The update report (title, description, size, severity, support URL mapped
// from the records).
std::string create_kestrupxml(const std::vector<json>& updates);

// --- Install command lines --------------------------------------------------

// The argument list that installs the given records; empty for an empty list.
// A record whose package or version is empty or starts with "-" is refused
// (left out and logged): it could only read as an option of the tool.
std::vector<std::string> apt_upgrade_match(const std::vector<json>& match_list,
                                           PackageFamily family = host_package_family());

// The argument list that installs every available upgrade.
std::vector<std::string> apt_upgrade_all(PackageFamily family = host_package_family());

}  // namespace zavro_agent::inventory
