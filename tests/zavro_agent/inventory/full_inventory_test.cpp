#include "zavro_agent/inventory/full_inventory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "support/captured_log.h"
#include "support/test_support.h"
#include "zavro_agent/inventory/hardware_list.h"
#include "zavro_agent/inventory/host_identity.h"
#include "zavro_agent/inventory/installed_software.h"
#include "zavro_agent/inventory/inventory_dump.h"
#include "zavro_agent/inventory/json_text.h"
#include "zavro_agent/inventory/time_zone.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/process_runner.h"
#include "zavro_agent/utils/string_utils.h"

namespace {

namespace fs = std::filesystem;
namespace platform = zavro_agent::utils::platform;
using namespace zavro_agent::inventory;
using zavro_test::read_text;
using zavro_test::TempDir;

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

bool is_ascii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

using zavro_agent::utils::string_utils::trim;

// The registration's check of its inventory: JSON text with a hardwareList
// whose Win32_ComputerSystem list (one empty object when the key is missing)
// is not empty and whose first object has a non-empty DNSHostName.
bool registration_would_accept(const std::optional<std::string>& text) {
  if (!text) return false;
  const json record = json::parse(*text, nullptr, false);
  if (record.is_discarded() || !record.is_object() || !record.contains("hardwareList")) return false;
  const json& hardware = record["hardwareList"];
  const json systems =
      hardware.contains("Win32_ComputerSystem") ? hardware["Win32_ComputerSystem"] : json::array({json::object()});
  if (!systems.is_array() || systems.empty() || !systems[0].is_object()) return false;
  const json& name = systems[0].value("DNSHostName", json(nullptr));
  return name.is_string() && !name.get<std::string>().empty();
}

// An agent root as registration finds it: certs/ exists.
struct AgentRoot {
  TempDir dir;
  AgentRoot() { fs::create_directories(dir / "certs"); }
  fs::path registration_file() const { return dir / "certs" / "full_inventory_for_registratioin.json"; }
};

using zavro_test::ScopedSystemName;

// ------------------------------------------------------------ JSON text

TEST(JsonText, OneLineFormUsesBlankAfterCommaAndColon) {
  json record = json::object();
  record["b"] = 1;
  record["a"] = json::array({1, "x", nullptr, true});
  record["empty_object"] = json::object();
  record["empty_list"] = json::array();
  record["nested"] = {{"k", 2.5}};
  EXPECT_EQ(to_json_text(record),
            R"({"b": 1, "a": [1, "x", null, true], "empty_object": {}, "empty_list": [], "nested": {"k": 2.5}})");
}

TEST(JsonText, IndentedFormPutsEveryItemOnItsOwnLine) {
  json record = json::object();
  record["version"] = "v2";
  record["list"] = json::array({1, json::object()});
  record["none"] = json::array();
  record["object"] = {{"a", false}};
  EXPECT_EQ(to_json_text(record, 4),
            "{\n"
            "    \"version\": \"v2\",\n"
            "    \"list\": [\n"
            "        1,\n"
            "        {}\n"
            "    ],\n"
            "    \"none\": [],\n"
            "    \"object\": {\n"
            "        \"a\": false\n"
            "    }\n"
            "}");
}

TEST(JsonText, EscapesEverythingOutsidePrintableAscii) {
  const struct {
    std::string value;
    std::string text;
  } cases[] = {
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       R"("Gr\u00f6\u00dfe")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // outside the basic plane: a surrogate pair
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"line\nfeed\ttab\x01\x7F", R"("line\nfeed\ttab\u0001\u007f")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(json(c.value)), c.text);
    EXPECT_EQ(to_json_text(json::object({{c.value, 1}})), "{" + c.text + ": 1}") << "as a key";
  }
}

TEST(JsonText, RefusesValuesWithoutJsonText) {
  EXPECT_THROW(to_json_text(json::object({{"host", "caf\xE9"}})), NotSerializable);
  EXPECT_THROW(to_json_text(json::object({{"caf\xE9", 1}})), NotSerializable);
  EXPECT_THROW(to_json_text(json::array({std::numeric_limits<double>::quiet_NaN()})), NotSerializable);
  EXPECT_THROW(to_json_text(json(std::numeric_limits<double>::infinity()), 4), NotSerializable);
}

// ------------------------------------------------------------ host identity

TEST(HostIdentity, SplitsAtTheFirstDot) {
  const struct {
    std::string name, host, domain;
  } cases[] = {
      {"web01.example.org", "web01", "example.org"},
      {"db.a.b.c", "db", "a.b.c"},
      {"localhost", "localhost", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const HostIdentity identity = split_host_and_domain(c.name);
    EXPECT_EQ(identity.host, c.host) << c.name;
    EXPECT_EQ(identity.domain, c.domain) << c.name;
  }
}

TEST(HostIdentity, AgreesWithTheHostnameTool) {
  const auto fqdn = zavro_agent::utils::process_runner::run_captured({"hostname", "--fqdn"});
  const auto plain = zavro_agent::utils::process_runner::run_captured({"hostname"});
  if (!fqdn.started || fqdn.exit_status != 0 || !plain.started || plain.exit_status != 0)
    GTEST_SKIP() << "no usable hostname tool";
  // The tool prints the resolver's canonical name; the agent takes it only
  // when it is fully qualified and keeps the system's name otherwise.
  const std::string canonical = trim(fqdn.out);
  const std::string expected = canonical.find('.') != std::string::npos ? canonical : trim(plain.out);
  EXPECT_EQ(fully_qualified_host_name(), expected);
  EXPECT_FALSE(get_hostname_and_domain().host.empty());
}

// ------------------------------------------------------------ time zone

class TimeZoneNames : public ::testing::Test {
 protected:
  TempDir dir;
  ZoneSources sources;
  void SetUp() override {
    sources.tz_variable = std::nullopt;
    sources.localtime_file = dir / "etc" / "localtime";
    sources.timezone_file = dir / "etc" / "timezone";
    sources.zoneinfo_dir = dir / "zoneinfo";
    for (const char* zone : {"Etc/UTC", "Europe/Berlin", "America/New_York", "posix/Asia/Tokyo"})
      dir.write(std::string("zoneinfo/") + zone, "TZif");
    fs::create_directories(dir / "etc");
  }
  void link_localtime(const fs::path& target) { fs::create_symlink(target, sources.localtime_file); }
};

TEST_F(TimeZoneNames, TakesTzThenTheLocaltimeLinkThenTheTimezoneFile) {
  dir.write("etc/timezone", "America/New_York\n");
  EXPECT_EQ(iana_zone_name(sources), "America/New_York");

  link_localtime(dir / "zoneinfo" / "Europe" / "Berlin");
  EXPECT_EQ(iana_zone_name(sources), "Europe/Berlin");

  sources.tz_variable = ":Etc/UTC";
  EXPECT_EQ(iana_zone_name(sources), "Etc/UTC");
  sources.tz_variable = (dir / "zoneinfo" / "America" / "New_York").string();
  EXPECT_EQ(iana_zone_name(sources), "America/New_York");
  // A TZ that names no zone file (a rule such as "CET-1" or a path outside) is passed over.
  for (const std::string tz : {"CET-1", "", "../etc/timezone", "Nowhere/City"}) {
    sources.tz_variable = tz;
    EXPECT_EQ(iana_zone_name(sources), "Europe/Berlin") << tz;
  }
}

TEST_F(TimeZoneNames, ReadsRelativeAndPosixTreeLinks) {
  link_localtime("../zoneinfo/posix/Asia/Tokyo");
  EXPECT_EQ(iana_zone_name(sources), "Asia/Tokyo");
}

TEST_F(TimeZoneNames, NoSourceGivesNullAndALogLine) {
  link_localtime(dir / "elsewhere" / "localtime");  // not below a zoneinfo folder
  dir.write("etc/timezone", " \n");
  EXPECT_THROW(iana_zone_name(sources), std::runtime_error);
  zavro_test::CapturedLog log;
  const json zone = get_time_zone(sources);
  EXPECT_EQ(keys_of(zone),
            (std::vector<std::string>{"timezone_system_tzname", "timezone_utcoffset_sec", "timezone_iana"}));
  EXPECT_TRUE(zone["timezone_iana"].is_null());
  EXPECT_NE(log.text().find("Exception in getting timezone"), std::string::npos);
}

TEST(TimeZone, ReportsTheZoneInForceNow) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  const auto restore = [&] {
    if (previous)
      ::setenv("TZ", previous->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  };
  ::setenv("TZ", "UTC0", 1);
  json zone = get_time_zone();
  EXPECT_EQ(zone["timezone_utcoffset_sec"], 0);
  EXPECT_EQ(zone["timezone_system_tzname"], "UTC");
  // A fixed zone east of Greenwich without summer time: +05:30.
  ::setenv("TZ", "IST-5:30", 1);
  zone = get_time_zone();
  EXPECT_EQ(zone["timezone_utcoffset_sec"], 19800);
  EXPECT_EQ(zone["timezone_system_tzname"], "IST");
  restore();
}

// ------------------------------------------------------------ record

TEST(FullInventory, RecordHasItsKeysInOrderWithTheLinuxValues) {
  AgentRoot root;
  const json record = get_full_inventory_dict(root.dir.path());
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"version", "softwareList", "hardwareList", "agent_self_test",
                                                       "scheduled_tasks_list", "reboot_required", "restricted_features",
                                                       "agent", "hyper_v_guest_parameters", "wsus_parameters",
                                                       "timezone", "local_users", "https_config"}));
  EXPECT_EQ(record["version"], "v2");
  // The installed packages of this computer.
  ASSERT_TRUE(record["softwareList"].is_array());
  if (is_deb_based() || is_rpm_based()) {
    EXPECT_FALSE(record["softwareList"].empty());
  }
  for (const json& entry : record["softwareList"]) {
    ASSERT_EQ(keys_of(entry), (std::vector<std::string>{"key", "softwareName", "softwareManufacturer",
                                                        "softwareVersion", "installDate", "systemComponent",
                                                        "isMinorUpgrade", "parent", "parentDisplayName",
                                                        "uninstallString", "guid", "arch", "swClass"}))
        << entry.dump();
    EXPECT_EQ(entry["swClass"], "Software");
  }
  EXPECT_TRUE(record["agent_self_test"].is_null());
  EXPECT_TRUE(record["scheduled_tasks_list"].is_null());
  EXPECT_TRUE(record["local_users"].is_null());
  EXPECT_EQ(record["hyper_v_guest_parameters"], json::object());
  EXPECT_EQ(record["wsus_parameters"], json::object());
  EXPECT_EQ(record["reboot_required"].dump(),
            R"({"Overall_Reboot_Required":false,"Component_Based_Servicing":false,"Auto_Update":false,)"
            R"("Session_Manager":false})");
  EXPECT_EQ(keys_of(record["restricted_features"]),
            (std::vector<std::string>{"features", "secure_execute_directories"}));
  EXPECT_EQ(record["restricted_features"]["features"], json::array({"all"}));  // no features file
  EXPECT_EQ(record["agent"].value("os_system", ""), "Linux");
  EXPECT_EQ(keys_of(record["timezone"]),
            (std::vector<std::string>{"timezone_system_tzname", "timezone_utcoffset_sec", "timezone_iana"}));
}

