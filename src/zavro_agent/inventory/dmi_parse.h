// Records of the firmware's DMI (SMBIOS) tables, read from the text that the
// dmidecode tool prints: DMIParse turns the text into records keyed by handle,
// DMIDecode runs the tool and parses its output.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavro_agent::inventory {

using json = nlohmann::ordered_json;

// The tool cannot be run, fails or prints something unreadable; a record that
// an accessor needs is missing or holds a value of the wrong form.
class DmiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DMIParse {
 public:
  // The names of the DMI types, by type number (0 "BIOS" ... 42).
  static const std::vector<std::string>& type2str();

  // Parses dmidecode_output at once. default_value is what the accessors give
  // for a key that a record lacks.
  explicit DMIParse(std::string_view dmidecode_output, std::string default_value = "n/a");
  virtual ~DMIParse() = default;

  // Handle text -> record, in output order. A record holds DMIType, DMISize
  // (numbers), DMIName (its title line), then one text per field and one list
  // of texts per block field.
  const json& data() const { return data_; }
  const std::string& default_value() const { return default_; }

  // Every record of one type, in output order. A name that is not in
  // type2str matches nothing.
  std::vector<json> get(int type_id) const;
  std::vector<json> get(const std::string& type_name) const;

  // Manufacturer, Product Name and Serial Number of the first System record,
  // Firmware Revision of the first BIOS record; default_value for a missing
  // key. Throw DmiError when there is no such record.
  std::string manufacturer() const;
  std::string model() const;
  std::string serial_number() const;
  std::string firmware() const;

  // Version of the last Processor record with a non-empty Core Enabled;
  // default_value when there is none.
  std::string cpu_type() const;
  // Processor records with a non-empty Core Enabled.
  int cpu_num() const;
  // Sum of Core Enabled over all Processor records (a missing one counts 0).
  // Throws DmiError for a value that is not a whole number.
  long long total_enabled_cores() const;
  // Sum of size_to_gb of Size over all Memory Device records. Throws
  // DmiError for a record without Size.
  double total_ram() const;

  // The first run of digits n: n / 1024 when the text holds "MB", n when it
  // holds "GB", 0 otherwise (also without digits, and for "TB").
  static double size_to_gb(std::string_view value);

 protected:
  struct Unparsed {};
  DMIParse(Unparsed, std::string default_value) : default_(std::move(default_value)) {}
  void parse(std::string_view dmidecode_output);

 private:
  std::string first_field(const std::string& type_name, const char* key) const;
  static json parse_text(std::string_view text);

  std::string default_ = "n/a";
  json data_ = json::object();
};

// Runs the DMI tool and parses what it prints.
class DMIDecode : public DMIParse {
 public:
  static constexpr const char* DEFAULT_COMMAND = "/usr/sbin/dmidecode";
  static constexpr std::chrono::seconds TIMEOUT{60};

  // Runs command (a program path, no arguments). Throws DmiError when it
  // cannot be started, times out, does not exit with status 0 or prints
  // text that is not UTF-8; the text of a failure ends with the tool's output.
  explicit DMIDecode(std::string command = DEFAULT_COMMAND, std::string default_value = "n/a",
                     std::chrono::milliseconds timeout = TIMEOUT);

  const std::string& command() const { return command_; }

 private:
  std::string command_;
};

}  // namespace zavro_agent::inventory
