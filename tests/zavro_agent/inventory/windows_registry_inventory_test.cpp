// The registry readers of the Windows full inventory against a stand-in
// registry built from a captured Uninstall list with both views.
#include "zavro_agent/inventory/windows_registry_inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"

namespace zavro_agent::inventory::windows_registry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zavro_test::CapturedLog;
using zavro_test::FakeRegistry;
using zavro_test::ScopedFacility;

const std::vector<std::string> ENTRY_KEYS = {
    "key",          "softwareName",   "softwareManufacturer", "softwareVersion", "installDate",
    "systemComponent", "isMinorUpgrade", "parent",             "parentDisplayName", "uninstallString",
    "version",      "versionMajor",   "versionMinor",         "windowsInstaller"};

json fixture() { return json::parse(zavro_test::fixture_text("windows/registry_uninstall.json")); }

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class RegistryInventoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>(fixture());
  ScopedFacility<platform::Registry> scope_{platform::registry(), registry_};
  CapturedLog log_;
};

TEST_F(RegistryInventoryTest, BothViewsAreListed32BitFirst) {
  const json list = get_software_inventory();
  ASSERT_EQ(list.size(), 4u) << list.dump(1);
  // 7-Zip is registered in both views: listed twice, once per architecture.
  EXPECT_EQ(list[0]["softwareName"], "7-Zip 22.01");
  EXPECT_EQ(list[0]["arch"], "x86");
  EXPECT_EQ(list[1]["softwareName"], "Notepad++ (32-bit x86)");
  EXPECT_EQ(list[2]["softwareName"], "7-Zip 22.01");
  EXPECT_EQ(list[2]["arch"], "AMD64");
  EXPECT_EQ(list[3]["softwareName"], "Git");
  EXPECT_THAT(registry_->opened,
              ElementsAre(std::string("KEY_WOW64_32KEY:") + UNINSTALL_KEY, std::string("KEY_WOW64_64KEY:") + UNINSTALL_KEY));
  EXPECT_TRUE(log_.has("info 64 Bit detected, read WOW32 and 64 "));
  EXPECT_TRUE(log_.has("info Software Inventory in Registry found 2 entries for KEY_WOW64_32KEY"));
}

TEST_F(RegistryInventoryTest, EntriesFollowTheNullRule) {
  const json list = get_software_inventory();
  const json& zip32 = list[0];
  std::vector<std::string> expected_keys = ENTRY_KEYS;
  for (const char* k : {"guid", "arch", "swClass"}) expected_keys.push_back(k);
  EXPECT_EQ(keys_of(zip32), expected_keys);
  EXPECT_EQ(zip32["guid"], "{23170F69-40C1-2702-2201-000001000000}");
  EXPECT_EQ(zip32["installDate"], "20230412");
  EXPECT_TRUE(zip32["systemComponent"].is_null());  // stored 0
  EXPECT_EQ(list[2]["systemComponent"], 1);
  EXPECT_EQ(zip32["version"], 369164289);
  EXPECT_EQ(zip32["windowsInstaller"], 1);
  EXPECT_EQ(zip32["swClass"], "Unknown");

  const json& notepad = list[1];
  EXPECT_FALSE(notepad.contains("guid"));
  EXPECT_EQ(notepad["versionMajor"], "8");        // stored as text
  EXPECT_TRUE(notepad["versionMinor"].is_null());  // empty text
  EXPECT_TRUE(notepad["installDate"].is_null());   // missing
  EXPECT_EQ(notepad["arch"], "x86");
  // The update entry without DisplayName and the entry whose DisplayName is a number are not listed.
  for (const json& e : list) EXPECT_NE(e["key"], "KB5025221");
  for (const json& e : list) EXPECT_NE(e["key"], "Microsoft Edge Update");
  EXPECT_THAT(log_.text(), HasSubstr("info registry value DisplayName of type REG_DWORD not accepted"));
}

TEST_F(RegistryInventoryTest, A32BitMachineReadsTheDefaultView) {
  json tree = fixture();
  tree["machine"] = "x86";
  tree["views"]["default"] = tree["views"]["KEY_WOW64_64KEY"];
  const auto registry = std::make_shared<FakeRegistry>(tree);
  ScopedFacility scope(platform::registry(), registry);
  const json list = get_software_inventory();
  ASSERT_EQ(list.size(), 2u);
  for (const json& e : list) EXPECT_EQ(e["arch"], "x86");
  EXPECT_THAT(registry->opened, ElementsAre(std::string("default:") + UNINSTALL_KEY));
  EXPECT_TRUE(log_.has("info 32 Bit Windows"));
}

