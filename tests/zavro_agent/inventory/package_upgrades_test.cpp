#include "zavro_agent/inventory/package_upgrades.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/captured_log.h"
#include "support/test_support.h"

namespace zavro_agent::inventory {
namespace {

namespace fs = std::filesystem;
using utils::process_runner::CapturedRun;
using Argv = std::vector<std::string>;

std::string fixture(const std::string& name) { return zavro_test::fixture_text(fs::path("inventory") / name); }

CapturedRun exited(int status, std::string out = "", std::string err = "") {
  return zavro_test::exited_run(status, std::move(out), std::move(err));
}

// Stands in for the process runner: records every command line and answers
// each with the same run.
struct FakeTools {
  CapturedRun answer = exited(0);
  std::vector<Argv> calls;
  PackageTools tools(PackageFamily family) {
    PackageTools t;
    t.family = family;
    t.run = [this](const Argv& argv, std::optional<std::chrono::milliseconds> timeout) {
      EXPECT_TRUE(timeout.has_value()) << "every package tool runs with a time-out";
      calls.push_back(argv);
      return answer;
    };
    return t;
  }
};

std::vector<std::string> package_versions(const std::vector<json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.at("package_version").get<std::string>());
  return out;
}

TEST(PackageUpgradesParseTest, AptListUpgradable) {
  const auto records = parse_apt_upgradable(fixture("apt_list_upgradable.txt"));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].dump(),
            R"({"package":"bash","source":"jammy-updates","version":"5.1-6ubuntu1.1","arch":"amd64",)"
            R"("upgrade_info":"[upgradable from: 5.1-6ubuntu1]","package_version":"bash=5.1-6ubuntu1.1"})");
  EXPECT_EQ(records[1]["source"], "jammy-updates,jammy-security");
  EXPECT_EQ(records[2]["arch"], "all");
  EXPECT_EQ(package_versions(records), (std::vector<std::string>{"bash=5.1-6ubuntu1.1", "libssl3=3.0.2-0ubuntu1.15",
                                                                  "tzdata=2024a-0ubuntu0.22.04",
                                                                  "libc6=2.35-0ubuntu3.6"}));
  // Lines that do not have the shape, and CRLF line ends.
  EXPECT_TRUE(parse_apt_upgradable("Listing... Done\n/x 1 2 3\nfoo/bar 1.0 amd64\n").empty());
  const auto crlf = parse_apt_upgradable("zsh/stable 5.9 amd64 [upgradable from: 5.8]\r\n");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0]["upgrade_info"], "[upgradable from: 5.8]");
}

// Wrapped long names are joined with their continuation lines; under
// "Obsoleting Packages" only the obsoleting packages count, once.
TEST(PackageUpgradesParseTest, DnfCheckUpdate) {
  const auto records = parse_dnf_check_update(fixture("dnf_check_update.txt"));
  EXPECT_EQ(package_versions(records),
            (std::vector<std::string>{"bash-5.1.8-9.el9", "pkg.name-2.0-1.el9",
                                      "python3-very-long-package-name-for-wrapping-tests-1.2.3-4.el9",
                                      "kernel-modules-extra-matched-with-very-long-name-5.14.0-427.13.1.el9_4",
                                      "grub2-tools-1:2.06-77.el9",
                                      "grub2-tools-efi-extra-modules-with-long-name-1:2.06-77.el9"}));
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].dump(),
            R"({"package":"bash","source":"baseos","version":"5.1.8-9.el9","arch":"x86_64",)"
            R"("upgrade_info":"[upgradable from: baseos]","package_version":"bash-5.1.8-9.el9"})");
  EXPECT_EQ(records[1]["package"], "pkg.name");
  EXPECT_EQ(records[1]["arch"], "noarch");
  EXPECT_EQ(records[3]["source"], "baseos");
  for (const auto& r : records) EXPECT_NE(r["source"].get<std::string>().front(), '@') << r.dump();

  const auto no_dot = parse_dnf_check_update("mystery 1.0 extras\n");
  ASSERT_EQ(no_dot.size(), 1u);
  EXPECT_EQ(no_dot[0]["package"], "mystery");
  EXPECT_EQ(no_dot[0]["arch"], "unknown");
  EXPECT_TRUE(parse_dnf_check_update("").empty());

  // A newer kernel installed but not booted: the tool's two notices on
  // standard output are no upgrades, and the list after them is read.
  const auto notices = parse_dnf_check_update(
      "Security: kernel-core-5.14.0-362.8.1.el9_3.x86_64 is an installed security update\n"
      "Security: kernel-core-5.14.0-284.30.1.el9_2.x86_64 is the currently running version\n"
      "\n"
      "kernel-core.x86_64  5.14.0-362.13.1.el9_3  baseos\n");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["package_version"], "kernel-core-5.14.0-362.13.1.el9_3");
}

