#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/test_support.h"
#include "zavro_agent/inventory/linux_hardware_network.h"
#include "zavro_agent/inventory/linux_hardware_sources.h"
#include "zavro_agent/inventory/linux_hardware_system.h"

namespace {

using namespace zavro_agent::inventory;
using zavro_agent::utils::process_runner::CapturedRun;

// ------------------------------------------------------------ routes

TEST(DefaultGateway, OnlyTheDefaultRouteWithFlags0003OfTheInterface) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n"
      "eth0\t00000000\t0202A8C0\t0003\t0\t0\t0\t00000000\n"
      "eth2\t00000000\t0102A8C0\t0007\t0\t0\t0\t00000000\n";
  EXPECT_EQ(default_gateway_from_routes(table, "eth0"), "192.168.2.1");
  EXPECT_EQ(default_gateway_from_routes(table, "eth1"), "192.168.1.1");
  EXPECT_TRUE(default_gateway_from_routes(table, "eth2").is_null());
  EXPECT_TRUE(default_gateway_from_routes(table, "eth").is_null());
  EXPECT_TRUE(default_gateway_from_routes("", "eth0").is_null());
  EXPECT_THROW(default_gateway_from_routes("eth0 00000000 XYZ 0003\n", "eth0"), std::invalid_argument);
}

TEST(DefaultGateway, UnreadableRouteTableGivesNullAndALogLine) {
  HardwareSources sources;
  sources.root = "/nonexistent-zavro-root";
  zavro_test::CapturedLog log;
  EXPECT_TRUE(getDefaultGateway(sources, "eth0").is_null());
  EXPECT_NE(log.text().find("getDefaultGateway failed"), std::string::npos);
}

// ------------------------------------------------------------ DNS

TEST(DnsAddress, ValidAddresses) {
  struct Case {
    const char* text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", true},         {"255.255.255.255", true}, {"0.0.0.0", true},          {"256.1.1.1", false},
      {"1.2.3", false},           {"1.2.3.4.5", false},      {"1..3.4", false},          {"a.b.c.d", false},
      {"fd00::1", true},          {"2001:db8::53", true},    {"::1", true},              {"fritz.box", false},
      {"10.0.0.1 10.0.0.2", false}, {"", false},             {"fe80::1%eth0", false},    {"abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_dns_address(c.text), c.valid) << c.text;
}

TEST(ResolvConf, ServersAndDomainsWithDuplicatesKept) {
  const auto found = parse_resolv_conf(
      "# comment\n  nameserver 10.0.0.1  \nnameserver\nnameserver 10.0.0.2 # x\n"
      "domain example.org\nsearch example.org b.example.org\noptions edns0\n");
  EXPECT_EQ(found.servers, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(found.domains, (std::vector<std::string>{"example.org", "example.org", "b.example.org"}));
}

TEST(ResolverStatus, ServerSectionsAndDomains) {
  DnsConfiguration found;
  collect_resolver_status(
      "Global\n"
      "       DNS Servers: 10.0.0.1\n"
      "                    10.0.0.2\n"
      "                    10.0.0.1\n"
      "        DNS Domain: (null)\n"
      "Link 2 (eth0)\n"
      "    10.9.9.9\n"
      "Current DNS Server: 10.0.0.3\n"
      "       DNS Servers: 10.0.0.4 10.0.0.5\n"
      "    Search Domains: corp.example.org example.org\n"
      "        DNS Domain: example.org\n",
      found);
  // 10.9.9.9 stands after a line that ends the server section; servers listed
  // on one line (as current resolvectl prints them) are each taken.
  EXPECT_EQ(found.servers, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}));
  EXPECT_EQ(found.domains, (std::vector<std::string>{"corp.example.org", "example.org"}));
}

struct FakeRunner {
  std::vector<std::string> calls;
  std::string resolvectl_output;
  int resolvectl_status = 0;
  std::string systemd_resolve_output;

  HardwareSources::ToolRunner runner() {
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      calls.push_back(argv[0]);
      if (argv[0] == "resolvectl") return CapturedRun{true, resolvectl_status, false, resolvectl_output, ""};
      if (argv[0] == "systemd-resolve" && !systemd_resolve_output.empty())
        return CapturedRun{true, 0, false, systemd_resolve_output, ""};
      return CapturedRun{false, -1, false, "", "not found"};
    };
  }
};

HardwareSources sources_with_resolv_conf(const zavro_test::TempDir& root, const std::string& resolv_conf,
                                         FakeRunner& runner) {
  HardwareSources sources;
  sources.root = root.path();
  sources.run = runner.runner();
  if (!resolv_conf.empty()) root.write("etc/resolv.conf", resolv_conf);
  return sources;
}

