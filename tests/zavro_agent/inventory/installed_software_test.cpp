#include "zavro_agent/inventory/installed_software.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/test_support.h"
#include "zavro_agent/utils/process_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace zavro_agent::inventory;
using zavro_test::TempDir;

std::string fixture_path(const std::string& name) {
  return (fs::path(ZAVRO_TEST_SOURCE_DIR) / "fixtures" / "inventory" / name).string();
}
std::string fixture(const std::string& name) { return zavro_test::read_text(fixture_path(name)); }

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> ENTRY_KEYS = {
    "key",          "softwareName",      "softwareManufacturer", "softwareVersion", "installDate",
    "systemComponent", "isMinorUpgrade", "parent",               "parentDisplayName", "uninstallString",
    "guid",         "arch",              "swClass"};

// Local dates are those of UTC in these tests.
class InstalledSoftware : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  // An executable shell script below root.
  static fs::path tool(const TempDir& root, const std::string& name, const std::string& body) {
    const fs::path path = root.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(InstalledSoftware, QueryFormatsUseTheSeparator) {
  const std::string us(1, PACKAGE_FIELD_SEPARATOR);
  EXPECT_EQ(dpkg_query_format(), "${Status}" + us + "${binary:Package}" + us + "${Version}" + us +
                                     "${binary:Summary}" + us + "${Maintainer}" + us + "${db:Status-Abbrev}" + us +
                                     "${Architecture}" + us + "${db-fsys:Last-Modified}\n");
  EXPECT_EQ(rpm_query_format(), "%{NAME}" + us + "%{VERSION}-%{RELEASE}" + us + "%{SUMMARY}" + us + "%{VENDOR}" + us +
                                    "%{ARCH}" + us + "%{INSTALLTIME}\n");
}

TEST_F(InstalledSoftware, DpkgRowsWithSemicolonsInTheirFields) {
  zavro_test::CapturedLog log;
  const json rows = parse_dpkg_query_output(fixture("dpkg_query.txt"));
  ASSERT_EQ(rows.size(), 6u);  // the broken line is skipped
  EXPECT_NE(log.text().find("warning skipping dpkg-query line with 1 fields instead of 8"), std::string::npos);
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"Status", "Package", "Version", "Summary", "Maintainer",
                                                        "Status-Abbrev", "Architecture", "Last-Modified"}));
  EXPECT_EQ(rows[2]["Summary"], "Tools; utilities; and more: a;b");
  EXPECT_EQ(rows[2]["Maintainer"], "Jane Doe; Team Lead <jane@example.org>");
  EXPECT_EQ(rows[2]["Status-Abbrev"], "ii ");
  EXPECT_EQ(rows[2]["Architecture"], "all");

  const json software = software_from_dpkg_rows(rows);
  std::vector<std::string> names;
  for (const json& entry : software) names.push_back(entry["key"]);
  // Removed ("rc ") and held ("hi ") packages are not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"bash", "libc6:amd64", "sl-tools", "x-utf8"}));
  EXPECT_EQ(keys_of(software[0]), ENTRY_KEYS);
  EXPECT_EQ(software[1], json::parse(R"({"key": "libc6:amd64", "softwareName": "libc6:amd64",
      "softwareManufacturer": "GNU Libc Maintainers <debian-glibc@lists.debian.org>",
      "softwareVersion": "2.36-9+deb12u4", "installDate": "20231115", "systemComponent": null,
      "isMinorUpgrade": null, "parent": null, "parentDisplayName": null, "uninstallString": "libc6:amd64",
      "guid": "libc6:amd64", "arch": "amd64", "swClass": "Software"})"));
  EXPECT_EQ(software[2]["softwareManufacturer"], "Jane Doe; Team Lead <jane@example.org>");
  EXPECT_TRUE(software[2]["installDate"].is_null());
  EXPECT_EQ(software[3]["softwareManufacturer"], "J\u00f6rg M\u00fcller <joerg@example.de>");
  EXPECT_EQ(software[3]["installDate"], "20200913");
}

TEST_F(InstalledSoftware, RpmRows) {
  const json rows = parse_rpm_query_output(fixture("rpm_qa.txt"));
  ASSERT_EQ(rows.size(), 4u);  // the short line is skipped
  EXPECT_EQ(keys_of(rows[0]),
            (std::vector<std::string>{"Package", "Version", "Summary", "Maintainer", "Architecture", "InstallTime"}));
  const json software = software_from_rpm_rows(rows);
  ASSERT_EQ(software.size(), 4u);
  EXPECT_EQ(keys_of(software[0]), ENTRY_KEYS);
  EXPECT_EQ(software[0]["softwareVersion"], "5.2.15-3.fc38");
  EXPECT_EQ(software[0]["softwareManufacturer"], "Fedora Project");
  EXPECT_EQ(software[0]["installDate"], "20231115");
  EXPECT_EQ(software[0]["arch"], "x86_64");
  EXPECT_EQ(software[1]["key"], "kernel-core");
  EXPECT_TRUE(software[2]["installDate"].is_null());  // INSTALLTIME "(none)"
  EXPECT_EQ(software[3]["softwareManufacturer"], "Acme; Inc.");
  EXPECT_EQ(software[3]["uninstallString"], "third-party");
}

TEST_F(InstalledSoftware, InstallDate) {
  const std::pair<const char*, json> cases[] = {
      {"1700049600", "20231115"}, {"0", "19700101"},       {" 86400 ", "19700102"}, {"", nullptr},
      {"(none)", nullptr},        {"12x", nullptr},        {"1.5", nullptr},        {"99999999999999999", nullptr},
      {"99999999999999999999999", nullptr},
  };
  for (const auto& [text, date] : cases) EXPECT_EQ(install_date(text), date) << text;
}