// Continuation lines belong to the field before them, even when they hold
// a colon and a blank; a later field of the same name wins.
TEST(PackageUpgradesParseTest, AptCacheRecords) {
  const auto records = parse_apt_cache_records(fixture("apt_cache_show.txt"));
  ASSERT_EQ(records.size(), 5u);
  const json& bash = records[0];
  EXPECT_EQ(bash["Homepage"], "http://tiswww.case.edu/php/chet/bash/bashtop.html");
  EXPECT_EQ(bash["Description"], "GNU Bourne Again SHell");
  EXPECT_EQ(bash["Priority"], "required");
  EXPECT_EQ(bash["Task"], "minimal");
  EXPECT_FALSE(bash.contains("Conffiles"));  // no text after the colon
  for (const auto& record : records)
    for (const auto& [key, value] : record.items()) {
      EXPECT_FALSE(key.empty() || key.front() == ' ') << key;
      EXPECT_NE(key, "Note");
    }
  EXPECT_EQ(records[1]["Tag"], "role::shared-lib, security::cryptography,");
  EXPECT_EQ(records[2]["Description"], "time zone data (second field of the same name wins)");
  EXPECT_EQ(records[4]["Architecture"], "i386");
}

class PackageUpgradesToolTest : public ::testing::Test {
 protected:
  FakeTools fake_;
  zavro_test::CapturedLog log_;
};

TEST_F(PackageUpgradesToolTest, AptListing) {
  fake_.answer = exited(0, fixture("apt_list_upgradable.txt"));
  EXPECT_EQ(get_upgrades(fake_.tools(PackageFamily::Apt)).size(), 4u);
  EXPECT_EQ(fake_.calls, (std::vector<Argv>{{"/usr/bin/apt", "list", "--upgradable"}}));

  fake_.answer = exited(100, "", "E: broken cache");
  EXPECT_TRUE(get_upgrades(fake_.tools(PackageFamily::Apt)).empty());
  EXPECT_TRUE(log_.has("error apt list --upgradeable failed: exit status 100: E: broken cache")) << log_.text();

  fake_.answer = exited(-9, fixture("apt_list_upgradable.txt"));
  fake_.answer.timed_out = true;
  EXPECT_TRUE(get_upgrades(fake_.tools(PackageFamily::Apt)).empty());
  EXPECT_NE(log_.text().find("apt list --upgradeable failed: timed out after"), std::string::npos);

  fake_.answer = CapturedRun{};
  fake_.answer.err = "/usr/bin/apt: No such file or directory";
  EXPECT_THROW(get_upgrades(fake_.tools(PackageFamily::Apt)), PackageToolMissing);
}

TEST_F(PackageUpgradesToolTest, DnfListing) {
  const std::string two = "bash.x86_64  5.1.8-9.el9  baseos\nzlib.x86_64  1.2.11-41.el9  baseos\n";
  fake_.answer = exited(100, two);
  EXPECT_EQ(get_upgrades(fake_.tools(PackageFamily::Dnf)).size(), 2u);
  EXPECT_EQ(fake_.calls.back(), (Argv{"/usr/bin/dnf", "check-update", "--quiet"}));

  fake_.answer = exited(0);
  EXPECT_TRUE(get_upgrades(fake_.tools(PackageFamily::Dnf)).empty());
  EXPECT_EQ(log_.text().find("failed"), std::string::npos);

  for (const auto& run : {exited(100, "\n"), exited(1, two, "Error: Failed to download metadata")}) {
    fake_.answer = run;
    EXPECT_TRUE(get_upgrades(fake_.tools(PackageFamily::Dnf)).empty());
  }
  EXPECT_TRUE(log_.has("error dnf check-update failed: exit status 100 without a list")) << log_.text();
  EXPECT_TRUE(log_.has("error dnf check-update failed: exit status 1: Error: Failed to download metadata"));
}