TEST(DnsConfiguration, StubResolverIsLookedThrough) {
  zavro_test::TempDir root;
  FakeRunner runner;
  runner.resolvectl_output = "Global\n       DNS Servers: 10.0.0.1\n                    10.0.0.2\n"
                             "        DNS Domain: (null)\n";
  zavro_test::CapturedLog log;
  const auto found = get_dns_configuration(
      sources_with_resolv_conf(root, "nameserver 127.0.0.53\nsearch home.arpa\n", runner));
  EXPECT_EQ(found.servers, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(found.domains, (std::vector<std::string>{"home.arpa"}));  // the service named none: kept
  EXPECT_TRUE(log.has("debug Detected systemd-resolved stub resolver, querying actual DNS servers"));
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"resolvectl"}));
}

TEST(DnsConfiguration, FailingResolverToolsKeepResolvConf) {
  zavro_test::TempDir root;
  FakeRunner runner;
  runner.resolvectl_status = 1;
  zavro_test::CapturedLog log;
  const auto found =
      get_dns_configuration(sources_with_resolv_conf(root, "nameserver 127.0.0.1\nnameserver 9.9.9.9\n", runner));
  EXPECT_EQ(found.servers, (std::vector<std::string>{"127.0.0.1", "9.9.9.9"}));
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"resolvectl", "systemd-resolve"}));
  EXPECT_TRUE(log.has("debug Could not retrieve DNS from systemd-resolved"));
}

TEST(DnsConfiguration, OlderResolverToolIsTheSecondChoice) {
  zavro_test::TempDir root;
  FakeRunner runner;
  runner.resolvectl_status = 127;
  runner.systemd_resolve_output = "Link 2 (eth0)\n  Current DNS Server: fd00::53\n  DNS Domain: lan\n";
  const auto found = get_dns_configuration(sources_with_resolv_conf(root, "nameserver 127.0.0.53\n", runner));
  EXPECT_EQ(found.servers, (std::vector<std::string>{"fd00::53"}));
  EXPECT_EQ(found.domains, (std::vector<std::string>{"lan"}));
}

TEST(DnsConfiguration, MissingResolvConfGivesEmptyListsAndALogLine) {
  zavro_test::TempDir root;
  FakeRunner runner;
  zavro_test::CapturedLog log;
  const auto found = get_dns_configuration(sources_with_resolv_conf(root, "", runner));
  EXPECT_TRUE(found.servers.empty());
  EXPECT_TRUE(found.domains.empty());
  EXPECT_TRUE(log.has("warning Failed to read /etc/resolv.conf"));
  EXPECT_TRUE(runner.calls.empty());
}

// ------------------------------------------------------------ ip, lshw

