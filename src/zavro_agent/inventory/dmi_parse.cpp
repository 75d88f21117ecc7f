#include "zavro_agent/inventory/dmi_parse.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "zavro_agent/utils/process_runner.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::inventory {

namespace process_runner = utils::process_runner;

namespace {

// The lines of the tool's output are read by scanning: a line can be as long
// as the firmware's strings (OEM strings of a virtual machine run to tens of
// kilobytes). The readings are those of these patterns, in which "." is any
// character but a carriage return and "\s" white space:
//   header     ^Handle\s+(.+),\s+DMI\s+type\s+(\d+),\s+(\d+)\s+bytes$
//   block item ^\t\t(.+)$
//   field      \t(.+):\s+(.+)$   (searched; the name takes as much as it can)
//   block head \t(.+):$          (searched)

constexpr auto npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool has_cr(std::string_view text) { return text.find('\r') != npos; }

struct Header {
  std::string_view handle;
  std::string_view type;
  std::string_view size;
};

// Steps back from end over the characters that pass, returning where the run starts.
template <typename Pred>
std::size_t run_start(std::string_view line, std::size_t end, std::size_t floor, Pred pass) {
  while (end > floor && pass(line[end - 1])) --end;
  return end;
}

// The header line of a structure: its handle, type number and size.
std::optional<Header> header_of(std::string_view line) {
  constexpr std::string_view lead = "Handle";
  if (!line.starts_with(lead)) return std::nullopt;
  const std::size_t floor = lead.size();
  // Backwards over ",\s+DMI\s+type\s+(\d+),\s+(\d+)\s+bytes" at the end. Each
  // run is taken whole: what stands before it cannot belong to it.
  std::size_t at = line.size();
  const auto literal = [&](std::string_view word) {
    if (at < floor + word.size() || line.substr(at - word.size(), word.size()) != word) return false;
    at -= word.size();
    return true;
  };
  const auto run = [&](auto pass) {
    const std::size_t start = run_start(line, at, floor, pass);
    if (start == at) return std::string_view();
    const std::string_view found = line.substr(start, at - start);
    at = start;
    return found;
  };
  if (!literal("bytes") || run(is_space).empty()) return std::nullopt;
  const std::string_view size = run(is_digit);
  if (size.empty() || run(is_space).empty() || !literal(",")) return std::nullopt;
  const std::string_view type = run(is_digit);
  if (type.empty() || run(is_space).empty() || !literal("type") || run(is_space).empty() || !literal("DMI") ||
      run(is_space).empty() || !literal(","))
    return std::nullopt;
  // "Handle\s+" and a handle of one character at least; the white space takes
  // all it can but that one character.
  if (at < floor + 2) return std::nullopt;
  std::size_t start = floor;
  while (start < at && is_space(line[start])) ++start;
  if (start == at) --start;
  if (start == floor) return std::nullopt;
  const std::string_view handle = line.substr(start, at - start);
  if (has_cr(handle)) return std::nullopt;
  return Header{handle, type, size};
}

// The text of a block's line.
std::optional<std::string_view> block_item_of(std::string_view line) {
  if (!line.starts_with("\t\t") || line.size() == 2 || has_cr(line.substr(2))) return std::nullopt;
  return line.substr(2);
}

// A field: name, colon, white space, value to the end of the line. The
// leftmost tab that can start one wins, then the last colon that can end its
// name; the white space takes all it can but one character of value.
std::optional<std::pair<std::string_view, std::string_view>> field_of(std::string_view line) {
  const std::size_t n = line.size();
  const std::size_t last_cr = line.rfind('\r');
  // The colons that white space and a value follow, with where the value starts.
  std::vector<std::size_t> colons;
  std::vector<std::size_t> values;
  for (std::size_t c = line.find(':'); c != npos; c = line.find(':', c + 1)) {
    std::size_t v = c + 1;
    while (v < n && is_space(line[v])) ++v;
    if (v == c + 1) continue;
    if (v == n) {
      if (v - c - 1 < 2 || line[n - 1] == '\r') continue;
      v = n - 1;
    } else if (last_cr != npos && last_cr >= v) {
      continue;
    }
    colons.push_back(c);
    values.push_back(v);
  }
  if (colons.empty()) return std::nullopt;
  std::size_t next_cr = 0;
  for (std::size_t t = line.find('\t'); t != npos; t = line.find('\t', t + 1)) {
    // The name runs from t + 1 up to the colon and holds no carriage return.
    if (next_cr != npos && next_cr < t + 1) next_cr = line.find('\r', t + 1);
    const std::size_t bound = next_cr == npos ? n : next_cr;
    auto it = std::lower_bound(colons.begin(), colons.end(), bound);
    if (it == colons.begin()) continue;
    --it;
    if (*it < t + 2) continue;
    const std::size_t v = values[static_cast<std::size_t>(it - colons.begin())];
    return std::pair{line.substr(t + 1, *it - t - 1), line.substr(v)};
  }
  return std::nullopt;
}

// The head of a block whose items follow on the next lines.
std::optional<std::string_view> block_head_of(std::string_view line) {
  if (line.size() < 3 || line.back() != ':') return std::nullopt;
  const std::size_t cr = line.rfind('\r', line.size() - 2);
  const std::size_t t = line.find('\t', cr == npos ? 0 : cr + 1);
  if (t == npos || t + 2 >= line.size()) return std::nullopt;
  return line.substr(t + 1, line.size() - t - 2);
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
    const auto head = header_of(lines[0]);
    if (!head) continue;

    json record = json::object();
    try {
      record["DMIType"] = std::stoi(std::string(head->type));
      record["DMISize"] = std::stoi(std::string(head->size));
    } catch (const std::exception&) {
      continue;  // a number too large for any real table
    }
    record["DMIName"] = lines[1];

    std::string block;  // name of the block being filled
    bool in_block = false;
    bool block_stored = false;  // a block's list is stored with its first item
    for (std::size_t i = 2; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (in_block) {
        if (const auto item = block_item_of(line)) {
          if (!block_stored) record[block] = json::array();
          block_stored = true;
          record[block].push_back(std::string(*item));
          continue;
        }
        in_block = false;
      }
      if (const auto field = field_of(line)) {
        record[std::string(field->first)] = std::string(field->second);
      } else if (const auto head_name = block_head_of(line)) {
        block = std::string(*head_name);
        in_block = true;
        block_stored = false;
      }
    }
    // A handle that occurs again replaces the earlier record in its place.
    data[std::string(head->handle)] = std::move(record);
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
