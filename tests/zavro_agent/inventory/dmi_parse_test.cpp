#include "zavro_agent/inventory/dmi_parse.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace zavro_agent::inventory;
using zavro_test::TempDir;

std::string fixture(const std::string& name) { return zavro_test::fixture_text(fs::path("inventory") / name); }

// A shell script that stands in for the DMI tool.
fs::path fake_tool(const TempDir& dir, const std::string& body) {
  const fs::path path = dir.write("dmidecode", "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(DmiParse, RecordOfOneChunkIsFoundByNameAndNumber) {
  const DMIParse dmi("Handle 0x0000, DMI type 0, 26 bytes\nBIOS Information\n\tVendor: Example Corp.\n");
  const json expected = {{"DMIType", 0}, {"DMISize", 26}, {"DMIName", "BIOS Information"}, {"Vendor", "Example Corp."}};
  ASSERT_TRUE(dmi.data().contains("0x0000"));
  EXPECT_EQ(dmi.data()["0x0000"], expected);
  EXPECT_EQ(dmi.data()["0x0000"].begin().key(), "DMIType");
  ASSERT_EQ(dmi.get("BIOS").size(), 1u);
  EXPECT_EQ(dmi.get("BIOS")[0], expected);
  EXPECT_EQ(dmi.get(0), dmi.get("BIOS"));
  EXPECT_TRUE(dmi.get("Unknown Type").empty());
  EXPECT_TRUE(dmi.get(99).empty());
}

TEST(DmiParse, LaptopTablesGiveRecordsBlocksAndAccessors) {
  const DMIParse dmi(fixture("dmidecode_laptop.txt"));
  // The header lines, the inactive entry and End Of Table are no records.
  std::vector<std::string> handles;
  for (const auto& [handle, record] : dmi.data().items()) handles.push_back(handle);
  EXPECT_EQ(handles, (std::vector<std::string>{"0x0000", "0x0001", "0x0002", "0x0003", "0x0004", "0x0005", "0x0006",
                                               "0x0007", "0x0008", "0x0009"}));

  const json cpu = dmi.get("Processor").at(0);
  EXPECT_EQ(cpu["DMIName"], "Processor Information");
  EXPECT_EQ(cpu["Flags"], json::array({"FPU (Floating-point unit on-chip)", "VME (Virtual mode extension)"}));
  EXPECT_EQ(cpu["Characteristics"], json::array({"64-bit capable"}));
  EXPECT_EQ(cpu["ID"], "A3 06 08 00 FF FB EB BF");
  // A field after a block is a field again.
  EXPECT_EQ(cpu["Version"], "12th Gen Intel(R) Core(TM) i7-1260P");
  EXPECT_EQ(dmi.get("BIOS").at(0)["Characteristics"].size(), 3u);
  EXPECT_EQ(dmi.get("BIOS").at(0)["Version"], "N2KET41W (1.24 )");

  // The field name is greedy: a value holding ": " is cut at its last one.
  const json oem = dmi.get("OEM Strings").at(0);
  EXPECT_EQ(oem["String 1: Boot: UEFI"], "secure");
  EXPECT_EQ(oem["String 2"], "www.example.com");

  const json battery = dmi.get("Portable Battery").at(0);
  EXPECT_EQ(battery["Name"], "5B10W51867");
  EXPECT_EQ(battery["Design Capacity"], "57000 mWh");
  EXPECT_EQ(dmi.get(22), dmi.get("Portable Battery"));

  EXPECT_EQ(dmi.manufacturer(), "Lumen Devices");
  EXPECT_EQ(dmi.model(), "Lumen Book 14 G3");
  EXPECT_EQ(dmi.serial_number(), "PF3XK2Q1");
  EXPECT_EQ(dmi.firmware(), "1.12");
  EXPECT_EQ(dmi.cpu_type(), "12th Gen Intel(R) Core(TM) i7-1260P");
  EXPECT_EQ(dmi.cpu_num(), 1);
  EXPECT_EQ(dmi.total_enabled_cores(), 12);
  EXPECT_DOUBLE_EQ(dmi.total_ram(), 32.0);  // 16 GB + 16384 MB
}

TEST(DmiParse, RepeatedHandleReplacesTheRecordInItsPlace) {
  const DMIParse dmi(
      "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n\tManufacturer: First\n\n"
      "Handle 0x0002, DMI type 0, 26 bytes\nBIOS Information\n\tVendor: V\n\n"
      "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n\tManufacturer: Second\n");
  ASSERT_EQ(dmi.data().size(), 2u);
  EXPECT_EQ(dmi.data().begin().key(), "0x0001");
  EXPECT_EQ(dmi.manufacturer(), "Second");
}

TEST(DmiParse, MissingKeysGiveTheDefaultAndMissingRecordsFail) {
  const DMIParse dmi(
      "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n\tVersion: 1\n\n"
      "Handle 0x0004, DMI type 4, 48 bytes\nProcessor Information\n\tVersion: no cores\n\n"
      "Handle 0x0005, DMI type 4, 48 bytes\nProcessor Information\n\tVersion: A\n\tCore Enabled: 4\n\n"
      "Handle 0x0006, DMI type 4, 48 bytes\nProcessor Information\n\tCore Enabled: 2\n",
      "unknown");
  EXPECT_EQ(dmi.manufacturer(), "unknown");
  EXPECT_EQ(dmi.model(), "unknown");
  EXPECT_THROW(dmi.firmware(), DmiError);  // no BIOS record
  // The last processor with enabled cores has no Version.
  EXPECT_EQ(dmi.cpu_type(), "unknown");
  EXPECT_EQ(dmi.cpu_num(), 2);
  EXPECT_EQ(dmi.total_enabled_cores(), 6);
  EXPECT_DOUBLE_EQ(dmi.total_ram(), 0.0);

  const DMIParse empty("");
  EXPECT_TRUE(empty.data().empty());
  EXPECT_THROW(empty.manufacturer(), DmiError);
  EXPECT_EQ(empty.cpu_type(), "n/a");
  EXPECT_EQ(empty.cpu_num(), 0);
}

TEST(DmiParse, BadValuesFailTheSums) {
  const DMIParse cores("Handle 0x0004, DMI type 4, 48 bytes\nProcessor Information\n\tCore Enabled: many\n");
  EXPECT_THROW(cores.total_enabled_cores(), DmiError);
  const DMIParse memory("Handle 0x0006, DMI type 17, 92 bytes\nMemory Device\n\tLocator: DIMM 0\n");
  EXPECT_THROW(memory.total_ram(), DmiError);
}

TEST(DmiParse, SizeToGb) {
  const std::pair<const char*, double> cases[] = {
      {"16384 MB", 16.0}, {"8 GB", 8.0}, {"512 MB", 0.5}, {"No Module Installed", 0.0}, {"2 TB", 0.0},
      {"", 0.0},          {"Size 4 GB and 8 GB", 4.0},
  };
  for (const auto& [text, gb] : cases) EXPECT_DOUBLE_EQ(DMIParse::size_to_gb(text), gb) << text;
}

TEST(DmiParse, TypeNames) {
  const auto& names = DMIParse::type2str();
  ASSERT_EQ(names.size(), 43u);
  EXPECT_EQ(names[2], "Baseboard");
  EXPECT_EQ(names[17], "Memory Device");
  EXPECT_EQ(names[42], "Management Controller Host Interface");
}

TEST(DmiDecode, ParsesTheOutputOfTheTool) {
  TempDir dir;
  const fs::path tables = dir.write("tables.txt", fixture("dmidecode_laptop.txt"));
  const DMIDecode dmi(fake_tool(dir, "cat '" + tables.string() + "'").string());
  EXPECT_EQ(dmi.model(), "Lumen Book 14 G3");
  EXPECT_EQ(dmi.get("Memory Device").size(), 2u);
}

TEST(DmiDecode, FailuresOfTheToolRaise) {
  TempDir dir;
  try {
    DMIDecode dmi(fake_tool(dir, "echo '/dev/mem: Permission denied' >&2; exit 1").string());
    FAIL() << "no error";
  } catch (const DmiError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("failed with an error:\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("/dev/mem: Permission denied\n")) << text;
  }
  EXPECT_THROW(DMIDecode((dir / "missing").string()), DmiError);
  EXPECT_THROW(DMIDecode(fake_tool(dir, "printf 'Handle \\377\\376\\n'").string()), DmiError);
  try {
    DMIDecode dmi(fake_tool(dir, "exec sleep 30").string(), "n/a", std::chrono::milliseconds(100));
    FAIL() << "no error";
  } catch (const DmiError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
}

TEST(DmiDecode, RealToolWhenItCanRun) {
  if (!fs::exists(DMIDecode::DEFAULT_COMMAND)) GTEST_SKIP() << DMIDecode::DEFAULT_COMMAND << " is not installed";
  try {
    const DMIDecode dmi;
    for (const auto& [handle, record] : dmi.data().items()) {
      EXPECT_TRUE(handle.starts_with("0x")) << handle;
      EXPECT_TRUE(record["DMIType"].is_number_integer());
      EXPECT_TRUE(record["DMIName"].is_string());
    }
  } catch (const DmiError& e) {
    GTEST_SKIP() << "the tool cannot read the tables here: " << e.what();
  }
}

}  // namespace