TEST_F(PackageUpgradesToolTest, DetailsAreQueriedInBatches) {
  auto updates = parse_apt_upgradable(fixture("apt_list_upgradable.txt"));
  // The same package for a second architecture, and a version the cache does not know.
  updates.push_back(parse_apt_upgradable("libc6/jammy-updates 2.35-0ubuntu3.6 amd64 [upgradable from: 2.35]")[0]);
  updates.push_back(parse_apt_upgradable("ghost/jammy 1.0 amd64 [upgradable from: 0.9]")[0]);
  const auto original = updates;
  fake_.answer = exited(0, fixture("apt_cache_show.txt"));

  auto tools = fake_.tools(PackageFamily::Apt);
  auto batched = updates;
  extend_upgrade_info(batched, tools);
  EXPECT_EQ(fake_.calls, (std::vector<Argv>{{"/usr/bin/apt-cache", "show", "--", "bash=5.1-6ubuntu1.1",
                                             "libssl3=3.0.2-0ubuntu1.15", "tzdata=2024a-0ubuntu0.22.04",
                                             "libc6=2.35-0ubuntu3.6", "ghost=1.0"}}));

  fake_.calls.clear();
  tools.show_batch_size = 2;
  auto small_batches = updates;
  extend_upgrade_info(small_batches, tools);
  EXPECT_EQ(fake_.calls.size(), 3u);
  EXPECT_EQ(small_batches, batched);

  EXPECT_EQ(batched[0]["Priority"], "required");
  EXPECT_EQ(batched[0]["Installed-Size"], "1864");
  EXPECT_EQ(batched[0]["package"], "bash");  // the record's own keys stay
  EXPECT_EQ(batched[3]["Description"], "GNU C Library: Shared libraries (i386)");
  EXPECT_EQ(batched[4]["Description"], "GNU C Library: Shared libraries (amd64)");
  EXPECT_EQ(batched[5], original[5]);
  EXPECT_TRUE(log_.has("error apt-cache show ghost=1.0 failed: no such version in the package cache"))
      << log_.text();
}

