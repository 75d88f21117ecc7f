#include "zavro_agent/inventory/linux_disks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace zavro_agent::inventory;

std::string fixture(const std::string& name) { return zavro_test::fixture_text(fs::path("inventory") / name); }

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<MountedFileSystem> server_mounts() {
  return parse_mount_table(fixture("mounts_server.txt"), parse_block_fs_types(fixture("filesystems_server.txt")));
}

// Every mount point is a directory with a usage of its own, except those named here.
UsageProbe fake_probe(std::map<std::string, MountUsage> special = {}) {
  return [special = std::move(special)](const std::string& mount_point) {
    if (const auto it = special.find(mount_point); it != special.end()) return it->second;
    MountUsage usage;
    usage.kind = MountUsage::Kind::ok;
    usage.size = 1000 + mount_point.size();
    usage.free = 10 + mount_point.size();
    return usage;
  };
}

TEST(LinuxDisks, MountTableKeepsBlockFileSystemsAndUnescapes) {
  const auto mounts = server_mounts();
  std::vector<std::string> points;
  for (const auto& m : mounts) points.push_back(m.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/boot", "/boot/efi", "/snap/core20/2105", "/srv/backup store",
                                              "/data", "/var/lib/backup-bind", "/etc/hosts.pinned"}));
  EXPECT_EQ(mounts[0].device, "/dev/mapper/vg0-root");
  EXPECT_EQ(mounts[0].fs_type, "ext4");

  const std::set<std::string> ext4 = {"ext4"};
  const std::pair<const char*, const char*> escapes[] = {
      {R"(/dev/sdc1 /media/My\040Disk ext4 rw 0 0)", "/media/My Disk"},
      {R"(/dev/sdc1 /media/tab\011and\134slash ext4 rw 0 0)", "/media/tab\tand\\slash"},
      {R"(/dev/sdc1 /media/line\012break ext4 rw 0 0)", "/media/line\nbreak"},
      {R"(/dev/sdc1 /media/not\04escape ext4 rw 0 0)", "/media/not\\04escape"},
      {R"(/dev/sdc1 /media/end\ ext4 rw 0 0)", "/media/end\\"},
  };
  for (const auto& [line, point] : escapes) {
    const auto parsed = parse_mount_table(line, ext4);
    ASSERT_EQ(parsed.size(), 1u) << line;
    EXPECT_EQ(parsed[0].mount_point, point);
  }
  EXPECT_TRUE(parse_mount_table("broken line\n\n/dev/sdc1 /x\n", ext4).empty());
}

// ZFS is marked nodev like the pseudo file systems, but its datasets are the
// computer's disks: a root on ZFS is listed with the other datasets.
TEST(LinuxDisks, ZfsDatasetsAreLogicalDisks) {
  const auto types = parse_block_fs_types(fixture("filesystems_zfs.txt"));
  EXPECT_EQ(types, (std::set<std::string>{"ext4", "squashfs", "vfat", "zfs"}));
  EXPECT_TRUE(parse_block_fs_types("").contains("zfs"));

  const auto mounts = parse_mount_table(fixture("mounts_zfs.txt"), types);
  const json disks = build_disk_inventory(mounts, json::array(), fake_probe());
  std::vector<std::string> points;
  for (const json& disk : disks["Win32_LogicalDisk"]) points.push_back(disk["DeviceID"]);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/boot", "/home", "/var/lib", "/boot/efi"}));
  EXPECT_EQ(disks["Win32_LogicalDisk"][0]["FileSystem"], "zfs");
  EXPECT_EQ(disks["Win32_LogicalDisk"][0]["PNPDeviceId"], "rpool/ROOT/ubuntu_3kx9vq");
}

