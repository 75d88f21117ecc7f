#include "zavro_agent/inventory/linux_disks.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <spdlog/spdlog.h>

#include "zavro_agent/utils/process_runner.h"
#include "zavro_agent/utils/string_utils.h"

namespace zavro_agent::inventory {

namespace fs = std::filesystem;
namespace process_runner = utils::process_runner;

namespace {

// The sample disk of every drive-to-partition association; only the disk and
// partition numbers change from one to the next.
constexpr const char* SAMPLE_DISK_MODEL = "VMware Virtual disk SCSI Disk Device";
constexpr const char* SAMPLE_DISK_PNP_ID = R"(SCSI\DISK&VEN_VMWARE&PROD_VIRTUAL_DISK\4&1656F219&0&000000)";
constexpr const char* SAMPLE_DISK_SERIAL = "6000c2953f1e8a4b7d2c90e1f5a3b6c8";
constexpr const char* SAMPLE_SYSTEM_NAME = "SAMPLE-HOST";

std::string drive_id(std::size_t d) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(d); }

std::string partition_id(std::size_t d, std::size_t p) {
  return "Disk #" + std::to_string(d) + ", Partition #" + std::to_string(p);
}

// A text value of a device, null when absent or not a text.
json text_or_null(const json& device, const char* key) {
  const auto it = device.find(key);
  return it != device.end() && it->is_string() ? *it : json(nullptr);
}

std::string text_of(const json& device, const char* key) {
  const auto it = device.find(key);
  return it != device.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A size as a text of digits; lsblk prints it as a number with --bytes and as
// a text in some versions. Null when absent.
json digits_or_null(const json& device, const char* key) {
  const auto it = device.find(key);
  if (it == device.end()) return nullptr;
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_string()) return *it;
  return nullptr;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", '" : "'") + items[i] + "'";
  return text + "]";
}

std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> lines_of(std::string_view text) { return utils::string_utils::split_lines(text); }

// The name that the mount table gives some root file systems instead of their device.
constexpr const char* ROOT_DEVICE_ALIAS = "/dev/root";

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

json drive_to_partition_association(std::size_t d, std::size_t p) {
  json disk = json::object();
  disk["BytesPerSector"] = 512;
  disk["Capabilities"] = json::array({3, 4});
  disk["CapabilityDescriptions"] = json::array({"Random Access", "Supports Writing"});
  disk["Caption"] = SAMPLE_DISK_MODEL;
  disk["CreationClassName"] = "Win32_DiskDrive";
  disk["Description"] = "Disk drive";
  disk["DeviceID"] = drive_id(d);
  disk["FirmwareRevision"] = "2.0 ";
  disk["InterfaceType"] = "SCSI";
  disk["Manufacturer"] = "(Standard disk drives)";
  disk["MediaLoaded"] = true;
  disk["MediaType"] = "Fixed hard disk media";
  disk["Model"] = SAMPLE_DISK_MODEL;
  disk["Name"] = drive_id(d);
  disk["PNPDeviceID"] = SAMPLE_DISK_PNP_ID;
  disk["Partitions"] = 3;
  disk["SCSIBus"] = 0;
  disk["SCSILogicalUnit"] = 0;
  disk["SCSIPort"] = 0;
  disk["SCSITargetId"] = 0;
  disk["SectorsPerTrack"] = 63;
  disk["SerialNumber"] = SAMPLE_DISK_SERIAL;
  disk["Size"] = "51539604480";
  disk["Status"] = "OK";
  disk["SystemCreationClassName"] = "Win32_ComputerSystem";
  disk["SystemName"] = SAMPLE_SYSTEM_NAME;
  disk["TotalCylinders"] = "6266";
  disk["TotalHeads"] = 255;
  disk["TotalSectors"] = "100663290";
  disk["TotalTracks"] = "1597830";
  disk["TracksPerCylinder"] = 255;

  const std::string id = partition_id(d, p);
  json partition = json::object();
  partition["BlockSize"] = "512";
  partition["BootPartition"] = false;
  partition["Bootable"] = false;
  partition["Caption"] = id;
  partition["CreationClassName"] = "Win32_DiskPartition";
  partition["Description"] = "GPT: Unknown";
  partition["DeviceID"] = id;
  partition["DiskIndex"] = 0;
  partition["Index"] = 0;
  partition["Name"] = id;
  partition["NumberOfBlocks"] = "1021952";
  partition["PNPDeviceID"] = nullptr;
  partition["PrimaryPartition"] = false;
  partition["Size"] = "523239424";
  partition["StartingOffset"] = "1048576";
  partition["SystemCreationClassName"] = "Win32_ComputerSystem";
  partition["SystemName"] = SAMPLE_SYSTEM_NAME;
  partition["Type"] = "GPT: Unknown";

  json association = json::object();
  association["Antecedent"] = std::move(disk);
  association["Dependent"] = std::move(partition);
  return association;
}

json partition_entry(std::size_t d, std::size_t p, json size) {
  json entry = json::object();
  entry["BootPartition"] = false;
  entry["DeviceId"] = partition_id(d, p);
  entry["DiskIndex"] = d;
  entry["Size"] = std::move(size);
  return entry;
}