TEST_F(PackageUpgradesToolTest, DetailsOfAFailedOrCutShortRunAreNotUsed) {
  const auto updates = parse_apt_upgradable(fixture("apt_list_upgradable.txt"));
  auto details = updates;
  fake_.answer = exited(-9, fixture("apt_cache_show.txt"));
  fake_.answer.timed_out = true;
  extend_upgrade_info(details, fake_.tools(PackageFamily::Apt));
  EXPECT_EQ(details, updates);

  fake_.answer = exited(100, "", "E: No packages found");
  extend_upgrade_info(details, fake_.tools(PackageFamily::Apt));
  EXPECT_EQ(details, updates);
  EXPECT_TRUE(log_.has("error apt-cache show bash=5.1-6ubuntu1.1 failed: exit status 100: E: No packages found"));

  fake_.calls.clear();
  extend_upgrade_info(details, fake_.tools(PackageFamily::Dnf));
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(PackageUpgradesToolTest, CacheRefreshFollowsItsAge) {
  zavro_test::TempDir dir;
  const fs::path cache = dir.write("pkgcache.bin", "x");
  fs::last_write_time(cache, fs::file_time_type::clock::now() - std::chrono::seconds(200));
  auto tools = fake_.tools(PackageFamily::Apt);
  tools.apt_cache_file = cache;

  EXPECT_TRUE(apt_update_if_required(300, tools));
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_TRUE(apt_update_if_required(100, tools));
  EXPECT_EQ(fake_.calls, (std::vector<Argv>{{"/usr/bin/apt", "update"}}));
  EXPECT_TRUE(log_.has("info need to execute apt update"));

  fake_.answer = exited(100, "", "E: could not lock");
  EXPECT_FALSE(apt_update_if_required(100, tools));
  EXPECT_TRUE(log_.has("error apt update failed: exit status 100: E: could not lock"));

  fake_.answer = exited(0);
  tools.apt_cache_file = dir / "missing.bin";
  EXPECT_TRUE(apt_update_if_required(3600, tools));
  EXPECT_TRUE(log_.has("error unable to get modified timestamp of apt cache: " + tools.apt_cache_file.string()));
  EXPECT_EQ(fake_.calls.size(), 3u);
}

TEST_F(PackageUpgradesToolTest, DnfCacheRefresh) {
  zavro_test::TempDir dir;
  auto tools = fake_.tools(PackageFamily::Dnf);
  tools.dnf_cache_dir = dir / "dnf";
  EXPECT_TRUE(apt_update_if_required(300, tools));  // no cache yet: stale, without an error
  EXPECT_EQ(fake_.calls, (std::vector<Argv>{{"/usr/bin/dnf", "makecache", "--quiet"}}));
  EXPECT_EQ(log_.text().find("error"), std::string::npos);

  fs::create_directory(tools.dnf_cache_dir);
  EXPECT_TRUE(apt_update_if_required(300, tools));
  EXPECT_EQ(fake_.calls.size(), 1u);

  fake_.answer = exited(1);
  fake_.answer.timed_out = true;
  EXPECT_FALSE(apt_update_if_required(0, tools));
  EXPECT_NE(log_.text().find("error dnf makecache failed: timed out"), std::string::npos);
}

TEST(PackageUpgradesReportTest, PropertiesFromTheRecords) {
  auto apt = parse_apt_upgradable("bash/jammy-updates 5.1-6ubuntu1.1 amd64 [upgradable from: 5.1-6ubuntu1]");
  apt[0]["Priority"] = "required";
  apt[0]["Installed-Size"] = "1864";
  apt[0]["Homepage"] = "http://tiswww.case.edu/php/chet/bash/bashtop.html";
  const std::string xml = create_kestrupxml(apt);
  EXPECT_NE(xml.find("<updates count=\"1\"><update><title>bash 5.1-6ubuntu1.1</title>"
                     "<description>bash 5.1-6ubuntu1.1</description><max_download_size>1864</max_download_size>"
                     "<msrc_severity>Important</msrc_severity>"
                     "<support_url>http://tiswww.case.edu/php/chet/bash/bashtop.html</support_url>"
                     "<download_priority>Normal</download_priority>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<identity>id_63852e1f531a37c4d79ae79d4f9d2ffd</identity>"), std::string::npos);

  const auto dnf = parse_dnf_check_update("bash.x86_64  5.1.8-9.el9  baseos\n");
  EXPECT_NE(create_kestrupxml(dnf).find("<description>bash 5.1.8-9.el9</description><max_download_size />"
                                        "<msrc_severity>Moderate</msrc_severity><support_url />"),
            std::string::npos);
}

TEST(PackageUpgradesCommandTest, InstallCommandLines) {
  const std::vector<json> selection = {{{"package", "bash"}, {"version", "5.1-6ubuntu1.1"}},
                                       {{"package", "grub2-tools"}, {"version", "1:2.06-77.el9"}}};
  EXPECT_EQ(apt_upgrade_match(selection, PackageFamily::Apt),
            (Argv{"/usr/bin/apt-get", "--yes", "-o", "Dpkg::Options::=--force-confdef", "-o",
                  "Dpkg::Options::=--force-confold", "install", "--", "bash=5.1-6ubuntu1.1",
                  "grub2-tools=1:2.06-77.el9"}));
  EXPECT_EQ(apt_upgrade_match(selection, PackageFamily::Dnf),
            (Argv{"/usr/bin/dnf", "install", "--assumeyes", "bash-5.1-6ubuntu1.1", "grub2-tools-1:2.06-77.el9"}));
  EXPECT_EQ(apt_upgrade_all(PackageFamily::Apt),
            (Argv{"/usr/bin/apt-get", "--yes", "-o", "Dpkg::Options::=--force-confdef", "-o",
                  "Dpkg::Options::=--force-confold", "upgrade"}));
  EXPECT_EQ(apt_upgrade_all(PackageFamily::Dnf), (Argv{"/usr/bin/dnf", "upgrade", "--assumeyes"}));
  for (const auto family : {PackageFamily::Apt, PackageFamily::Dnf}) {
    EXPECT_TRUE(apt_upgrade_match({}, family).empty());
    // A name that would read as an option is refused, never handed on.
    const std::vector<json> options = {{{"package", "-oAPT::Update::Pre-Invoke::=x"}, {"version", "1"}},
                                       {{"package", "--allowerasing"}, {"version", "1"}},
                                       {{"package", ""}, {"version", "1"}},
                                       {{"version", "1"}}};
    EXPECT_TRUE(apt_upgrade_match(options, family).empty());
    std::vector<json> mixed = options;
    mixed.push_back(selection[0]);
    EXPECT_EQ(apt_upgrade_match(mixed, family).back(), family == PackageFamily::Apt ? "bash=5.1-6ubuntu1.1"
                                                                                     : "bash-5.1-6ubuntu1.1");
    EXPECT_EQ(apt_upgrade_match(mixed, family).size(), family == PackageFamily::Apt ? 9u : 4u);
  }
}

// This computer's own package manager, read-only: the listing parses, and
// the details of a few upgrades come out the same in one batch as one by one.
TEST(PackageUpgradesHostTest, RealAptListingAndDetails) {
  if (host_package_family() != PackageFamily::Apt || !fs::exists(APT_PROGRAM) || !fs::exists(APT_CACHE_PROGRAM))
    GTEST_SKIP() << "no apt on this computer";
  const auto listing = utils::process_runner::run_captured({APT_PROGRAM, "list", "--upgradable"});
  ASSERT_EQ(listing.exit_status, 0) << listing.err;
  std::size_t shaped = 0;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) shaped += line.find('/') != std::string::npos;

  auto upgrades = get_upgrades();
  EXPECT_EQ(upgrades.size(), shaped);
  if (upgrades.empty()) GTEST_SKIP() << "no upgrades available here";
  for (const auto& u : upgrades) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : u.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"package", "source", "version", "arch", "upgrade_info",
                                              "package_version"}));
  }
  upgrades.resize(std::min<std::size_t>(upgrades.size(), 5));
  auto batched = upgrades;
  extend_upgrade_info(batched);
  PackageTools one_by_one;
  one_by_one.show_batch_size = 1;
  auto single = upgrades;
  extend_upgrade_info(single, one_by_one);
  EXPECT_EQ(batched, single);
  for (const auto& u : batched) EXPECT_TRUE(u.contains("Version")) << u.dump();
}

}  // namespace
}  // namespace zavro_agent::inventory