// A tree standing in for / of a small board whose mount table names its root
// /dev/root: the device is found through its number in sysfs.
class RootDeviceAlias : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("proc/filesystems", "nodev\tsysfs\nnodev\tproc\n\text4\n\tvfat\n");
    tree_.write("proc/self/mounts",
                "/dev/root / ext4 rw,noatime 0 0\n"
                "proc /proc proc rw,relatime 0 0\n"
                "/dev/mmcblk0p1 /boot/firmware vfat rw,relatime,fmask=0022,dmask=0022 0 0\n");
    tree_.write("sys/dev/block/179:2/uevent", "MAJOR=179\nMINOR=2\nDEVNAME=mmcblk0p2\nDEVTYPE=partition\nPARTN=2\n");
    tree_.write("sys/dev/block/179:0/uevent", "MAJOR=179\nMINOR=0\nDEVNAME=mmcblk0\nDEVTYPE=disk\n");
    tree_.write("sys/dev/block/8:0/uevent", "MAJOR=8\nMINOR=0\nDEVTYPE=disk\n");  // no name
  }
  // The device numbers of the mount points, as stat would give them.
  DeviceNumberProbe numbers(std::map<std::string, dev_t> known) const {
    return [known = std::move(known)](const std::string& mount_point) -> std::optional<dev_t> {
      const auto it = known.find(mount_point);
      if (it == known.end()) return std::nullopt;
      return it->second;
    };
  }
  zavro_test::TempDir tree_;
};

TEST_F(RootDeviceAlias, RootIsResolvedAndLinkedToItsPartition) {
  const auto mounts = mounted_file_systems(tree_.path(), numbers({{"/", makedev(179, 2)}}));
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].device, "/dev/mmcblk0p2");
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[1].device, "/dev/mmcblk0p1");  // a real device name is left as it is

  const json disks = build_disk_inventory(mounts, parse_lsblk_output(R"({"blockdevices": [
      {"path": "/dev/mmcblk0", "type": "disk", "size": 31914983424, "mountpoint": null, "children": [
        {"path": "/dev/mmcblk0p1", "type": "part", "size": 536870912, "mountpoint": "/boot/firmware"},
        {"path": "/dev/mmcblk0p2", "type": "part", "size": 31373918208, "mountpoint": "/"}]}]})"),
                                          fake_probe());
  const json& links = disks["Win32_LogicalDiskToPartition"];
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1]["Dependent"]["DeviceID"], "/");
  EXPECT_EQ(links[1]["Antecedent"]["DeviceID"], "Disk #0, Partition #1");
  EXPECT_EQ(disks["Win32_LogicalDisk"][0]["PNPDeviceId"], "/dev/mmcblk0p2");
}

TEST_F(RootDeviceAlias, UnresolvedAliasKeepsItsNameAndIsLogged) {
  const std::pair<std::optional<dev_t>, const char*> cases[] = {
      {std::nullopt, "the device of / (/dev/root) is unknown: its mount point cannot be read"},
      {makedev(0, 27), "the device of / (/dev/root) is 0:27, which "},  // no block device (btrfs, overlay)
      {makedev(8, 0), "the device of / (/dev/root) is 8:0, which "},    // listed without a name
  };
  for (const auto& [number, message] : cases) {
    zavro_test::CapturedLog log;
    std::map<std::string, dev_t> known;
    if (number) known["/"] = *number;
    const auto mounts = mounted_file_systems(tree_.path(), numbers(known));
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].device, "/dev/root");
    EXPECT_NE(log.text().find(std::string("warning ") + message), std::string::npos) << log.text();
  }
  EXPECT_EQ(block_device_path(tree_.path() / "sys", makedev(179, 0)), "/dev/mmcblk0");
  EXPECT_EQ(block_device_path(tree_.path() / "nowhere", makedev(179, 0)), std::nullopt);

  // Without readable tables there are no mounts at all.
  zavro_test::TempDir empty;
  EXPECT_TRUE(mounted_file_systems(empty.path(), numbers({})).empty());
}