TEST(FullInventory, HardwareListHoldsTheTwentyClassesAndTheComputerSystem) {
  AgentRoot root;
  const json hardware = get_full_inventory_dict(root.dir.path())["hardwareList"];
  const std::vector<std::string> classes = {"Win32_LogicalDisk",
                                            "Win32_DiskDrive",
                                            "Win32_DiskPartition",
                                            "Win32_LogicalDiskToPartition",
                                            "Win32_DiskDriveToDiskPartition",
                                            "Win32_BIOS",
                                            "Win32_ComputerSystem",
                                            "Win32_ComputerSystemProduct",
                                            "Win32_OperatingSystem",
                                            "Win32_PhysicalMemory",
                                            "Win32_Processor",
                                            "Win32_Battery",
                                            "Win32_VideoController",
                                            "Win32_NetworkAdapter",
                                            "Win32_NetworkAdapterConfiguration",
                                            "Win32_SoundDevice",
                                            "Win32_Printer",
                                            "Win32_PrinterConfiguration",
                                            "Win32_PrinterDriver",
                                            "Win32_DesktopMonitor"};
  ASSERT_EQ(keys_of(hardware), classes);
  for (const auto& name : classes) EXPECT_TRUE(hardware[name].is_array()) << name;

  const HostIdentity identity = get_hostname_and_domain();
  ASSERT_EQ(hardware["Win32_ComputerSystem"].size(), 1u);
  const json& system = hardware["Win32_ComputerSystem"][0];
  EXPECT_EQ(keys_of(system), (std::vector<std::string>{"DNSHostName", "Domain", "Manufacturer", "Model"}));
  EXPECT_EQ(system["DNSHostName"], identity.host);
  EXPECT_FALSE(identity.host.empty());
  EXPECT_EQ(identity.host.find('.'), std::string::npos);
  EXPECT_EQ(system["Domain"], identity.domain);
  EXPECT_EQ(system["Manufacturer"], "N/A");
  EXPECT_EQ(system["Model"], "N/A");
}

