#include "zavro_agent/inventory/hardware_list.h"

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/test_support.h"
#include "zavro_agent/inventory/linux_hardware_network.h"
#include "zavro_agent/inventory/linux_hardware_system.h"

namespace {

namespace fs = std::filesystem;
using namespace zavro_agent::inventory;
using zavro_agent::utils::process_runner::CapturedRun;

fs::path fixtures() { return fs::path(ZAVRO_TEST_SOURCE_DIR) / "fixtures" / "inventory"; }

std::string fixture(const std::string& name) { return zavro_test::read_text(fixtures() / name); }

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
  return line;
}

// Stand-in for the outside tools: each command line answers with a fixture
// file's text; any other command cannot be started.
struct FakeTools {
  std::map<std::string, CapturedRun> answers;
  std::vector<std::string> calls;

  void answer(const std::string& line, const fs::path& output_file) {
    answers[line] = CapturedRun{true, 0, false, zavro_test::read_text(output_file), ""};
  }
  void answer_text(const std::string& line, const std::string& output) {
    answers[line] = CapturedRun{true, 0, false, output, ""};
  }
  void fail(const std::string& line, int status, const std::string& err) {
    answers[line] = CapturedRun{true, status, false, "", err};
  }
  CapturedRun run(const std::vector<std::string>& argv) {
    calls.push_back(command_line(argv));
    const auto it = answers.find(calls.back());
    if (it != answers.end()) return it->second;
    return CapturedRun{false, -1, false, "", "No such file or directory"};
  }
};

// A machine described by fixtures: a fake root, the tools' answers, its
// DMI tables, its interfaces and their hardware addresses.
struct FakeMachine {
  FakeTools tools;
  std::string dmi_text;  // empty: the DMI tool fails
  std::vector<NetworkInterface> interfaces;
  std::map<std::string, std::string> macs;  // missing: the request fails with ENODEV
  HardwareSources sources;

  explicit FakeMachine(const fs::path& root) {
    sources = system_hardware_sources();
    sources.root = root;
    sources.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) { return tools.run(argv); };
    sources.load_dmi = [this]() -> std::unique_ptr<DMIParse> {
      if (dmi_text.empty()) throw DmiError("/usr/sbin/dmidecode could not be run: No such file or directory");
      return std::make_unique<DMIParse>(dmi_text);
    };
    sources.list_interfaces = [this] { return interfaces; };
    sources.hardware_address = [this](const std::string& name) {
      const auto it = macs.find(name);
      if (it == macs.end()) throw std::system_error(ENODEV, std::generic_category(), "SIOCGIFHWADDR of " + name);
      return it->second;
    };
    sources.host_identity = [] { return split_host_and_domain("pc17.example.org"); };
    sources.disk_drives = [] {
      json disks = json::object();
      for (const char* name : {"Win32_LogicalDisk", "Win32_DiskDrive", "Win32_DiskPartition",
                               "Win32_LogicalDiskToPartition", "Win32_DiskDriveToDiskPartition"})
        disks[name] = json::array();
      disks["Win32_LogicalDisk"].push_back({{"DeviceID", "/"}});
      return disks;
    };
  }
};

struct Laptop : FakeMachine {
  Laptop() : FakeMachine(fixtures() / "hardware_laptop") {
    const fs::path tools_dir = fixtures() / "hardware_laptop" / "tools";
    dmi_text = fixture("dmidecode_laptop.txt");
    tools.answer("lsb_release -a", tools_dir / "lsb_release.txt");
    tools.answer("stat -c %W /", tools_dir / "stat_root.txt");
    tools.answer("resolvectl status", tools_dir / "resolvectl_status.txt");
    tools.answer("lshw -json -c display -quiet", tools_dir / "lshw_display.json");
    tools.answer("lshw -json -c network -quiet", tools_dir / "lshw_network.json");
    tools.answer("ip -j address show wlan0", tools_dir / "ip_wlan0.json");
    tools.answer("ip -j address show docker0", tools_dir / "ip_docker0.json");
    interfaces = {{"lo", {{"127.0.0.1", "255.0.0.0"}}},
                  {"wlan0", {{"192.168.2.34", "255.255.255.0"}}},
                  {"docker0", {{"172.17.0.1", "255.255.0.0"}}}};
    macs = {{"lo", "00:00:00:00:00:00"}, {"wlan0", "A4:6B:B6:12:34:56"}, {"docker0", "02:42:5E:8A:11:07"}};
  }
};