TEST(LinuxDisks, ServerWithSeveralDisksAndPartitions) {
  zavro_test::CapturedLog log;
  MountUsage not_directory;
  not_directory.kind = MountUsage::Kind::not_directory;
  MountUsage failed;
  failed.error = "Permission denied";
  const json disks = build_disk_inventory(server_mounts(), parse_lsblk_output(fixture("lsblk_server.json")),
                                          fake_probe({{"/etc/hosts.pinned", not_directory}, {"/boot/efi", failed}}));

  EXPECT_EQ(keys_of(disks), (std::vector<std::string>{"Win32_LogicalDisk", "Win32_DiskDrive", "Win32_DiskPartition",
                                                      "Win32_LogicalDiskToPartition",
                                                      "Win32_DiskDriveToDiskPartition"}));

  // Loop devices, the file mounted onto a file and the unreadable mount point are left out.
  const json& logical = disks["Win32_LogicalDisk"];
  std::vector<std::string> points;
  for (const json& disk : logical) points.push_back(disk["DeviceID"]);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/boot", "/srv/backup store", "/data", "/var/lib/backup-bind"}));
  EXPECT_EQ(logical[2], json::parse(R"({"DeviceID": "/srv/backup store", "DeviceId": "/srv/backup store",
      "FileSystem": "xfs", "FreeSpace": "27", "PNPDeviceId": "/dev/sda2", "Size": "1017"})"));
  EXPECT_EQ(keys_of(logical[0]),
            (std::vector<std::string>{"DeviceID", "DeviceId", "FileSystem", "FreeSpace", "PNPDeviceId", "Size"}));
  EXPECT_TRUE(log.has("warning Skipping mount point /boot/efi: its usage cannot be read: Permission denied"));
  EXPECT_TRUE(log.has("debug Skipping non-directory mount point: /etc/hosts.pinned"));
  EXPECT_TRUE(log.has("info mount_points_to_process: ['/', '/boot', '/srv/backup store', '/data', "
                      "'/var/lib/backup-bind']"));

  // Loop devices and the CD drive take numbers but are no drives.
  const json& drives = disks["Win32_DiskDrive"];
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0], json::parse(R"({"DeviceID": "\\\\.\\PHYSICALDRIVE2", "InterfaceType": "sata",
      "Manufacturer": "ATA     ", "MediaType": "Fixed hard disk media", "Model": "ST4000NM0035-1V4107",
      "PNPDeviceID": "/dev/sda", "SerialNumber": "ZC1A2B3C", "Size": "4000787030016", "Status": "running"})"));
  EXPECT_EQ(keys_of(drives[0]), keys_of(json::parse(R"({"DeviceID":0,"InterfaceType":0,"Manufacturer":0,
      "MediaType":0,"Model":0,"PNPDeviceID":0,"SerialNumber":0,"Size":0,"Status":0})")));
  EXPECT_EQ(drives[1]["DeviceID"], "\\\\.\\PHYSICALDRIVE4");
  EXPECT_TRUE(drives[1]["Manufacturer"].is_null());
  EXPECT_EQ(drives[2]["DeviceID"], "\\\\.\\PHYSICALDRIVE5");

  // Every child of a drive is a partition; the whole-disk file system on sdb
  // comes last as partition 0 with the disk's size.
  const json& partitions = disks["Win32_DiskPartition"];
  std::vector<std::string> ids;
  for (const json& p : partitions) ids.push_back(p["DeviceId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"Disk #2, Partition #0", "Disk #2, Partition #1", "Disk #4, Partition #0",
                                           "Disk #4, Partition #1", "Disk #4, Partition #2", "Disk #5, Partition #0"}));
  EXPECT_EQ(partitions[1], json::parse(R"({"BootPartition": false, "DeviceId": "Disk #2, Partition #1",
      "DiskIndex": 2, "Size": "4000248070144"})"));
  EXPECT_EQ(partitions[5]["Size"], "8001563222016");

  // The bind mount of sda2 and the root on a logical volume stay unplaced;
  // /boot/efi was left out of the logical disks, so its partition has no link.
  const json& links = disks["Win32_LogicalDiskToPartition"];
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0], json::parse(R"({"Antecedent": {"Caption": "Disk #2, Partition #1",
      "CreationClassName": "Win32_DiskPartition", "Description": "GPT: Basic Data",
      "DeviceID": "Disk #2, Partition #1", "Name": "Disk #2, Partition #1"},
      "Dependent": {"Caption": "/srv/backup store", "DeviceID": "/srv/backup store"}})"));
  EXPECT_EQ(links[1]["Dependent"]["DeviceID"], "/boot");
  EXPECT_EQ(links[1]["Antecedent"]["DeviceID"], "Disk #4, Partition #1");
  EXPECT_EQ(links[2]["Dependent"]["DeviceID"], "/data");
  EXPECT_EQ(links[2]["Antecedent"]["DeviceID"], "Disk #5, Partition #0");
  EXPECT_TRUE(log.has("info mount point found in lsblk: /boot => removing from mount_points_to_process"));
  EXPECT_TRUE(log.has("info mount points not found in lsblk: ['/', '/data', '/var/lib/backup-bind'], try to find in "
                      "blockdevices without partition table"));
  EXPECT_TRUE(log.has("warning partition /dev/sda1 not found among the mounted file systems"));

  const json& fixed = disks["Win32_DiskDriveToDiskPartition"];
  ASSERT_EQ(fixed.size(), 6u);
  EXPECT_EQ(fixed[3]["Antecedent"]["DeviceID"], "\\\\.\\PHYSICALDRIVE4");
  EXPECT_EQ(fixed[3]["Antecedent"]["Name"], "\\\\.\\PHYSICALDRIVE4");
  EXPECT_EQ(fixed[3]["Dependent"]["DeviceID"], "Disk #4, Partition #1");
  EXPECT_EQ(fixed[3]["Dependent"]["DiskIndex"], 0);
  EXPECT_EQ(fixed[5]["Dependent"]["Caption"], "Disk #5, Partition #0");
}