TEST_F(InstalledSoftware, PackageFamilyFromTheProgramsPresent) {
  TempDir root;
  EXPECT_FALSE(is_rpm_based(root.path()));
  EXPECT_FALSE(is_deb_based(root.path()));
  root.write("usr/bin/dpkg", "");
  EXPECT_TRUE(is_deb_based(root.path()));
  EXPECT_FALSE(is_rpm_based(root.path()));
  root.write("bin/rpm", "");
  EXPECT_TRUE(is_rpm_based(root.path()));
  EXPECT_EQ(rpm_command(root.path()), root.path() / "bin/rpm");
  root.write("usr/bin/rpm", "");
  EXPECT_EQ(rpm_command(root.path()), root.path() / "usr/bin/rpm");
}

TEST_F(InstalledSoftware, NeitherDpkgNorRpmGivesAnEmptyList) {
  zavro_test::CapturedLog log;
  TempDir root;
  EXPECT_EQ(get_software_inventory(root.path()), json::array());
  EXPECT_TRUE(log.has("warning neither rpm nor dpkg found, the software list is empty"));
}

TEST_F(InstalledSoftware, DebianFamilyRunsDpkgQuery) {
  TempDir root;
  root.write("usr/bin/dpkg", "");
  tool(root, "usr/bin/dpkg-query",
       "printf '%s\\n' \"$@\" > '" + (root / "args").string() + "'\ncat '" + fixture_path("dpkg_query.txt") + "'");
  const json software = get_software_inventory(root.path());
  ASSERT_EQ(software.size(), 4u);
  EXPECT_EQ(software[2]["key"], "sl-tools");
  EXPECT_EQ(zavro_test::read_text(root / "args"), "-W\n-f=" + dpkg_query_format() + "\n");
}

TEST_F(InstalledSoftware, RpmWinsOverDpkg) {
  TempDir root;
  root.write("usr/bin/dpkg", "");
  tool(root, "usr/bin/dpkg-query", "exit 3");
  tool(root, "bin/rpm",
       "printf '%s\\n' \"$@\" > '" + (root / "args").string() + "'\ncat '" + fixture_path("rpm_qa.txt") + "'");
  const json software = get_software_inventory(root.path());
  ASSERT_EQ(software.size(), 4u);
  EXPECT_EQ(software[0]["softwareVersion"], "5.2.15-3.fc38");
  EXPECT_EQ(zavro_test::read_text(root / "args"), "-qa\n--queryformat\n" + rpm_query_format() + "\n");
}

TEST_F(InstalledSoftware, FailingToolsGiveEmptyListsAndLogLines) {
  zavro_test::CapturedLog log;
  TempDir root;
  const auto failing = tool(root, "dpkg-query", "echo 'dpkg-query: error: database is locked' >&2; exit 2");
  EXPECT_EQ(get_dpkg_query_w(failing.string()), json::array());
  EXPECT_TRUE(log.has("error dpkg-query -W failed: exit status 2: dpkg-query: error: database is locked"));

  const auto hanging = tool(root, "rpm", "exec sleep 30");
  EXPECT_EQ(get_rpm_query(hanging.string(), std::chrono::milliseconds(100)), json::array());
  EXPECT_NE(log.text().find("error rpm -qa failed: timed out"), std::string::npos) << log.text();

  EXPECT_EQ(get_rpm_query((root / "missing").string()), json::array());
  EXPECT_NE(log.text().find("error rpm -qa failed: "), std::string::npos);
}

TEST_F(InstalledSoftware, OutputThatIsNotUtf8IsRepaired) {
  TempDir root;
  const auto latin1 = tool(root, "dpkg-query",
                           "printf 'install ok installed\\037old\\0371.0\\037Old\\037J\\366rg <j@example.org>"
                           "\\037ii \\037i386\\037\\n'");
  const json software = software_from_dpkg_rows(get_dpkg_query_w(latin1.string()));
  ASSERT_EQ(software.size(), 1u);
  EXPECT_EQ(software[0]["softwareManufacturer"], "J\uFFFDrg <j@example.org>");
}

TEST_F(InstalledSoftware, ThisMachinesPackages) {
  if (!fs::exists(DPKG_QUERY_COMMAND)) GTEST_SKIP() << DPKG_QUERY_COMMAND << " is not installed";
  if (is_rpm_based()) GTEST_SKIP() << "this machine lists its packages through rpm";
  const json software = get_software_inventory();
  ASSERT_FALSE(software.empty());
  const std::regex date("[0-9]{8}");
  for (const json& entry : software) {
    ASSERT_EQ(keys_of(entry), ENTRY_KEYS) << entry.dump();
    EXPECT_FALSE(entry["key"].get<std::string>().empty());
    EXPECT_EQ(entry["softwareName"], entry["key"]);
    EXPECT_EQ(entry["guid"], entry["key"]);
    EXPECT_EQ(entry["swClass"], "Software");
    EXPECT_TRUE(entry["installDate"].is_null() || std::regex_match(entry["installDate"].get<std::string>(), date))
        << entry.dump();
  }
  // As many entries as the tool itself counts installed packages.
  const auto run = zavro_agent::utils::process_runner::run_captured(
      {DPKG_QUERY_COMMAND, "-W", "-f=${db:Status-Abbrev}\n"}, std::chrono::seconds(120));
  ASSERT_EQ(run.exit_status, 0);
  std::size_t installed = 0;
  for (std::size_t at = 0; (at = run.out.find("ii \n", at)) != std::string::npos; at += 4) ++installed;
  EXPECT_EQ(software.size(), installed);
}

}  // namespace