struct Server : FakeMachine {
  Server() : FakeMachine(fixtures() / "hardware_server") {
    const fs::path tools_dir = fixtures() / "hardware_server" / "tools";
    dmi_text = fixture("dmidecode_server.txt");
    // No lsb_release: the release facts come from /etc/os-release.
    tools.answer_text("stat -c %W /", "0\n");
    tools.fail("lshw -json -c display -quiet", 1, "lshw: out of memory");
    tools.answer("lshw -json -c network -quiet", tools_dir / "lshw_network.json");
    tools.answer("ip -j address show eth0", tools_dir / "ip_eth0.json");
    interfaces = {{"lo", {{"127.0.0.1", "255.0.0.0"}}},
                  {"eth0", {{"10.0.0.21", "255.255.255.0"}, {"10.0.0.22", "255.255.255.0"}}},
                  {"eth1", {}},
                  {"eth2", {{"192.168.1.5", "255.255.255.0"}}}};
    macs = {{"lo", "00:00:00:00:00:00"},
            {"eth0", "B4:96:91:AA:BB:01"},
            {"eth1", "B4:96:91:AA:BB:02"},
            {"eth2", "B4:96:91:AA:BB:03"}};
  }
};

const std::vector<std::string>& class_names() {
  static const std::vector<std::string> names(HARDWARE_CLASSES.begin(), HARDWARE_CLASSES.end());
  return names;
}

// The property names of every class that this collector fills, in order.
const std::map<std::string, std::vector<std::string>>& properties() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"Win32_BIOS", {"Manufacturer", "Name", "SMBIOSBIOSVersion", "SerialNumber", "Version"}},
      {"Win32_ComputerSystem", {"DNSHostName", "Domain", "Manufacturer", "Model"}},
      {"Win32_ComputerSystemProduct", {"IdentifyingNumber", "Name", "UUID"}},
      {"Win32_OperatingSystem",
       {"BuildNumber", "CSDVersion", "Caption", "InstallDate", "OSArchitecture", "OSLanguage", "OperatingSystemSKU",
        "ServicePackMajorVersion", "ServicePackMinorVersion"}},
      {"Win32_PhysicalMemory", {"Capacity", "DeviceLocator", "Manufacturer"}},
      {"Win32_Processor",
       {"Description", "Manufacturer", "MaxClockSpeed", "Name", "ProcessorId", "Revision", "SocketDesignation"}},
      {"Win32_Battery", {"Name", "Status", "BatteryStatus", "designCapacity", "fullChargeCapacity"}},
      {"Win32_VideoController", {"Name", "Caption", "Description", "AdapterRAM"}},
      {"Win32_NetworkAdapter",
       {"AdapterType", "MACAddress", "Manufacturer", "Name", "NetConnectionID", "PNPDeviceID", "PhysicalAdapter",
        "ServiceName"}},
      {"Win32_NetworkAdapterConfiguration",
       {"DHCPEnabled", "DefaultIPGateway", "DNSServerSearchOrder", "DNSDomainSuffixSearchOrder", "IPAddress",
        "IPSubnet", "MACAddress", "ServiceName"}},
  };
  return table;
}