json logical_disk_to_partition(std::size_t d, std::size_t p, const std::string& mount_point) {
  const std::string id = partition_id(d, p);
  json antecedent = json::object();
  antecedent["Caption"] = id;
  antecedent["CreationClassName"] = "Win32_DiskPartition";
  antecedent["Description"] = "GPT: Basic Data";
  antecedent["DeviceID"] = id;
  antecedent["Name"] = id;
  json dependent = json::object();
  dependent["Caption"] = mount_point;
  dependent["DeviceID"] = mount_point;
  json entry = json::object();
  entry["Antecedent"] = std::move(antecedent);
  entry["Dependent"] = std::move(dependent);
  return entry;
}

json drive_entry(std::size_t d, const json& device) {
  json entry = json::object();
  entry["DeviceID"] = drive_id(d);
  entry["InterfaceType"] = text_or_null(device, "tran");
  entry["Manufacturer"] = text_or_null(device, "vendor");
  entry["MediaType"] = "Fixed hard disk media";
  entry["Model"] = text_or_null(device, "model");
  entry["PNPDeviceID"] = text_or_null(device, "path");
  entry["SerialNumber"] = text_or_null(device, "serial");
  entry["Size"] = digits_or_null(device, "size");
  entry["Status"] = text_or_null(device, "state");
  return entry;
}

bool is_loop_device(const std::string& path) { return path.find("/dev/loop") != std::string::npos; }

}  // namespace

std::set<std::string> parse_block_fs_types(std::string_view proc_filesystems) {
  std::set<std::string> types = {"zfs"};
  for (std::string_view line : lines_of(proc_filesystems)) {
    if (line.starts_with("nodev")) continue;
    const auto fields = fields_of(line);
    if (fields.size() == 1) types.emplace(fields[0]);
  }
  return types;
}

std::vector<MountedFileSystem> parse_mount_table(std::string_view mounts, const std::set<std::string>& block_fs_types) {
  std::vector<MountedFileSystem> found;
  for (std::string_view line : lines_of(mounts)) {
    const auto fields = fields_of(line);
    if (fields.size() < 3) continue;
    MountedFileSystem entry{unescape_octal(fields[0]), unescape_octal(fields[1]), unescape_octal(fields[2])};
    if (!block_fs_types.contains(entry.fs_type)) continue;
    found.push_back(std::move(entry));
  }
  return found;
}