TEST(FullInventory, ComputerSystemEntryCarriesHostAndDomain) {
  const json entry = computer_system_entry(split_host_and_domain("web01.example.org"));
  EXPECT_EQ(to_json_text(entry), R"({"DNSHostName": "web01", "Domain": "example.org", "Manufacturer": "N/A", )"
                                 R"("Model": "N/A"})");
}

TEST(FullInventory, HttpsConfigReportTakesTheStoredTexts) {
  const struct {
    const char* file;  // nullptr: no https_config.ini
    const char* report;
  } cases[] = {
      {nullptr, R"({"cert_store":null,"http_proxy":null,"verify_ssl":true})"},
      {"[DEFAULT]\nverify = False\ncert_store = system\nhttp_proxy = http://proxy:3128\nhttps_proxy = x\n",
       R"({"cert_store":"system","http_proxy":"http://proxy:3128","verify_ssl":"False"})"},
      {"[DEFAULT]\nverify = True\n", R"({"cert_store":null,"http_proxy":null,"verify_ssl":"True"})"},
      // A broken % form counts as not stored; a file that is no INI as absent.
      {"[DEFAULT]\ncert_store = certifi\nhttp_proxy = 100%\n",
       R"({"cert_store":"certifi","http_proxy":null,"verify_ssl":true})"},
      {"no ini at all\n", R"({"cert_store":null,"http_proxy":null,"verify_ssl":true})"},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.file) root.write("https_config.ini", c.file);
    EXPECT_EQ(get_https_config_report(root.path()).dump(), c.report) << (c.file ? c.file : "no file");
  }
}