// The shape that the server relies on: every class in order, each a list of
// objects with the class's property names in order and values of their type.
void expect_hardware_shape(const json& list) {
  ASSERT_TRUE(list.is_object());
  ASSERT_EQ(keys_of(list), class_names());
  for (const auto& name : class_names()) ASSERT_TRUE(list[name].is_array()) << name;
  for (const auto& [name, keys] : properties())
    for (const json& entry : list[name]) EXPECT_EQ(keys_of(entry), keys) << name << ": " << entry.dump();
  for (const char* single : {"Win32_BIOS", "Win32_ComputerSystem", "Win32_ComputerSystemProduct",
                             "Win32_OperatingSystem", "Win32_PhysicalMemory"})
    EXPECT_EQ(list[single].size(), 1u) << single;
  for (const char* empty :
       {"Win32_SoundDevice", "Win32_Printer", "Win32_PrinterConfiguration", "Win32_PrinterDriver",
        "Win32_DesktopMonitor"})
    EXPECT_EQ(list[empty], json::array()) << empty;

  const json& os = list["Win32_OperatingSystem"][0];
  EXPECT_EQ(os["BuildNumber"], 20348);
  EXPECT_TRUE(os["CSDVersion"].is_null());
  EXPECT_TRUE(os["Caption"].is_string() || os["Caption"].is_null());
  if (os["InstallDate"].is_string()) {
    EXPECT_EQ(os["InstallDate"].get<std::string>().size(), 14u);
    EXPECT_EQ(os["InstallDate"].get<std::string>().find_first_not_of("0123456789"), std::string::npos);
  } else {
    EXPECT_TRUE(os["InstallDate"].is_null());
  }
  EXPECT_EQ(os["OSArchitecture"], sizeof(void*) == 8 ? "64bit" : "32bit");
  for (const char* zero : {"OSLanguage", "OperatingSystemSKU", "ServicePackMajorVersion", "ServicePackMinorVersion"})
    EXPECT_EQ(os[zero], 0) << zero;

  const json& memory = list["Win32_PhysicalMemory"][0];
  ASSERT_TRUE(memory["Capacity"].is_string());
  EXPECT_EQ(memory["DeviceLocator"], "RAM slot #0");
  EXPECT_EQ(memory["Manufacturer"], "Memory");

  for (const json& cpu : list["Win32_Processor"]) {
    EXPECT_EQ(cpu["Revision"], 0);
    EXPECT_TRUE(cpu["ProcessorId"].is_string());
    EXPECT_TRUE(cpu["SocketDesignation"].get<std::string>().starts_with("CPU "));
  }
  for (const json& adapter : list["Win32_NetworkAdapter"]) {
    EXPECT_EQ(adapter["AdapterType"], "Ethernet 802.3");
    EXPECT_EQ(adapter["PNPDeviceID"], "PCI");
    EXPECT_EQ(adapter["PhysicalAdapter"], true);
    const std::string mac = adapter["MACAddress"];
    EXPECT_EQ(mac.size(), 17u) << mac;
    EXPECT_NE(mac, "00:00:00:00:00:00");
  }
  ASSERT_EQ(list["Win32_NetworkAdapter"].size(), list["Win32_NetworkAdapterConfiguration"].size());
  for (const json& config : list["Win32_NetworkAdapterConfiguration"]) {
    EXPECT_TRUE(config["DHCPEnabled"].is_boolean());
    EXPECT_EQ(config["DefaultIPGateway"].size(), 1u);
    EXPECT_TRUE(config["DNSServerSearchOrder"].is_array());
    EXPECT_TRUE(config["DNSDomainSuffixSearchOrder"].is_array());
    EXPECT_EQ(config["IPAddress"].size(), 1u);
    EXPECT_EQ(config["IPSubnet"].size(), 1u);
  }
}

// ------------------------------------------------------------ a laptop

