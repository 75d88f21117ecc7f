// The disk classes of the Linux hardware list: mounted file systems as
// Win32_LogicalDisk, block devices as Win32_DiskDrive and Win32_DiskPartition,
// and the associations between them. Disk d is named \\.\PHYSICALDRIVE<d>,
// partition p of disk d "Disk #d, Partition #p".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavro_agent::inventory {

using json = nlohmann::ordered_json;

inline constexpr const char* LSBLK_COMMAND = "/usr/bin/lsblk";
inline constexpr std::chrono::seconds LSBLK_TIMEOUT{30};

struct MountedFileSystem {
  std::string device;       // e.g. /dev/sda1
  std::string mount_point;  // unescaped
  std::string fs_type;
};

// What the usage query of one mount point found.
struct MountUsage {
  enum class Kind { ok, not_directory, failed };
  Kind kind = Kind::failed;
  std::uint64_t size = 0;  // bytes of the file system
  std::uint64_t free = 0;  // bytes available to unprivileged users
  std::string error;       // why it failed
};
using UsageProbe = std::function<MountUsage(const std::string& mount_point)>;

// The file-system types that need a block device, from the text of
// /proc/filesystems: every type not marked "nodev", and zfs, whose datasets
// live on pools of disks although the kernel marks it so.
std::set<std::string> parse_block_fs_types(std::string_view proc_filesystems);

// Mount table text (/proc/self/mounts) to the mounted file systems whose type
// is in block_fs_types, in table order. Octal escapes (\040 for a blank, \011,
// \012, \134) are unescaped; malformed lines are skipped.
std::vector<MountedFileSystem> parse_mount_table(std::string_view mounts, const std::set<std::string>& block_fs_types);

// The number (major:minor) of the device that holds the file system mounted
// at a path, from stat; nothing when stat fails.
using DeviceNumberProbe = std::function<std::optional<dev_t>(const std::string& mount_point)>;
std::optional<dev_t> mount_point_device(const std::string& mount_point);

// The path under /dev of a block device, by its number: the DEVNAME of
// <sys_root>/dev/block/<major>:<minor>/uevent. Nothing when sysfs lists no
// such device (a file system without a block device of its own).
std::optional<std::string> block_device_path(const std::filesystem::path& sys_root, dev_t device);

// The mount table names some root file systems "/dev/root" (a name that no
// device carries); each such entry gets the path of the device behind its
// mount point. Entries that cannot be resolved keep the name (logged).
void resolve_root_devices(std::vector<MountedFileSystem>& mounts, const std::filesystem::path& sys_root,
                          const DeviceNumberProbe& device_of);

// The mounted block-device file systems of this computer, read from
// proc/filesystems, proc/self/mounts and sys/ below root; empty when the
// tables cannot be read (logged).
std::vector<MountedFileSystem> mounted_file_systems(const std::filesystem::path& root = "/",
                                                    const DeviceNumberProbe& device_of = mount_point_device);

// stat and statvfs of one mount point.
MountUsage probe_mount_point(const std::string& mount_point);

// The device list of `lsblk --json --output-all --bytes` output: the list
// under "blockdevices", or an empty list when the text is not such JSON.
json parse_lsblk_output(std::string_view text);

// Runs lsblk; an empty list when it is missing, fails, times out or prints no JSON.
json read_block_devices(const std::string& lsblk = LSBLK_COMMAND, std::chrono::milliseconds timeout = LSBLK_TIMEOUT);

// The five disk classes, in this order: Win32_LogicalDisk, Win32_DiskDrive,
// Win32_DiskPartition, Win32_LogicalDiskToPartition,
// Win32_DiskDriveToDiskPartition. A mount point whose usage cannot be read is
// left out with a warning.
json build_disk_inventory(const std::vector<MountedFileSystem>& mounts, const json& block_devices,
                          const UsageProbe& probe);

// The five disk classes of this computer.
json generate_disk_drives();

}  // namespace zavro_agent::inventory