TEST(FullInventory, OtherSystemsHaveNoCollectorsHere) {
  // Windows and macOS without their companion modules, and a system without any.
  const struct {
    const char* system;
    const char* log;
  } cases[] = {{"Windows", "is not available on this system"},
               {"Darwin", "is not available on this system"},
               {"FreeBSD", "hardware Inventory on posix / FreeBSD not implemented yet"}};
  for (const auto& c : cases) {
    ScopedSystemName name(c.system);
    AgentRoot root;
    zavro_test::CapturedLog log;
    EXPECT_ANY_THROW(get_full_inventory_dict(root.dir.path())) << c.system;
    EXPECT_EQ(get_full_inventory_for_registration(root.dir.path()), std::nullopt) << c.system;
    EXPECT_FALSE(fs::exists(root.registration_file())) << c.system;
    EXPECT_NE(log.text().find(c.log), std::string::npos) << c.system;
    EXPECT_NE(log.text().find("could not get register json"), std::string::npos) << c.system;
  }
}

TEST(FastInventory, RecordHasItsKeysInOrderWithTheStoredProxySettings) {
  const struct {
    const char* file;  // nullptr: no https_config.ini
    const char* settings;
  } cases[] = {
      {nullptr, R"({"cert_store":null,"http_proxy":null,"https_proxy":null})"},
      {"[DEFAULT]\nverify = False\ncert_store = system\nhttp_proxy = http://proxy:3128\nhttps_proxy = http://p2:8080\n",
       R"({"cert_store":"system","http_proxy":"http://proxy:3128","https_proxy":"http://p2:8080"})"},
      {"[DEFAULT]\nhttps_proxy = 100%\ncert_store = certifi\n",
       R"({"cert_store":"certifi","http_proxy":null,"https_proxy":null})"},
      {"no ini at all\n", R"({"cert_store":null,"http_proxy":null,"https_proxy":null})"},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.file) root.write("https_config.ini", c.file);
    const json record = get_fast_inventory_dict(root.path());
    ASSERT_EQ(keys_of(record), (std::vector<std::string>{"version", "hardwareList", "reboot_required", "local_users",
                                                         "cert_store", "http_proxy", "https_proxy"}));
    EXPECT_EQ(record["version"], "v2");
    EXPECT_EQ(record["reboot_required"], no_reboot_required());
    EXPECT_TRUE(record["local_users"].is_null());
    EXPECT_EQ(keys_of(record["hardwareList"]), keys_of(empty_hardware_list()));
    const json settings = {{"cert_store", record["cert_store"]},
                           {"http_proxy", record["http_proxy"]},
                           {"https_proxy", record["https_proxy"]}};
    EXPECT_EQ(settings.dump(), c.settings) << (c.file ? c.file : "no file");
  }
}

