// The software packages installed on a Linux computer, one SoftwareEntry each
// (key, softwareName, softwareManufacturer, softwareVersion, installDate,
// systemComponent, isMinorUpgrade, parent, parentDisplayName,
// uninstallString, guid, arch, swClass), and the package family the computer
// belongs to.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zavro_agent::inventory {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline constexpr const char* DPKG_QUERY_COMMAND = "/usr/bin/dpkg-query";
inline constexpr std::chrono::seconds PACKAGE_QUERY_TIMEOUT{180};

// Separates the fields of one package in the query output: a control
// character, which no package field holds (';', ',' and '|' all occur in
// summaries and maintainer names).
inline constexpr char PACKAGE_FIELD_SEPARATOR = '\x1f';

// RPM family: /usr/bin/rpm or /bin/rpm exists below root. Callers ask this
// first; a computer with both rpm and dpkg belongs to the RPM family.
bool is_rpm_based(const fs::path& root = "/");
// Debian family: /usr/bin/dpkg exists below root.
bool is_deb_based(const fs::path& root = "/");
// The rpm program below root (/usr/bin/rpm, else /bin/rpm).
fs::path rpm_command(const fs::path& root = "/");

// The -f= argument of dpkg-query -W: Status, binary:Package, Version,
// binary:Summary, Maintainer, db:Status-Abbrev, Architecture,
// db-fsys:Last-Modified, separated by PACKAGE_FIELD_SEPARATOR, one line each.
std::string dpkg_query_format();
// The --queryformat argument of rpm -qa: NAME, VERSION-RELEASE, SUMMARY,
// VENDOR, ARCH, INSTALLTIME, separated the same way.
std::string rpm_query_format();

// Rows of dpkg-query output, objects with the keys Status, Package, Version,
// Summary, Maintainer, Status-Abbrev, Architecture, Last-Modified. A line
// without exactly eight fields is skipped with a warning.
json parse_dpkg_query_output(std::string_view output);
// Rows of rpm output, objects with the keys Package, Version, Summary,
// Maintainer, Architecture, InstallTime. A line with fewer than six fields is
// skipped.
json parse_rpm_query_output(std::string_view output);

// Entries of the installed packages ("ii " only) of dpkg rows / of all rpm rows.
json software_from_dpkg_rows(const json& rows);
json software_from_rpm_rows(const json& rows);

// Seconds since the epoch as the local date YYYYMMDD; null when the text is
// not a whole number or no valid time.
json install_date(std::string_view epoch_seconds);

// Runs the tools; on a failure (missing, non-zero exit, time-out) the error is
// logged ("dpkg-query -W failed" / "rpm -qa failed") and the list is empty.
json get_dpkg_query_w(const std::string& dpkg_query = DPKG_QUERY_COMMAND,
                      std::chrono::milliseconds timeout = PACKAGE_QUERY_TIMEOUT);
json get_rpm_query(const std::string& rpm, std::chrono::milliseconds timeout = PACKAGE_QUERY_TIMEOUT);

// The installed packages: from rpm on the RPM family, else from dpkg-query;
// on a computer of neither family an empty list (logged).
json get_software_inventory(const fs::path& root = "/");

}  // namespace zavro_agent::inventory