TEST_F(RegistryInventoryTest, AnUnreadableSubkeyIsSkippedAndAMissingUninstallKeyFails) {
  json tree = fixture();
  json& uninstall = tree["views"]["KEY_WOW64_64KEY"]["subkeys"]["SOFTWARE"]["subkeys"]["Microsoft"]["subkeys"]
                        ["Windows"]["subkeys"]["CurrentVersion"]["subkeys"]["Uninstall"]["subkeys"];
  json reordered = json::object();
  reordered["Broken"] = "UNREADABLE";
  for (auto it = uninstall.begin(); it != uninstall.end(); ++it) reordered[it.key()] = it.value();
  uninstall = reordered;
  const auto registry = std::make_shared<FakeRegistry>(tree);
  ScopedFacility scope(platform::registry(), registry);
  EXPECT_EQ(read_registry(platform::RegistryView::kWow64_64).size(), 2u);
  EXPECT_TRUE(log_.has("error Unable to read 0"));

  registry->failing_paths.insert(UNINSTALL_KEY);
  EXPECT_THROW(get_software_inventory(), platform::RegistryError);
  tree["views"].erase("KEY_WOW64_32KEY");
  tree["views"]["default"] = json::object();
  ScopedFacility scope_empty(platform::registry(), std::make_shared<FakeRegistry>(tree));
  EXPECT_THROW(read_registry(platform::RegistryView::kWow64_32), platform::RegistryError);
}

TEST_F(RegistryInventoryTest, ReadKeyNullRule) {
  json tree = {{"views",
                {{"default",
                  {{"values",
                    {{"text", {"REG_SZ", "a"}},
                     {"empty", {"REG_SZ", ""}},
                     {"zero", {"REG_DWORD", 0}},
                     {"big", {"REG_QWORD", 5000000000LL}},
                     {"binary", {"REG_BINARY", ""}},
                     {"broken", {"UNREADABLE", ""}}}}}}}}};
  FakeRegistry registry(tree);
  auto key = registry.open_local_machine("", platform::RegistryView::kDefault);
  const struct {
    const char* name;
    Accept accept;
    json expected;
  } cases[] = {
      {"text", Accept::kText, "a"},           {"text", Accept::kNumber, nullptr},
      {"text", Accept::kNumberOrText, "a"},   {"empty", Accept::kText, nullptr},
      {"zero", Accept::kNumber, nullptr},     {"big", Accept::kNumber, 5000000000LL},
      {"binary", Accept::kNumberOrText, nullptr}, {"broken", Accept::kText, nullptr},
      {"missing", Accept::kText, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(read_key(*key, c.name, c.accept), c.expected) << c.name;
  EXPECT_TRUE(read_sub_key(*key, "nope", "text", Accept::kText).is_null());
}

TEST_F(RegistryInventoryTest, HyperVGuestParameters) {
  EXPECT_EQ(hyper_v_guest_parameters().dump(),
            R"({"HostName":"hv-host-07.corp.example","PhysicalHostName":"HV-HOST-07",)"
            R"("PhysicalHostNameFullyQualified":"hv-host-07.corp.example",)"
            R"("VirtualMachineId":"5C1B2E4A-9F3D-4B7E-8A21-0D6C4F3E2B19","VirtualMachineName":"WIN-APP-03",)"
            R"("HostingSystemProcessorArchitecture":9,"HostingSystemEditionId":8})");
  registry_->failing_paths.insert(HYPER_V_GUEST_KEY);
  EXPECT_EQ(hyper_v_guest_parameters(), json::object());
  EXPECT_THAT(log_.text(), HasSubstr("error Unable to query registry. got registry failure at"));
}

TEST_F(RegistryInventoryTest, WindowsUpdatePolicyValues) {
  EXPECT_EQ(wsus_parameters().dump(),
            R"({"TargetGroup":"Servers","TargetGroupEnabled":1,"WUServer":"http://wsus.corp.example:8530",)"
            R"("WUStatusServer":"http://wsus.corp.example:8530","AUOptions":4,"AutoInstallMinorUpdates":null,)"
            R"("NoAutoRebootWithLoggedOnUsers":1,"NoAutoUpdate":null,"UseWUServer":1,"ScheduledInstallDay":null})");

  json tree = fixture();
  json& policies = tree["views"]["default"]["subkeys"]["Software"]["subkeys"]["Policies"]["subkeys"]["Microsoft"]
                       ["subkeys"]["Windows"]["subkeys"];
  policies["WindowsUpdate"].erase("subkeys");
  ScopedFacility scope(platform::registry(), std::make_shared<FakeRegistry>(tree));
  EXPECT_EQ(keys_of(wsus_parameters()),
            (std::vector<std::string>{"TargetGroup", "TargetGroupEnabled", "WUServer", "WUStatusServer"}));

  policies.erase("WindowsUpdate");
  ScopedFacility scope2(platform::registry(), std::make_shared<FakeRegistry>(tree));
  EXPECT_EQ(wsus_parameters(), json::object());
  EXPECT_TRUE(log_.has(std::string("info Key ") + WINDOWS_UPDATE_POLICY_KEY + " not found"));
}

}  // namespace
}  // namespace zavro_agent::inventory::windows_registry
