#include "zavro_agent/inventory/dmi_parse.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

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

// The reading of the format by its patterns, for short texts only: std::regex
// recurses once per character of the subject.
json pattern_reading(const std::string& text) {
  static const std::regex header(R"(^Handle\s+(.+),\s+DMI\s+type\s+(\d+),\s+(\d+)\s+bytes$)");
  static const std::regex block_item("^\t\t(.+)$");
  static const std::regex field("\t(.+):\\s+(.+)$");
  static const std::regex block_head("\t(.+):$");
  json data = json::object();
  std::size_t from = 0;
  for (bool last = false; !last;) {
    auto to = text.find("\n\n", from);
    last = to == std::string::npos;
    if (last) to = text.size();
    std::vector<std::string> lines;
    std::size_t line_from = from;
    for (;;) {
      const auto end = text.find('\n', line_from);
      if (end == std::string::npos || end >= to) {
        lines.push_back(text.substr(line_from, to - line_from));
        break;
      }
      lines.push_back(text.substr(line_from, end - line_from));
      line_from = end + 1;
    }
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    from = to + 2;
    std::smatch head;
    if (lines.size() < 3 || !std::regex_match(lines[0], head, header)) continue;
    json record = json::object();
    try {
      record["DMIType"] = std::stoi(head[2].str());
      record["DMISize"] = std::stoi(head[3].str());
    } catch (const std::exception&) {
      continue;
    }
    record["DMIName"] = lines[1];
    std::string block;
    bool in_block = false;
    bool stored = false;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      std::smatch m;
      if (in_block) {
        if (std::regex_match(lines[i], m, block_item)) {
          if (!stored) record[block] = json::array();
          stored = true;
          record[block].push_back(m[1].str());
          continue;
        }
        in_block = false;
      }
      if (std::regex_search(lines[i], m, field)) {
        record[m[1].str()] = m[2].str();
      } else if (std::regex_search(lines[i], m, block_head)) {
        block = m[1].str();
        in_block = true;
        stored = false;
      }
    }
    data[head[1].str()] = std::move(record);
  }
  return data;
}

// The scanning parser reads every line as the patterns do: the fixtures, odd
// lines written out, and many short lines made of the characters that the
// patterns care about (tabs, blanks, colons, carriage returns, commas, digits).
TEST(DmiParse, ScanningReadsLinesAsThePatternsDo) {
  for (const char* name : {"dmidecode_laptop.txt", "dmidecode_server.txt"}) {
    const std::string text = fixture(name);
    EXPECT_EQ(DMIParse(text).data(), pattern_reading(text)) << name;
  }

  const std::string head = "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n";
  const std::pair<std::string, json> lines[] = {
      {"\tA: b: c", {{"A: b", "c"}}},
      {"x\tA:\tb", {{"A", "b"}}},
      {"\tName:   ", {{"Name", " "}}},  // the value is the last blank
      {"\tName: ", json::object()},
      {"\tKey: value\r", json::object()},
      {"\tKey:\r\tvalue", {{"Key", "value"}}},  // the carriage return is white space after the colon
      {"\ta\r\tb: c", {{"b", "c"}}},  // no name holds a carriage return
      {"\tHead:", json::object()},
      {"\t:", json::object()},
      {"no tab: value", json::object()},
  };
  for (const auto& [line, fields] : lines) {
    const std::string text = head + line + "\n";
    json expected = {{"DMIType", 1}, {"DMISize", 27}, {"DMIName", "System Information"}};
    for (const auto& [key, value] : fields.items()) expected[key] = value;
    const DMIParse dmi(text);
    EXPECT_EQ(dmi.data().value("0x0001", json()), expected) << testing::PrintToString(line);
    EXPECT_EQ(dmi.data(), pattern_reading(text)) << testing::PrintToString(line);
  }

  std::mt19937 random(20240305);
  const std::vector<std::string> header_parts = {"Handle", " ", "\t", "  ", "0x1", ",", ", ", "DMI", " DMI ", "type",
                                                 " type ", "1", "27", " bytes", "bytes", "\r", "x", "\v"};
  const std::vector<std::string> line_parts = {"\t", "\t\t", " ", ":", ": ", "a", "b c", "\r", "  ", "x:", "\f"};
  const auto pick = [&](const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += parts[random() % parts.size()];
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = round % 2 ? "Handle 0x1, DMI type 1, 27 bytes" : pick(header_parts, 1 + random() % 12);
    if (round % 3 == 0) text = "Handle" + pick(header_parts, random() % 6) + ", DMI type 1, 27 bytes";
    text += "\nName\n";
    for (std::size_t i = random() % 6; i > 0; --i) text += pick(line_parts, 1 + random() % 8) + "\n";
    ASSERT_EQ(DMIParse(text).data(), pattern_reading(text)) << testing::PrintToString(text);
  }
}

// Lines far longer than any real table's are read in one pass, without a
// crash: a 30,000-character OEM string and lines of one megabyte in every
// position of a record.
TEST(DmiParse, VeryLongLinesAreRead) {
  const std::string oem(30000, 'o');
  const DMIParse strings("Handle 0x000B, DMI type 11, 5 bytes\nOEM Strings\n\tString 1: " + oem +
                         "\n\tString 2: short\n");
  const json record = strings.get("OEM Strings").at(0);
  EXPECT_EQ(record["String 1"], oem);
  EXPECT_EQ(record["String 2"], "short");

  const std::string mega(1 << 20, 'm');
  std::string colons;  // many tabs and colons: no line is read twice per character
  while (colons.size() < (1u << 20)) colons += "\t: ";
  const DMIParse big("Handle " + mega + ", DMI type 11, 5 bytes\nOEM Strings\n\tString 1: " + mega +
                     "\n\tList:\n\t\t" + mega + "\n\t" + mega + ":\n" + colons + "\n\tLast" + colons + "x\n");
  ASSERT_EQ(big.data().size(), 1u);
  const json& oem_big = big.data()[mega];
  EXPECT_EQ(oem_big["String 1"], mega);
  EXPECT_EQ(oem_big["List"], json::array({mega}));
  EXPECT_FALSE(oem_big.contains(mega));  // a block head with no items stores nothing
  EXPECT_EQ(oem_big["Last" + colons.substr(0, colons.size() - 2)], "x");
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