TEST(LinuxDisks, FixedAssociationShape) {
  const json disks = build_disk_inventory({}, parse_lsblk_output(R"({"blockdevices": [
      {"path": "/dev/vda", "type": "disk", "size": 10, "children": [{"path": "/dev/vda1", "size": 5}]}]})"),
                                          fake_probe());
  ASSERT_EQ(disks["Win32_DiskDriveToDiskPartition"].size(), 1u);
  const json& a = disks["Win32_DiskDriveToDiskPartition"][0];
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"Antecedent", "Dependent"}));
  EXPECT_EQ(keys_of(a["Antecedent"]),
            (std::vector<std::string>{
                "BytesPerSector", "Capabilities", "CapabilityDescriptions", "Caption", "CreationClassName",
                "Description", "DeviceID", "FirmwareRevision", "InterfaceType", "Manufacturer", "MediaLoaded",
                "MediaType", "Model", "Name", "PNPDeviceID", "Partitions", "SCSIBus", "SCSILogicalUnit", "SCSIPort",
                "SCSITargetId", "SectorsPerTrack", "SerialNumber", "Size", "Status", "SystemCreationClassName",
                "SystemName", "TotalCylinders", "TotalHeads", "TotalSectors", "TotalTracks", "TracksPerCylinder"}));
  EXPECT_EQ(keys_of(a["Dependent"]),
            (std::vector<std::string>{"BlockSize", "BootPartition", "Bootable", "Caption", "CreationClassName",
                                      "Description", "DeviceID", "DiskIndex", "Index", "Name", "NumberOfBlocks",
                                      "PNPDeviceID", "PrimaryPartition", "Size", "StartingOffset",
                                      "SystemCreationClassName", "SystemName", "Type"}));
  const json& disk = a["Antecedent"];
  EXPECT_EQ(disk["Capabilities"], json::array({3, 4}));
  EXPECT_EQ(disk["CapabilityDescriptions"], json::array({"Random Access", "Supports Writing"}));
  EXPECT_EQ(disk["FirmwareRevision"], "2.0 ");
  EXPECT_EQ(disk["PNPDeviceID"], "SCSI\\DISK&VEN_VMWARE&PROD_VIRTUAL_DISK\\4&1656F219&0&000000");
  EXPECT_EQ(disk["Size"], "51539604480");
  EXPECT_EQ(disk["TotalHeads"], 255);
  EXPECT_EQ(disk["TotalSectors"], "100663290");
  EXPECT_TRUE(std::regex_match(disk["SerialNumber"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(disk["SystemName"], a["Dependent"]["SystemName"]);
  const json& part = a["Dependent"];
  EXPECT_EQ(part["BlockSize"], "512");
  EXPECT_TRUE(part["PNPDeviceID"].is_null());
  EXPECT_EQ(part["Type"], "GPT: Unknown");
  EXPECT_EQ(part["Size"], "523239424");
}

TEST(LinuxDisks, WithoutLsblkOnlyLogicalDisks) {
  EXPECT_TRUE(parse_lsblk_output("lsblk: unknown column").empty());
  EXPECT_TRUE(parse_lsblk_output(R"({"other": []})").empty());
  EXPECT_TRUE(parse_lsblk_output("[1, 2]").empty());
  EXPECT_TRUE(read_block_devices("/nonexistent/lsblk").empty());

  const json disks = build_disk_inventory(server_mounts(), json::array(), fake_probe());
  EXPECT_EQ(disks["Win32_LogicalDisk"].size(), 7u);
  EXPECT_TRUE(disks["Win32_DiskDrive"].empty());
  EXPECT_TRUE(disks["Win32_DiskPartition"].empty());
  EXPECT_TRUE(disks["Win32_LogicalDiskToPartition"].empty());
  EXPECT_TRUE(disks["Win32_DiskDriveToDiskPartition"].empty());
}

TEST(LinuxDisks, ProbeOfRealPaths) {
  zavro_test::TempDir dir;
  const auto ok = probe_mount_point(dir.path().string());
  EXPECT_EQ(ok.kind, MountUsage::Kind::ok);
  EXPECT_GT(ok.size, 0u);
  EXPECT_LE(ok.free, ok.size);
  EXPECT_EQ(probe_mount_point(dir.write("file", "x").string()).kind, MountUsage::Kind::not_directory);
  const auto missing = probe_mount_point((dir / "missing").string());
  EXPECT_EQ(missing.kind, MountUsage::Kind::failed);
  EXPECT_FALSE(missing.error.empty());

  struct stat st{};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(mount_point_device(dir.path().string()), st.st_dev);
  EXPECT_EQ(mount_point_device((dir / "missing").string()), std::nullopt);
}

TEST(LinuxDisks, ThisMachine) {
  const json disks = generate_disk_drives();
  ASSERT_EQ(disks.size(), 5u);
  const std::regex digits("[0-9]+");
  std::set<std::string> points;
  for (const json& disk : disks["Win32_LogicalDisk"]) {
    EXPECT_EQ(disk.size(), 6u);
    EXPECT_TRUE(std::regex_match(disk["FreeSpace"].get<std::string>(), digits));
    EXPECT_TRUE(std::regex_match(disk["Size"].get<std::string>(), digits));
    points.insert(disk["DeviceID"].get<std::string>());
  }
  for (const json& link : disks["Win32_LogicalDiskToPartition"])
    EXPECT_TRUE(points.contains(link["Dependent"]["DeviceID"].get<std::string>()));

  if (!fs::exists(LSBLK_COMMAND)) GTEST_SKIP() << LSBLK_COMMAND << " is not installed";
  const json devices = read_block_devices();
  ASSERT_FALSE(devices.empty()) << "lsblk listed no block devices";
  for (const json& device : devices) EXPECT_TRUE(device.contains("path")) << device.dump();
  for (const json& drive : disks["Win32_DiskDrive"]) {
    EXPECT_TRUE(std::regex_match(drive["DeviceID"].get<std::string>(), std::regex(R"(\\\\\.\\PHYSICALDRIVE[0-9]+)")));
    EXPECT_EQ(drive["MediaType"], "Fixed hard disk media");
    EXPECT_TRUE(drive["Size"].is_null() || std::regex_match(drive["Size"].get<std::string>(), digits));
  }
  EXPECT_EQ(disks["Win32_DiskDriveToDiskPartition"].size(), disks["Win32_DiskPartition"].size());
}

}  // namespace