std::optional<dev_t> mount_point_device(const std::string& mount_point) {
  struct stat st{};
  if (::stat(mount_point.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

std::optional<std::string> block_device_path(const fs::path& sys_root, dev_t device) {
  const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  const auto uevent = read_file(sys_root / "dev" / "block" / number / "uevent");
  if (!uevent) return std::nullopt;
  for (std::string_view line : lines_of(*uevent)) {
    if (!line.starts_with("DEVNAME=")) continue;
    line.remove_prefix(8);
    if (line.empty()) return std::nullopt;
    return "/dev/" + std::string(line);
  }
  return std::nullopt;
}

void resolve_root_devices(std::vector<MountedFileSystem>& mounts, const fs::path& sys_root,
                          const DeviceNumberProbe& device_of) {
  for (MountedFileSystem& mount : mounts) {
    if (mount.device != ROOT_DEVICE_ALIAS) continue;
    const auto device = device_of(mount.mount_point);
    if (!device) {
      spdlog::warn("the device of {} ({}) is unknown: its mount point cannot be read", mount.mount_point,
                   ROOT_DEVICE_ALIAS);
      continue;
    }
    const auto path = block_device_path(sys_root, *device);
    if (!path) {
      spdlog::warn("the device of {} ({}) is {}:{}, which {} does not list as a block device", mount.mount_point,
                   ROOT_DEVICE_ALIAS, major(*device), minor(*device), (sys_root / "dev" / "block").string());
      continue;
    }
    spdlog::debug("{} mounted at {} is {}", ROOT_DEVICE_ALIAS, mount.mount_point, *path);
    mount.device = *path;
  }
}

std::vector<MountedFileSystem> mounted_file_systems(const fs::path& root, const DeviceNumberProbe& device_of) {
  const auto types = read_file(root / "proc" / "filesystems");
  const auto mounts = read_file(root / "proc" / "self" / "mounts");
  if (!types || !mounts) {
    spdlog::warn("unable to read the mount table, no logical disks listed");
    return {};
  }
  auto found = parse_mount_table(*mounts, parse_block_fs_types(*types));
  resolve_root_devices(found, root / "sys", device_of);
  return found;
}

MountUsage probe_mount_point(const std::string& mount_point) {
  MountUsage usage;
  std::error_code ec;
  const auto status = fs::status(mount_point, ec);
  if (ec) {
    usage.error = ec.message();
    return usage;
  }
  if (!fs::is_directory(status)) {
    usage.kind = MountUsage::Kind::not_directory;
    return usage;
  }
  struct statvfs st{};
  if (::statvfs(mount_point.c_str(), &st) != 0) {
    usage.error = std::strerror(errno);
    return usage;
  }
  usage.kind = MountUsage::Kind::ok;
  usage.size = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  usage.free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return usage;
}

json parse_lsblk_output(std::string_view text) {
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return json::array();
  const auto it = parsed.find("blockdevices");
  return it != parsed.end() && it->is_array() ? *it : json::array();
}

json read_block_devices(const std::string& lsblk, std::chrono::milliseconds timeout) {
  const auto run = process_runner::run_captured({lsblk, "--json", "--output-all", "--bytes"}, timeout);
  if (!run.started || run.timed_out || run.exit_status != 0) return json::array();
  return parse_lsblk_output(run.out);
}

json build_disk_inventory(const std::vector<MountedFileSystem>& mounts, const json& block_devices,
                          const UsageProbe& probe) {
  json logical_disks = json::array();
  std::vector<std::string> to_place;
  for (const MountedFileSystem& mount : mounts) {
    if (is_loop_device(mount.device)) continue;
    const MountUsage usage = probe(mount.mount_point);
    if (usage.kind == MountUsage::Kind::not_directory) {
      spdlog::debug("Skipping non-directory mount point: {}", mount.mount_point);
      continue;
    }
    if (usage.kind == MountUsage::Kind::failed) {
      spdlog::warn("Skipping mount point {}: its usage cannot be read: {}", mount.mount_point, usage.error);
      continue;
    }
    json entry = json::object();
    entry["DeviceID"] = mount.mount_point;
    entry["DeviceId"] = mount.mount_point;
    entry["FileSystem"] = mount.fs_type;
    entry["FreeSpace"] = std::to_string(usage.free);
    entry["PNPDeviceId"] = mount.device;
    entry["Size"] = std::to_string(usage.size);
    logical_disks.push_back(std::move(entry));
    to_place.push_back(mount.mount_point);
  }
  spdlog::info("mount_points_to_process: {}", list_text(to_place));

  json drives = json::array();
  json partitions = json::array();
  json logical_to_partition = json::array();
  json drive_to_partition = json::array();
  const auto placed = [&](const std::string& mount_point) {
    const auto it = std::find(to_place.begin(), to_place.end(), mount_point);
    if (it == to_place.end()) return false;
    to_place.erase(it);
    return true;
  };

  // Every listed device takes a number, also those that are not listed as drives.
  const json devices = block_devices.is_array() ? block_devices : json::array();
  for (std::size_t d = 0; d < devices.size(); ++d) {
    const json& device = devices[d];
    if (!device.is_object()) continue;
    if (is_loop_device(text_of(device, "path")) || text_of(device, "type") != "disk") continue;
    drives.push_back(drive_entry(d, device));
    const auto children = device.find("children");
    if (children == device.end() || !children->is_array()) continue;
    for (std::size_t p = 0; p < children->size(); ++p) {
      const json& child = (*children)[p];
      partitions.push_back(partition_entry(d, p, digits_or_null(child, "size")));
      const std::string path = text_of(child, "path");
      const auto mount = std::find_if(mounts.begin(), mounts.end(),
                                      [&](const MountedFileSystem& m) { return m.device == path; });
      if (mount == mounts.end()) {
        spdlog::warn("partition {} not found among the mounted file systems", path);
      } else if (placed(mount->mount_point)) {
        logical_to_partition.push_back(logical_disk_to_partition(d, p, mount->mount_point));
        spdlog::info("mount point found in lsblk: {} => removing from mount_points_to_process", mount->mount_point);
      } else {
        spdlog::debug("partition {} is mounted at {}, but that mount point was filtered out (likely a file mount)",
                      path, mount->mount_point);
      }
      drive_to_partition.push_back(drive_to_partition_association(d, p));
    }
  }

  // File systems made directly on a whole disk, without a partition table.
  if (!to_place.empty()) {
    spdlog::info("mount points not found in lsblk: {}, try to find in blockdevices without partition table",
                 list_text(to_place));
    for (const std::string& missing : to_place) {
      for (std::size_t d = 0; d < devices.size(); ++d) {
        const json& device = devices[d];
        if (!device.is_object() || text_of(device, "mountpoint") != missing) continue;
        spdlog::debug("found matching block device with matching mount point {}", missing);
        partitions.push_back(partition_entry(d, 0, digits_or_null(device, "size")));
        logical_to_partition.push_back(logical_disk_to_partition(d, 0, missing));
        drive_to_partition.push_back(drive_to_partition_association(d, 0));
      }
    }
  }

  json classes = json::object();
  classes["Win32_LogicalDisk"] = std::move(logical_disks);
  classes["Win32_DiskDrive"] = std::move(drives);
  classes["Win32_DiskPartition"] = std::move(partitions);
  classes["Win32_LogicalDiskToPartition"] = std::move(logical_to_partition);
  classes["Win32_DiskDriveToDiskPartition"] = std::move(drive_to_partition);
  return classes;
}

json generate_disk_drives() {
  return build_disk_inventory(mounted_file_systems(), read_block_devices(), probe_mount_point);
}

}  // namespace zavro_agent::inventory