TEST(FastInventory, OtherSystemsHaveNoCollectorsHere) {
  const struct {
    const char* system;
    const char* log;
  } cases[] = {{"Windows", "the module windows_inventory is not available on this system"},
               {"Darwin", "the module macOS_wmi_inventory is not available on this system"},
               {"FreeBSD", "hardware Inventory on posix / FreeBSD not implemented yet"}};
  for (const auto& c : cases) {
    ScopedSystemName name(c.system);
    TempDir root;
    zavro_test::CapturedLog log;
    std::string error;
    try {
      get_fast_inventory_dict(root.path());
    } catch (const std::exception& ex) {
      error = ex.what();
    }
    EXPECT_NE((log.text() + error).find(c.log), std::string::npos) << c.system << ": " << error;
  }
}

// ------------------------------------------------------------ dump

TEST(DumpInventory, WritesIndentedAsciiAndReturnsTheRecord) {
  TempDir dir;
  json record = json::object();
  record["version"] = "v2";
  record["name"] = "Bj\xC3\xB6rn";
  record["list"] = json::array({1, 2});
  const fs::path file = dir / "full_inventory.json";
  EXPECT_EQ(dump_inventory(record, file), record);
  EXPECT_EQ(read_text(file),
            "{\n    \"version\": \"v2\",\n    \"name\": \"Bj\\u00f6rn\",\n    \"list\": [\n"
            "        1,\n        2\n    ]\n}");
  // Written again, the file is replaced whole.
  EXPECT_EQ(dump_inventory(json::object({{"a", 1}}), file), json::object({{"a", 1}}));
  EXPECT_EQ(read_text(file), "{\n    \"a\": 1\n}");
}

