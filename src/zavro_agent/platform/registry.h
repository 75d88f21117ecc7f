// Read access to the local machine's registry hive (HKEY_LOCAL_MACHINE),
// as far as the Windows inventory reads it: open a key in one of the
// registry views, enumerate its subkeys by index, read single values.
// The binding lives with the Windows program (_WIN32); this build has none.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "zavro_agent/platform/facility.h"

namespace zavro_agent::platform {

// Which view of the hive a key is opened in (KEY_WOW64_32KEY,
// KEY_WOW64_64KEY, or the process's own view).
enum class RegistryView { kDefault, kWow64_32, kWow64_64 };

// The view's name in the log lines: "KEY_WOW64_32KEY", "KEY_WOW64_64KEY", or "default".
const char* registry_view_name(RegistryView view);

// One stored value.
struct RegistryValue {
  enum class Kind { kText, kNumber, kOther };
  Kind kind = Kind::kOther;
  std::string text;       // kText: REG_SZ, REG_EXPAND_SZ
  long long number = 0;   // kNumber: REG_DWORD, REG_QWORD
  std::string type_name;  // the registry type, for example "REG_SZ", "REG_BINARY"

  static RegistryValue of_text(std::string t) { return {Kind::kText, std::move(t), 0, "REG_SZ"}; }
  static RegistryValue of_number(long long n) { return {Kind::kNumber, {}, n, "REG_DWORD"}; }
  static RegistryValue of_other(std::string type) { return {Kind::kOther, {}, 0, std::move(type)}; }
};

// A failure of the registry other than a missing key or value.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // Name of the subkey at this index; nothing past the last one.
  virtual std::optional<std::string> subkey_name(std::size_t index) = 0;
  // Opens a subkey for reading; nothing when it does not exist.
  virtual std::unique_ptr<RegistryKey> open_subkey(const std::string& name) = 0;
  // A value; nothing when it does not exist. Throws RegistryError when it cannot be read.
  virtual std::optional<RegistryValue> value(const std::string& name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens a key of HKEY_LOCAL_MACHINE for reading; nothing when it does not
  // exist; throws RegistryError for any other failure.
  virtual std::unique_ptr<RegistryKey> open_local_machine(const std::string& path, RegistryView view) = 0;
  // The machine type as the system names it ("AMD64", "ARM64", "x86").
  virtual std::string machine_type() = 0;
};

Facility<Registry>& registry();

}  // namespace zavro_agent::platform
