#include "zavro_agent/inventory/windows_registry_inventory.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>

namespace zavro_agent::inventory::windows_registry {

namespace {

using platform::RegistryKey;
using platform::RegistryValue;
using platform::RegistryView;

bool accepts(Accept accepted, RegistryValue::Kind kind) {
  switch (accepted) {
    case Accept::kText:
      return kind == RegistryValue::Kind::kText;
    case Accept::kNumber:
      return kind == RegistryValue::Kind::kNumber;
    case Accept::kNumberOrText:
      return kind != RegistryValue::Kind::kOther;
  }
  return false;
}

struct Field {
  const char* key;
  const char* value_name;
  Accept accepted;
};

constexpr Field SOFTWARE_FIELDS[] = {
    {"softwareName", "DisplayName", Accept::kText},
    {"softwareManufacturer", "Publisher", Accept::kText},
    {"softwareVersion", "DisplayVersion", Accept::kText},
    {"installDate", "InstallDate", Accept::kText},
    {"systemComponent", "SystemComponent", Accept::kNumber},
    {"isMinorUpgrade", "IsMinorUpgrade", Accept::kNumber},
    {"parent", "ParentKeyName", Accept::kText},
    {"parentDisplayName", "ParentDisplayName", Accept::kText},
    {"uninstallString", "UninstallString", Accept::kText},
    {"version", "Version", Accept::kNumberOrText},
    {"versionMajor", "VersionMajor", Accept::kNumberOrText},
    {"versionMinor", "VersionMinor", Accept::kNumberOrText},
    {"windowsInstaller", "WindowsInstaller", Accept::kNumber},
};

constexpr Field HYPER_V_FIELDS[] = {
    {"HostName", "HostName", Accept::kText},
    {"PhysicalHostName", "PhysicalHostName", Accept::kText},
    {"PhysicalHostNameFullyQualified", "PhysicalHostNameFullyQualified", Accept::kText},
    {"VirtualMachineId", "VirtualMachineId", Accept::kText},
    {"VirtualMachineName", "VirtualMachineName", Accept::kText},
    {"HostingSystemProcessorArchitecture", "HostingSystemProcessorArchitecture", Accept::kNumber},
    {"HostingSystemEditionId", "HostingSystemEditionId", Accept::kNumber},
};

constexpr Field UPDATE_POLICY_FIELDS[] = {
    {"TargetGroup", "TargetGroup", Accept::kText},
    {"TargetGroupEnabled", "TargetGroupEnabled", Accept::kNumber},
    {"WUServer", "WUServer", Accept::kText},
    {"WUStatusServer", "WUStatusServer", Accept::kText},
};

constexpr Field AUTO_UPDATE_FIELDS[] = {
    {"AUOptions", "AUOptions", Accept::kNumber},
    {"AutoInstallMinorUpdates", "AutoInstallMinorUpdates", Accept::kNumber},
    {"NoAutoRebootWithLoggedOnUsers", "NoAutoRebootWithLoggedOnUsers", Accept::kNumber},
    {"NoAutoUpdate", "NoAutoUpdate", Accept::kNumber},
    {"UseWUServer", "UseWUServer", Accept::kNumber},
    {"ScheduledInstallDay", "ScheduledInstallDay", Accept::kNumber},
};

// One software entry of a subkey of the Uninstall key.
json software_entry(RegistryKey& uninstall, const std::string& name, RegistryView view) {
  json entry = json::object();
  entry["key"] = name;
  const std::unique_ptr<RegistryKey> subkey = uninstall.open_subkey(name);
  for (const Field& field : SOFTWARE_FIELDS)
    entry[field.key] = subkey ? read_key(*subkey, field.value_name, field.accepted) : json(nullptr);
  if (name.starts_with("{")) entry["guid"] = name;
  entry["arch"] = view == RegistryView::kWow64_64 ? "AMD64" : "x86";
  entry["swClass"] = "Unknown";
  return entry;
}

// Reads the fields of an open key into the record; the first failure of
// the registry ends the reading (the values read so far stay).
void read_fields(RegistryKey& key, const Field* begin, const Field* end, json& into) {
  for (const Field* f = begin; f != end; ++f) into[f->key] = read_key(key, f->value_name, f->accepted);
}

}  // namespace

json read_key(RegistryKey& key, const std::string& value_name, Accept accepted) {
  std::optional<RegistryValue> value;
  try {
    value = key.value(value_name);
  } catch (const std::exception& ex) {
    spdlog::debug("unable to read value {}: {}", value_name, ex.what());
    return nullptr;
  }
  if (!value) return nullptr;
  if (!accepts(accepted, value->kind)) {
    spdlog::info("registry value {} of type {} not accepted", value_name, value->type_name);
    return nullptr;
  }
  if (value->kind == RegistryValue::Kind::kNumber) return value->number == 0 ? json(nullptr) : json(value->number);
  return value->text.empty() ? json(nullptr) : json(value->text);
}

json read_sub_key(RegistryKey& key, const std::string& subkey_name, const std::string& value_name,
                  Accept accepted) {
  try {
    const std::unique_ptr<RegistryKey> subkey = key.open_subkey(subkey_name);
    return subkey ? read_key(*subkey, value_name, accepted) : json(nullptr);
  } catch (const std::exception& ex) {
    spdlog::debug("unable to open subkey {}: {}", subkey_name, ex.what());
    return nullptr;
  }
}

json read_registry(RegistryView view) {
  const std::string view_name = platform::registry_view_name(view);
  if (view != RegistryView::kDefault) spdlog::info("{} added", view_name);
  const std::unique_ptr<RegistryKey> uninstall =
      platform::registry().require()->open_local_machine(UNINSTALL_KEY, view);
  if (!uninstall) throw platform::RegistryError(std::string("Key ") + UNINSTALL_KEY + " not found in " + view_name);
  json entries = json::array();
  for (std::size_t index = 0; index < MAX_SUBKEYS; ++index) {
    std::optional<std::string> name;
    try {
      name = uninstall->subkey_name(index);
      if (!name) {
        spdlog::info("no more subkeys after {} in {}", index, view_name);
        break;
      }
      spdlog::debug("reading subkey {}", *name);
      json entry = software_entry(*uninstall, *name, view);
      spdlog::debug("{}", entry.dump());
      if (!entry["softwareName"].is_null()) entries.push_back(std::move(entry));
    } catch (const std::exception& ex) {
      spdlog::error("Unable to read {}", index);
      spdlog::error("{}", ex.what());
    }
  }
  spdlog::info("Software Inventory in Registry found {} entries for {}", entries.size(), view_name);
  return entries;
}

json get_software_inventory() {
  const std::string machine = platform::registry().require()->machine_type();
  if (!machine.ends_with("64")) {
    spdlog::info("32 Bit Windows");
    return read_registry(RegistryView::kDefault);
  }
  spdlog::info("64 Bit detected, read WOW32 and 64 ");
  json entries = read_registry(RegistryView::kWow64_32);
  for (json& entry : read_registry(RegistryView::kWow64_64)) entries.push_back(std::move(entry));
  return entries;
}

json hyper_v_guest_parameters() {
  json values = json::object();
  try {
    const auto key = platform::registry().require()->open_local_machine(HYPER_V_GUEST_KEY, RegistryView::kDefault);
    if (!key) {
      spdlog::info("Key {} not found", HYPER_V_GUEST_KEY);
      return values;
    }
    read_fields(*key, std::begin(HYPER_V_FIELDS), std::end(HYPER_V_FIELDS), values);
    spdlog::info("{}", values.dump());
  } catch (const std::exception& ex) {
    spdlog::error("Unable to query registry. got {}", ex.what());
  }
  return values;
}

json wsus_parameters() {
  json values = json::object();
  try {
    const auto key =
        platform::registry().require()->open_local_machine(WINDOWS_UPDATE_POLICY_KEY, RegistryView::kDefault);
    if (!key) {
      spdlog::info("Key {} not found", WINDOWS_UPDATE_POLICY_KEY);
      return values;
    }
    read_fields(*key, std::begin(UPDATE_POLICY_FIELDS), std::end(UPDATE_POLICY_FIELDS), values);
    const auto au = key->open_subkey("AU");
    if (!au) {
      spdlog::info("Key {}\\AU not found", WINDOWS_UPDATE_POLICY_KEY);
      return values;
    }
    read_fields(*au, std::begin(AUTO_UPDATE_FIELDS), std::end(AUTO_UPDATE_FIELDS), values);
    spdlog::info("{}", values.dump());
  } catch (const std::exception& ex) {
    spdlog::error("Unable to query registry. got {}", ex.what());
  }
  return values;
}

}  // namespace zavro_agent::inventory::windows_registry
