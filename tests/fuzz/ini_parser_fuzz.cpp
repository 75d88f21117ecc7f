// The INI dialect: any text parses or is refused with IniError; what parses
// gives the same data back after it is written and read again (the settings
// store rewrites its file this way), and a key accepted by check_writable
// reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "zavro_agent/utils/ini_parser.h"

using zavro_agent::utils::IniData;
using zavro_agent::utils::IniError;

namespace {

// Every section's raw values, and the substituted ones where they resolve.
std::string describe(const IniData& ini) {
  std::string out;
  std::vector<std::string> names = ini.sections();
  names.insert(names.begin(), "DEFAULT");
  for (const std::string& section : names) {
    out += "[" + section + "]\n";
    for (const std::string& key : ini.keys(section)) {
      out += key + "=" + ini.raw(section, key).value_or("<none>") + "\n";
      try {
        out += "  ->" + ini.get(section, key).value_or("<none>") + "\n";
      } catch (const IniError&) {
        out += "  -> refused\n";
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fold_keys = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  IniData ini;
  try {
    ini = IniData::parse(text, fold_keys);
  } catch (const IniError&) {
    return 0;
  }
  const std::string before = describe(ini);
  const std::string written = ini.serialize();
  IniData again;
  try {
    again = IniData::parse(written, fold_keys);
  } catch (const IniError& e) {
    zavro_fuzz::fail(std::string("written text does not parse: ") + e.what() + "\n" + written);
  }
  if (describe(again) != before) zavro_fuzz::fail("written text reads back different:\n" + written);

  // The last line of the input as a new value of the first section's first key.
  const std::vector<std::string> sections = ini.sections();
  const std::string section = sections.empty() ? "added" : sections.front();
  const std::string key = ini.keys(section).empty() ? "key" : ini.keys(section).front();
  const std::string value = text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
  try {
    ini.check_writable(section, key, value);
  } catch (const IniError&) {
    return 0;
  }
  ini.set_raw(section, key, value);
  try {
    again = IniData::parse(ini.serialize(), fold_keys);
  } catch (const IniError& e) {
    zavro_fuzz::fail(std::string("text after a checked set does not parse: ") + e.what());
  }
  if (again.raw(section, key) != value) zavro_fuzz::fail("checked value reads back different: " + value);
  return 0;
}