TEST(HardwareList, LaptopWithBattery) {
  Laptop laptop;
  const json list = get_hardware_list(laptop.sources);
  expect_hardware_shape(list);

  EXPECT_EQ(list["Win32_LogicalDisk"][0]["DeviceID"], "/");  // the disk classes are taken in
  EXPECT_EQ(list["Win32_BIOS"][0].dump(),
            R"({"Manufacturer":"Northwind Firmware Inc.","Name":"03/14/2023","SMBIOSBIOSVersion":"1.24",)"
            R"("SerialNumber":"4c4c4544-0042-3510-8051-b4c04f4e3432","Version":"Northwind Firmware Inc."})");
  EXPECT_EQ(list["Win32_ComputerSystem"][0].dump(),
            R"({"DNSHostName":"pc17","Domain":"example.org","Manufacturer":"Lumen Devices",)"
            R"("Model":"Lumen Book 14 G3"})");
  EXPECT_EQ(list["Win32_ComputerSystemProduct"][0].dump(),
            R"({"IdentifyingNumber":"4c4c4544-0042-3510-8051-b4c04f4e3432","Name":"Lumen Book 14 G3",)"
            R"("UUID":"4c4c4544-0042-3510-8051-b4c04f4e3432"})");

  const json& os = list["Win32_OperatingSystem"][0];
  EXPECT_EQ(os["Caption"], "Debian GNU/Linux 12 (bookworm)");
  ASSERT_TRUE(os["InstallDate"].is_string());
  EXPECT_TRUE(os["InstallDate"].get<std::string>().starts_with("2023090"));  // 2023-09-01 UTC, in local time
  EXPECT_EQ(list["Win32_PhysicalMemory"][0]["Capacity"], "33343881216");

  EXPECT_EQ(list["Win32_Processor"].dump(),
            R"([{"Description":"12th Gen Intel(R) Core(TM) i7-1260P","Manufacturer":"Intel(R) Corporation",)"
            R"("MaxClockSpeed":"4700 MHz","Name":"12th Gen Intel(R) Core(TM) i7-1260P",)"
            R"("ProcessorId":"A3060800FFFBEBBF","Revision":0,"SocketDesignation":"CPU 0"}])");
  EXPECT_EQ(list["Win32_Battery"].dump(),
            R"([{"Name":"5B10W51867","Status":"OK","BatteryStatus":0,"designCapacity":"57000 mWh",)"
            R"("fullChargeCapacity":"57000 mWh"}])");
  EXPECT_EQ(list["Win32_VideoController"].dump(),
            R"([{"Name":"Alder Lake-P Integrated Graphics Controller",)"
            R"("Caption":"Alder Lake-P Integrated Graphics Controller",)"
            R"("Description":"Alder Lake-P Integrated Graphics Controller","AdapterRAM":0}])");

  // The loopback interface (all-zero address) gives nothing; wlan0 and docker0 one entry each.
  ASSERT_EQ(list["Win32_NetworkAdapter"].size(), 2u);
  EXPECT_EQ(list["Win32_NetworkAdapter"][0].dump(),
            R"({"AdapterType":"Ethernet 802.3","MACAddress":"A4:6B:B6:12:34:56","Manufacturer":"Intel Corporation",)"
            R"("Name":"Alder Lake-P PCH CNVi WiFi","NetConnectionID":"wlan0","PNPDeviceID":"PCI",)"
            R"("PhysicalAdapter":true,"ServiceName":"wlan0"})");
  // The stub resolver in resolv.conf is looked through; the resolver service lists the real servers.
  EXPECT_EQ(list["Win32_NetworkAdapterConfiguration"][0].dump(),
            R"({"DHCPEnabled":true,"DefaultIPGateway":["192.168.2.1"],"DNSServerSearchOrder":["192.168.2.1",)"
            R"("fd00::1"],"DNSDomainSuffixSearchOrder":["fritz.box"],"IPAddress":["192.168.2.34"],)"
            R"("IPSubnet":["255.255.255.0"],"MACAddress":"A4:6B:B6:12:34:56","ServiceName":"wlan0"})");
  const json& docker = list["Win32_NetworkAdapter"][1];
  EXPECT_EQ(docker["Manufacturer"], "Unknown");  // no lshw element
  EXPECT_EQ(docker["Name"], "docker0");
  const json& docker_config = list["Win32_NetworkAdapterConfiguration"][1];
  EXPECT_EQ(docker_config["DHCPEnabled"], false);
  EXPECT_EQ(docker_config["DefaultIPGateway"], json::array({nullptr}));
}

