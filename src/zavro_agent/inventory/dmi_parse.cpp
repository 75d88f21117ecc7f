#include "zavro_agent/inventory/dmi_parse.h"

#include <cctype>
#include <regex>

#include "zavro_agent/utils/process_runner.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::inventory {

namespace process_runner = utils::process_runner;

namespace {

// The header line of a structure: its handle, type number and size.
const std::regex& handle_line() {
  static const std::regex re(R"(^Handle\s+(.+),\s+DMI\s+type\s+(\d+),\s+(\d+)\s+bytes$)");
  return re;
}
// One line of a block: two tabs, then the text.
const std::regex& block_item_line() {
  static const std::regex re("^\t\t(.+)$");
  return re;
}
// A field: name, colon, white space, value. The name is greedy, so a value
// holding ": " is cut at its last one.
const std::regex& field_line() {
  static const std::regex re("\t(.+):\\s+(.+)$");
  return re;
}
// The head of a block whose items follow on the next lines.
const std::regex& block_head_line() {
  static const std::regex re("\t(.+):$");
  return re;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// Lines of a chunk; a final line break ends the last line and opens no new one.
std::vector<std::string> lines_of(std::string_view chunk) {
  auto lines = split(chunk, "\n");
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

int type_number(const std::string& name) {
  const auto& names = DMIParse::type2str();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// A non-empty text under key, as the processor accessors look for Core Enabled.
bool has_text(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

const std::vector<std::string>& DMIParse::type2str() {
  static const std::vector<std::string> names = {
      "BIOS",
      "System",
      "Baseboard",
      "Chassis",
      "Processor",
      "Memory Controller",
      "Memory Module",
      "Cache",
      "Port Connector",
      "System Slots",
      "On Board Devices",
      "OEM Strings",
      "System Configuration Options",
      "BIOS Language",
      "Group Associations",
      "System Event Log",
      "Physical Memory Array",
      "Memory Device",
      "32-bit Memory Error",
      "Memory Array Mapped Address",
      "Memory Device Mapped Address",
      "Built-in Pointing Device",
      "Portable Battery",
      "System Reset",
      "Hardware Security",
      "System Power Controls",
      "Voltage Probe",
      "Cooling Device",
      "Temperature Probe",
      "Electrical Current Probe",
      "Out-of-band Remote Access",
      "Boot Integrity Services",
      "System Boot",
      "64-bit Memory Error",
      "Management Device",
      "Management Device Component",
      "Management Device Threshold Data",
      "Memory Channel",
      "IPMI Device",
      "Power Supply",
      "Additional Information",
      "Onboard Devices Extended Information",
      "Management Controller Host Interface",
  };
  return names;
}

DMIParse::DMIParse(std::string_view dmidecode_output, std::string default_value) : default_(std::move(default_value)) {
  parse(dmidecode_output);
}

void DMIParse::parse(std::string_view dmidecode_output) { data_ = parse_text(dmidecode_output); }

json DMIParse::parse_text(std::string_view text) {
  json data = json::object();
  for (const std::string& chunk : split(text, "\n\n")) {
    const auto lines = lines_of(chunk);
    // End Of Table, inactive entries and the tool's own header lines.
    if (lines.size() < 3) continue;
    std::smatch head;
    if (!std::regex_match(lines[0], head, handle_line())) continue;

    json record = json::object();
    try {
      record["DMIType"] = std::stoi(head[2].str());
      record["DMISize"] = std::stoi(head[3].str());
    } catch (const std::exception&) {
      continue;  // a number too large for any real table
    }
    record["DMIName"] = lines[1];

    std::string block;  // name of the block being filled
    bool in_block = false;
    bool block_stored = false;  // a block's list is stored with its first item
    for (std::size_t i = 2; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      std::smatch m;
      if (in_block) {
        if (std::regex_match(line, m, block_item_line())) {
          if (!block_stored) record[block] = json::array();
          block_stored = true;
          record[block].push_back(m[1].str());
          continue;
        }
        in_block = false;
      }
      if (std::regex_search(line, m, field_line())) {
        record[m[1].str()] = m[2].str();
      } else if (std::regex_search(line, m, block_head_line())) {
        block = m[1].str();
        in_block = true;
        block_stored = false;
      }
    }
    // A handle that occurs again replaces the earlier record in its place.
    data[head[1].str()] = std::move(record);
  }
  return data;
}

std::vector<json> DMIParse::get(int type_id) const {
  std::vector<json> found;
  for (const auto& [handle, record] : data_.items())
    if (record.value("DMIType", -1) == type_id) found.push_back(record);
  return found;
}

std::vector<json> DMIParse::get(const std::string& type_name) const {
  const int number = type_number(type_name);
  if (number < 0) return {};
  return get(number);
}

std::string DMIParse::first_field(const std::string& type_name, const char* key) const {
  const auto records = get(type_name);
  if (records.empty()) throw DmiError("no " + type_name + " record in the DMI data");
  const auto it = records.front().find(key);
  return it != records.front().end() && it->is_string() ? it->get<std::string>() : default_;
}

std::string DMIParse::manufacturer() const { return first_field("System", "Manufacturer"); }
std::string DMIParse::model() const { return first_field("System", "Product Name"); }
std::string DMIParse::serial_number() const { return first_field("System", "Serial Number"); }
std::string DMIParse::firmware() const { return first_field("BIOS", "Firmware Revision"); }

std::string DMIParse::cpu_type() const {
  std::string type = default_;
  for (const json& record : get("Processor")) {
    if (!has_text(record, "Core Enabled")) continue;
    const auto it = record.find("Version");
    type = it != record.end() && it->is_string() ? it->get<std::string>() : default_;
  }
  return type;
}

int DMIParse::cpu_num() const {
  int count = 0;
  for (const json& record : get("Processor"))
    if (has_text(record, "Core Enabled")) ++count;
  return count;
}

long long DMIParse::total_enabled_cores() const {
  long long total = 0;
  for (const json& record : get("Processor")) {
    const auto it = record.find("Core Enabled");
    if (it == record.end()) continue;
    const std::string text = it->is_string() ? it->get<std::string>() : std::string();
    std::size_t used = 0;
    long long cores = 0;
    try {
      cores = std::stoll(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
    if (text.empty() || used != text.size())
      throw DmiError("Core Enabled is not a whole number: '" + text + "'");
    total += cores;
  }
  return total;
}

double DMIParse::total_ram() const {
  double total = 0;
  for (const json& record : get("Memory Device")) {
    const auto it = record.find("Size");
    if (it == record.end() || !it->is_string()) throw DmiError("Memory Device record without Size");
    total += size_to_gb(it->get_ref<const std::string&>());
  }
  return total;
}

double DMIParse::size_to_gb(std::string_view value) {
  const auto first = value.find_first_of("0123456789");
  if (first == std::string_view::npos) return 0;
  double n = 0;
  for (std::size_t i = first; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i)
    n = n * 10 + (value[i] - '0');
  if (value.find("MB") != std::string_view::npos) return n / 1024;
  if (value.find("GB") != std::string_view::npos) return n;
  return 0;
}

DMIDecode::DMIDecode(std::string command, std::string default_value, std::chrono::milliseconds timeout)
    : DMIParse(Unparsed{}, std::move(default_value)), command_(std::move(command)) {
  const auto run = process_runner::run_captured({command_}, timeout);
  if (!run.started) throw DmiError(command_ + " could not be run: " + run.err);
  // The tool's error output follows its standard output, as a terminal shows them.
  const std::string output = run.out + run.err;
  if (run.timed_out)
    throw DmiError(command_ + " timed out after " + std::to_string(timeout.count() / 1000) + " s:\n" + output);
  // A tool ended by a signal has failed too.
  if (run.exit_status != 0) throw DmiError(command_ + " failed with an error:\n" + output);
  if (!utils::utf8::is_valid_utf8(run.out)) throw DmiError(command_ + " printed text that is not UTF-8");
  parse(run.out);
}

}  // namespace zavro_agent::inventory
