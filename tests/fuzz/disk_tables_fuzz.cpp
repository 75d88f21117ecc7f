// The disk part of the hardware list, from the texts it reads: the input is
// /proc/filesystems, /proc/self/mounts and the JSON of `lsblk --json`, cut
// at NUL bytes. The mount table is read with the block file-system types of
// the first text, the device list is taken from the third, and both go
// through the association of partitions with mount points; the usage of
// each mount point is made up from its name.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zavro_agent/inventory/linux_disks.h"

namespace inventory = zavro_agent::inventory;

namespace {

inventory::MountUsage made_up_usage(const std::string& mount_point) {
  inventory::MountUsage usage;
  const std::size_t h = std::hash<std::string>{}(mount_point);
  usage.kind = h % 4 == 0 ? inventory::MountUsage::Kind::not_directory
               : h % 4 == 1 ? inventory::MountUsage::Kind::failed
                            : inventory::MountUsage::Kind::ok;
  usage.size = h;
  usage.free = h / 2;
  if (usage.kind == inventory::MountUsage::Kind::failed) usage.error = "made up";
  return usage;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto texts = zavro_fuzz::pieces(std::string_view(reinterpret_cast<const char*>(data), size), 3);
  const auto types = inventory::parse_block_fs_types(texts[0]);
  const auto mounts = inventory::parse_mount_table(texts[1], types);
  for (const inventory::MountedFileSystem& mount : mounts)
    if (!types.contains(mount.fs_type)) zavro_fuzz::fail("mount of a type without block device: " + mount.fs_type);
  const inventory::json devices = inventory::parse_lsblk_output(texts[2]);
  if (!devices.is_array()) zavro_fuzz::fail("the device list is no list");
  const inventory::json classes = inventory::build_disk_inventory(mounts, devices, made_up_usage);
  if (classes.size() != 5) zavro_fuzz::fail("not five disk classes");
  return 0;
}