// ------------------------------------------------------------ a server

TEST(HardwareList, ServerWithTwoProcessorsAndSeveralAddresses) {
  Server server;
  zavro_test::CapturedLog log;
  const json list = get_hardware_list(server.sources);
  expect_hardware_shape(list);

  ASSERT_EQ(list["Win32_Processor"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const json& cpu = list["Win32_Processor"][i];
    EXPECT_EQ(cpu["SocketDesignation"], "CPU " + std::to_string(i));
    EXPECT_EQ(cpu["Description"], "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz");
    EXPECT_EQ(cpu["ProcessorId"], "A6060600FFFBEBBF");
    EXPECT_EQ(cpu["MaxClockSpeed"], "4000 MHz");
  }
  EXPECT_EQ(list["Win32_Battery"], json::array());
  // lshw failed for the display class: logged, no controllers.
  EXPECT_EQ(list["Win32_VideoController"], json::array());
  EXPECT_NE(log.text().find("lshw -json -c display -quiet failed: exit status 1: lshw: out of memory"),
            std::string::npos);

  // lsb_release is missing: the release file names the distribution.
  EXPECT_TRUE(log.has("warning lsb_release not available, falling back to /etc/os-release"));
  const json& os = list["Win32_OperatingSystem"][0];
  EXPECT_EQ(os["Caption"], "Rocky Linux 9.3 (Blue Onyx)");
  EXPECT_TRUE(os["InstallDate"].is_null());  // the file system records no birth time
  EXPECT_EQ(list["Win32_PhysicalMemory"][0]["Capacity"], "270184873984");

  // eth0 has two addresses, eth1 none; eth2's only route has flags 0007, so no gateway.
  const json& adapters = list["Win32_NetworkAdapter"];
  const json& configs = list["Win32_NetworkAdapterConfiguration"];
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0]["Name"], "Ethernet Controller E810-XXV for SFP");  // lshw printed objects without a list
  EXPECT_EQ(adapters[1]["NetConnectionID"], "eth0");
  EXPECT_EQ(adapters[2]["NetConnectionID"], "eth2");
  EXPECT_EQ(configs[0]["IPAddress"], json::array({"10.0.0.21"}));
  EXPECT_EQ(configs[1]["IPAddress"], json::array({"10.0.0.22"}));
  EXPECT_EQ(configs[0]["DefaultIPGateway"], json::array({"10.0.0.1"}));
  EXPECT_EQ(configs[2]["DefaultIPGateway"], json::array({nullptr}));
  EXPECT_EQ(configs[0]["DHCPEnabled"], false);
  EXPECT_EQ(configs[2]["DHCPEnabled"], false);  // ip cannot be run for eth2: logged, false
  EXPECT_NE(log.text().find("ip -j address show  eth2"), std::string::npos);
  for (const json& config : configs) {
    EXPECT_EQ(config["DNSServerSearchOrder"], json({"10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(config["DNSDomainSuffixSearchOrder"], json({"example.org", "example.org", "corp.example.org"}));
  }
  // Not behind a local stub: the resolver service is not asked.
  for (const auto& call : server.tools.calls) EXPECT_FALSE(call.starts_with("resolvectl")) << call;
}

// ------------------------------------------------------------ failing sources

TEST(HardwareList, WithoutDmiToolTheDefaultsStandAndProcessorsComeFromLshw) {
  Laptop laptop;
  laptop.dmi_text.clear();
  laptop.tools.answer_text("lshw -json -c processor -quiet",
                           R"([{"id":"cpu","class":"processor","product":"Example CPU 9000","vendor":"Example Inc.",)"
                           R"("capacity":4200000000}])");
  zavro_test::CapturedLog log;
  const json list = get_hardware_list(laptop.sources);
  expect_hardware_shape(list);

  EXPECT_NE(log.text().find("warning dmidecode failed: "), std::string::npos);
  EXPECT_TRUE(log.has("warning no processors found in dmi, trying lshw -json -c processor -quiet"));
  EXPECT_EQ(list["Win32_BIOS"][0].dump(),
            R"({"Manufacturer":null,"Name":null,"SMBIOSBIOSVersion":null,"SerialNumber":null,"Version":null})");
  EXPECT_EQ(list["Win32_ComputerSystem"][0]["Manufacturer"], "N/A");
  EXPECT_EQ(list["Win32_ComputerSystem"][0]["Model"], "N/A");
  EXPECT_EQ(list["Win32_ComputerSystemProduct"][0].dump(), R"({"IdentifyingNumber":null,"Name":"N/A","UUID":"N/A"})");
  EXPECT_EQ(list["Win32_Battery"], json::array());
  EXPECT_EQ(list["Win32_Processor"].dump(),
            R"([{"Description":"Example CPU 9000","Manufacturer":"Example Inc.","MaxClockSpeed":4200000000,)"
            R"("Name":"Example CPU 9000","ProcessorId":"N/A","Revision":0,"SocketDesignation":"CPU 0"}])");
}

TEST(HardwareList, WithoutDmiAndLshwProcessorsComeFromCpuinfo) {
  Laptop laptop;
  laptop.dmi_text.clear();
  const json list = get_hardware_list(laptop.sources);
  // Two logical processors of one package: one entry.
  EXPECT_EQ(list["Win32_Processor"].dump(),
            R"([{"Description":"12th Gen Intel(R) Core(TM) i7-1260P","Manufacturer":"GenuineIntel",)"
            R"("MaxClockSpeed":"N/A","Name":"12th Gen Intel(R) Core(TM) i7-1260P","ProcessorId":"N/A",)"
            R"("Revision":0,"SocketDesignation":"CPU 0"}])");
}

TEST(HardwareList, ProcessorWithoutReadableIdGetsNA) {
  Laptop laptop;
  std::string& dmi = laptop.dmi_text;
  dmi.replace(dmi.find("\tID: A3 06 08 00 FF FB EB BF\n"), 29, "\tID:\n\t\tbroken\n");  // a block, no text
  zavro_test::CapturedLog log;
  const json list = get_hardware_list(laptop.sources);
  ASSERT_EQ(list["Win32_Processor"].size(), 1u);
  EXPECT_EQ(list["Win32_Processor"][0]["ProcessorId"], "N/A");
  EXPECT_EQ(list["Win32_Processor"][0]["Name"], "12th Gen Intel(R) Core(TM) i7-1260P");
  EXPECT_TRUE(log.has("warning Processor 0: the DMI record holds no readable ID"));
}

TEST(HardwareList, VanishedInterfaceIsSkippedAndTheOthersStay) {
  Laptop laptop;
  laptop.macs.erase("wlan0");  // gone between listing and the hardware-address request
  zavro_test::CapturedLog log;
  const json list = get_hardware_list(laptop.sources);
  expect_hardware_shape(list);
  ASSERT_EQ(list["Win32_NetworkAdapter"].size(), 1u);
  EXPECT_EQ(list["Win32_NetworkAdapter"][0]["NetConnectionID"], "docker0");
  EXPECT_NE(log.text().find("warning Skipping network interface wlan0: its hardware address cannot be read: "
                            "SIOCGIFHWADDR of wlan0: No such device"),
            std::string::npos);
}

TEST(HardwareList, FailingCollectorsLeaveTheirClassesEmpty) {
  Laptop laptop;
  laptop.sources.list_interfaces = []() -> std::vector<NetworkInterface> {
    throw std::system_error(EMFILE, std::generic_category(), "getifaddrs failed");
  };
  laptop.sources.disk_drives = []() -> json { throw std::runtime_error("lsblk exploded"); };
  zavro_test::CapturedLog log;
  const json list = get_hardware_list(laptop.sources);
  expect_hardware_shape(list);
  EXPECT_EQ(list["Win32_NetworkAdapter"], json::array());
  EXPECT_EQ(list["Win32_LogicalDisk"], json::array());
  EXPECT_EQ(list["Win32_Processor"].size(), 1u);
  EXPECT_TRUE(log.has("error The network interfaces cannot be listed: getifaddrs failed: Too many open files"));
  EXPECT_TRUE(log.has("error hardware inventory: disk inventory failed: lsblk exploded"));
}

TEST(HardwareList, HostNameFailureIsPassedOn) {
  Laptop laptop;
  laptop.sources.host_identity = []() -> HostIdentity {
    throw std::system_error(EINVAL, std::generic_category(), "gethostname failed");
  };
  EXPECT_THROW(get_hardware_list(laptop.sources), std::system_error);
}

TEST(HardwareList, TextsThatAreNotUtf8AreRepairedOrReplaced) {
  Laptop laptop;
  laptop.tools.answer_text("lshw -json -c display -quiet", "[{\"product\":\"Radeon \xFF\"}]");
  laptop.tools.answer_text("lsb_release -a", "Description:\tDebian \xC3\n");
  const json list = get_hardware_list(laptop.sources);
  ASSERT_EQ(list["Win32_VideoController"].size(), 1u);
  EXPECT_EQ(list["Win32_VideoController"][0]["Name"], "Radeon \xEF\xBF\xBD");
  EXPECT_EQ(list["Win32_OperatingSystem"][0]["Caption"], "not serializable");
}

// ------------------------------------------------------------ this computer

TEST(HardwareList, ThisComputerHasTheSpecifiedShape) {
  const json list = get_hardware_list();
  expect_hardware_shape(list);
  const HostIdentity identity = get_hostname_and_domain();
  EXPECT_EQ(list["Win32_ComputerSystem"][0]["DNSHostName"], identity.host);
  const std::string capacity = list["Win32_PhysicalMemory"][0]["Capacity"];
  EXPECT_FALSE(capacity.empty());
  EXPECT_EQ(capacity.find_first_not_of("0123456789"), std::string::npos) << capacity;
  EXPECT_FALSE(list["Win32_Processor"].empty());  // DMI, lshw or /proc/cpuinfo
  // lsb_release or /etc/os-release names the distribution.
  std::error_code ec;
  if (fs::exists("/usr/bin/lsb_release", ec) || fs::exists("/etc/os-release", ec)) {
    const json& caption = list["Win32_OperatingSystem"][0]["Caption"];
    ASSERT_TRUE(caption.is_string());
    EXPECT_FALSE(caption.get<std::string>().empty());
  }
}

TEST(HardwareList, ThisComputersInterfacesAndHardwareAddresses) {
  const auto interfaces = list_network_interfaces();
  const auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces.end());
  ASSERT_FALSE(lo->ipv4.empty());
  EXPECT_EQ(lo->ipv4[0].address, "127.0.0.1");
  EXPECT_EQ(lo->ipv4[0].netmask, "255.0.0.0");
  EXPECT_EQ(getHwAddr("lo"), "00:00:00:00:00:00");
  try {
    getHwAddr("zvnosuchif0");
    ADD_FAILURE() << "no error for a missing interface";
  } catch (const std::system_error& ex) {
    EXPECT_EQ(ex.code().value(), ENODEV);
  }
}

}  // namespace