TEST(IpJson, DhcpFromTheFirstAddressEntry) {
  struct Case {
    const char* text;
    bool dhcp;
  };
  const std::vector<Case> cases = {
      {R"([{"addr_info":[{"family":"inet","dynamic":true},{"family":"inet6"}]}])", true},
      {R"([{"addr_info":[{"family":"inet"},{"family":"inet","dynamic":true}]}])", false},
      {R"([{"addr_info":[]}])", false},
      {R"([{"ifname":"eth0"}])", false},
      {R"([])", false},
      {R"([{"addr_info":[{"dynamic":"yes"}]}])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dhcp_enabled_from_ip_json(c.text), c.dhcp) << c.text;
}

TEST(LshwOutput, ListsSingleObjectsAndBareSequences) {
  EXPECT_EQ(parse_lshw_output(R"([{"id":"a"},{"id":"b"}])").size(), 2u);
  EXPECT_EQ(parse_lshw_output(R"(  {"id":"a"}  )"), json::array({{{"id", "a"}}}));
  EXPECT_EQ(parse_lshw_output("{\"id\":\"a\"},\n{\"id\":\"b\"}\n").size(), 2u);
  EXPECT_EQ(parse_lshw_output("[]"), json::array());
  EXPECT_EQ(parse_lshw_output(R"([1, {"id":"a"}])").size(), 1u);
  EXPECT_THROW(parse_lshw_output(""), json::parse_error);
  EXPECT_THROW(parse_lshw_output("WARNING: you should run this program as super-user."), json::parse_error);
}

TEST(LshwOutput, FailingToolGivesAnEmptyListAndALogLine) {
  HardwareSources sources;
  sources.run = [](const std::vector<std::string>&, std::chrono::milliseconds) {
    return CapturedRun{true, 0, true, "", ""};
  };
  zavro_test::CapturedLog log;
  EXPECT_EQ(get_lshw_as_json(sources, "display"), json::array());
  EXPECT_TRUE(log.has("warning lshw -json -c display -quiet failed: timed out"));
}

// ------------------------------------------------------------ release, memory, processors

TEST(Release, LsbReleaseLines) {
  const json facts = parse_lsb_release(
      "No LSB modules are available.\nDistributor ID:\tDebian\nDescription:\tDebian GNU/Linux 12 (bookworm)\n"
      "Release:\t12\nCodename:\tbookworm\nNote: a: b\n");
  EXPECT_EQ(facts.dump(), R"x({"Distributor ID":"Debian","Description":"Debian GNU/Linux 12 (bookworm)",)x"
                          R"("Release":"12","Codename":"bookworm","Note":"a: b"})");
}

TEST(Release, OsReleaseFile) {
  EXPECT_EQ(parse_os_release("NAME=\"Ubuntu\"\n  ID=ubuntu\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nVERSION_ID=\"22.04\"\n"
                             "VERSION_CODENAME=jammy\n# comment\n")
                .dump(),
            R"({"Distributor ID":"Ubuntu","Description":"Ubuntu 22.04.3 LTS","Release":"22.04","Codename":"jammy"})");
  EXPECT_EQ(parse_os_release("ID=\"OPENSUSE-leap\"\n").dump(),
            R"({"Distributor ID":"Opensuse-leap","Description":"","Release":"","Codename":""})");
}

TEST(Release, NoToolAndNoFileGiveAnEmptyObject) {
  zavro_test::TempDir root;
  HardwareSources sources;
  sources.root = root.path();
  sources.run = [](const std::vector<std::string>&, std::chrono::milliseconds) {
    return CapturedRun{true, 127, false, "", "lsb_release: command not found"};
  };
  zavro_test::CapturedLog log;
  EXPECT_EQ(get_lsb_release(sources), json::object());
  EXPECT_TRUE(log.has("warning /etc/os-release not found"));
}

TEST(CreationDate, BirthTimesOfTheRootDirectory) {
  struct Case {
    CapturedRun run;
    bool has_date;
    const char* log;
  };
  const std::vector<Case> cases = {
      {{true, 0, false, "1693564800\n", ""}, true, nullptr},
      {{true, 0, false, "0\n", ""}, false, "is too old"},
      {{true, 0, false, "1000000000\n", ""}, false, "is too old"},  // 2001
      {{true, 0, false, "-\n", ""}, false, "get_creation_date / failed"},
      {{true, 1, false, "", "stat: cannot stat"}, false, "get_creation_date / failed"},
      {{true, -9, true, "", ""}, false, "get_creation_date / failed"},
      {{false, -1, false, "", "not found"}, false, "get_creation_date / failed"},
  };
  for (const auto& c : cases) {
    HardwareSources sources;
    sources.run = [&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      EXPECT_EQ(argv, (std::vector<std::string>{"stat", "-c", "%W", "/"}));
      return c.run;
    };
    zavro_test::CapturedLog log;
    const json date = get_creation_date(sources, "/");
    EXPECT_EQ(date.is_string(), c.has_date) << c.run.out;
    if (date.is_string()) {
      EXPECT_EQ(date.get<std::string>().size(), 14u);
    } else {
      EXPECT_TRUE(date.is_null());
      EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
  }
}

TEST(Meminfo, TotalInBytes) {
  EXPECT_EQ(total_memory_from_meminfo("MemTotal:       16303548 kB\nMemFree: 1 kB\n"), 16303548ULL * 1024);
  EXPECT_EQ(total_memory_from_meminfo("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(total_memory_from_meminfo("MemTotal: lots\n"), std::nullopt);
}

TEST(Cpuinfo, OnePackagePerPhysicalId) {
  const std::string two_sockets =
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: EPYC A\nphysical id\t: 0\n\n"
      "processor\t: 1\nvendor_id\t: AuthenticAMD\nmodel name\t: EPYC A\nphysical id\t: 0\n\n"
      "processor\t: 2\nvendor_id\t: AuthenticAMD\nmodel name\t: EPYC B\nphysical id\t: 1\n\n";
  const auto packages = packages_from_cpuinfo(two_sockets);
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0].model_name, "EPYC A");
  EXPECT_EQ(packages[1].model_name, "EPYC B");
  EXPECT_EQ(packages[1].vendor, "AuthenticAMD");

  // No physical id (many ARM kernels, some virtual machines): one package.
  const auto arm = packages_from_cpuinfo("processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n");
  ASSERT_EQ(arm.size(), 1u);
  EXPECT_EQ(arm[0].model_name, "");
  EXPECT_TRUE(packages_from_cpuinfo("").empty());
}

}  // namespace