TEST(DumpInventory, RepairsValuesWithoutJsonText) {
  TempDir dir;
  json record = json::object();
  record["host"] = "caf\xE9";
  record["ok"] =
      "Gr\xC3\xB6\xC3\x9F"
      "e";
  record["numbers"] =
      json::array({std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(), 1.5});
  record
      ["bad\xFF"
       "key"] = json::object({{"truncated", "ab\xE2\x82"}, {"surrogate", "\xED\xA0\x80"}});
  record["https_config"] = {{"http_proxy", "http://user:secret@proxy:3128"}};
  const fs::path file = dir / "inventory.json";

  zavro_test::CapturedLog log;
  const json written = dump_inventory(record, file);
  EXPECT_EQ(written["host"], "caf\\xe9");
  EXPECT_EQ(written["ok"],
            "Gr\xC3\xB6\xC3\x9F"
            "e");
  EXPECT_EQ(written["numbers"], json::array({"nan", "-inf", 1.5}));
  EXPECT_EQ(written["bad\\xffkey"], json::object({{"truncated", "ab\\xe2\\x82"}, {"surrogate", "\\xed\\xa0\\x80"}}));
  EXPECT_EQ(keys_of(written), keys_of(repair_inventory(record)));
  // The file holds the repaired record, the proxy without its credentials.
  EXPECT_EQ(json::parse(read_text(file)), redact_proxy_credentials(written));
  EXPECT_EQ(written["https_config"]["http_proxy"], "http://user:secret@proxy:3128");
  EXPECT_EQ(read_text(file).find("secret"), std::string::npos);
  EXPECT_TRUE(is_ascii(read_text(file)));

  const std::string lines = log.text();
  EXPECT_NE(lines.find("Exception in storing inventory"), std::string::npos);
  EXPECT_NE(lines.find("try to fix the inventory"), std::string::npos);
  EXPECT_NE(lines.find("Inventory: "), std::string::npos);
  // The proxy's password never reaches the log.
  EXPECT_EQ(lines.find("secret"), std::string::npos);
  EXPECT_NE(lines.find("http://***@proxy:3128"), std::string::npos);
}

TEST(DumpInventory, RedactsTheUserInfoOfProxyUrls) {
  const struct {
    const char* url;
    const char* redacted;
  } cases[] = {
      {"http://user:secret@proxy:3128", "http://***@proxy:3128"},
      {"http://user@proxy:3128/", "http://***@proxy:3128/"},
      {"user:secret@proxy:3128", "***@proxy:3128"},
      // A password holding unescaped "/" or "@" goes whole.
      {"http://user:se/cr@et@proxy:3128", "http://***@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_credentials(c.url), c.redacted) << c.url;
}

// The record files of both kinds hold the proxy settings without their
// credentials and are private to the agent's user, whatever the umask and
// whatever file stood there; the record returned for sending is unchanged.
TEST(DumpInventory, FilesArePrivateAndHoldNoProxyCredentials) {
  TempDir dir;
  json full = json::object();
  full["version"] = "v2";
  full["https_config"] = {{"cert_store", nullptr}, {"http_proxy", "http://bob:s3cret@proxy:3128"}, {"verify_ssl", true}};
  json fast = json::object();
  fast["version"] = "v2";
  fast["cert_store"] = "system";
  fast["http_proxy"] = "http://bob:s3cret@proxy:3128";
  fast["https_proxy"] = "https://alice:pa55@proxy:3129";
  json repaired_full = full;
  repaired_full["bad"] = "\xFF";

  const mode_t old_umask = ::umask(022);
  for (const json& record : {full, fast, repaired_full}) {
    const fs::path file = dir / "inventory.json";
    dir.write("inventory.json", "old and readable by all");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    zavro_test::CapturedLog log;
    const json returned = dump_inventory(record, file);
    EXPECT_EQ(returned, repair_inventory(record));
    const std::string text = read_text(file);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("pa55"), std::string::npos) << text;
    EXPECT_EQ(text.find("bob"), std::string::npos) << text;
    EXPECT_NE(text.find("http://***@proxy:3128"), std::string::npos) << text;
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
    EXPECT_EQ(log.text().find("pa55"), std::string::npos);
    EXPECT_EQ(json::parse(text), redact_proxy_credentials(returned));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Nothing else is left beside it (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  ::umask(old_umask);
  EXPECT_EQ(redact_proxy_credentials(fast)["https_proxy"], "https://***@proxy:3129");
}

// What the registration logs of an inventory text it refuses.
TEST(DumpInventory, LoggedInventoryTextsHoldNoProxyCredentials) {
  EXPECT_EQ(loggable_inventory_text(R"({"hardwareList": [], "https_config": {"http_proxy": "http://u:pw@p:1"}})"),
            R"({"hardwareList":[],"https_config":{"http_proxy":"http://***@p:1"}})");
  EXPECT_EQ(loggable_inventory_text(R"({"http_proxy": "http://u:pw@p:1", "https_proxy": "u:pw@p:2"})"),
            R"({"http_proxy":"http://***@p:1","https_proxy":"***@p:2"})");
  EXPECT_EQ(loggable_inventory_text(R"({"https_config": {"http_proxy": "http://u:pw@p:1")"), "(no JSON text, 49 bytes)");
}

TEST(DumpInventory, AFileThatCannotBeWrittenIsAnError) {
  TempDir dir;
  EXPECT_THROW(dump_inventory(json::object({{"a", 1}}), dir / "missing" / "inventory.json"), std::exception);
  // The repaired record is still returned when its file cannot be written.
  zavro_test::CapturedLog log;
  const json written = dump_inventory(json::object({{"a", "x\xFF"}}), dir / "missing" / "inventory.json");
  EXPECT_EQ(written["a"], "x\\xff");
  EXPECT_NE(log.text().find("Still Exception in storing inventory"), std::string::npos);
  EXPECT_NE(log.text().find("Fixed but not working Inventory"), std::string::npos);
}

// ------------------------------------------------------------ registration

TEST(RegistrationInventory, StoresTheRecordAndReturnsItAsOneLine) {
  AgentRoot root;
  // Non-ASCII reaches the record through the features file.
  root.dir.write("zavro_agent_features.ini",
                 "[features]\nenabled_features = execute commands\n[restricted_execute]\n"
                 "dir1 = /opt/skripte/gr\xC3\xB6\xC3\x9F"
                 "e\n");
  const auto text = get_full_inventory_for_registration(root.dir.path());
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(registration_would_accept(text));

  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_TRUE(is_ascii(*text));
  EXPECT_TRUE(text->starts_with(R"({"version": "v2", "softwareList": [)")) << text->substr(0, 120);
  EXPECT_NE(text->find(R"("hardwareList": {"Win32_LogicalDisk": [)"), std::string::npos);
  EXPECT_NE(text->find(R"("secure_execute_directories": ["/opt/skripte/gr\u00f6\u00dfe"])"), std::string::npos);
  EXPECT_NE(text->find(R"("features": ["execute_commands"])"), std::string::npos);

  // The stored copy: the same record, indented by four.
  const std::string stored = read_text(root.registration_file());
  const json record = json::parse(stored);
  EXPECT_EQ(stored, to_json_text(record, 4));
  EXPECT_EQ(*text, to_json_text(record));
  EXPECT_EQ(json::parse(*text), record);
  EXPECT_TRUE(stored.starts_with("{\n    \"version\": \"v2\",\n    \"softwareList\": ["));
}

TEST(RegistrationInventory, SendsAndStoresTheRepairedRecord) {
  AgentRoot root;
  root.dir.write("zavro_agent_features.ini", "[features]\nall = true\n[restricted_execute]\ndir1 = /opt/caf\xE9\n");
  const auto text = get_full_inventory_for_registration(root.dir.path());
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(registration_would_accept(text));
  EXPECT_NE(text->find(R"("secure_execute_directories": ["/opt/caf\\xe9"])"), std::string::npos);
  EXPECT_EQ(json::parse(read_text(root.registration_file())), json::parse(*text));
}

TEST(RegistrationInventory, FailuresGiveNothing) {
  TempDir root;  // no certs/ folder: the copy cannot be stored
  zavro_test::CapturedLog log;
  EXPECT_EQ(get_full_inventory_for_registration(root.path()), std::nullopt);
  EXPECT_NE(log.text().find("could not get register json"), std::string::npos);
  EXPECT_FALSE(registration_would_accept(std::nullopt));
}

}  // namespace
