// Snapshots of services and ports: gathering, saving, comparing, with the
// listings injected; the socket tables read from a /proc tree of the test's own.
#include "zavro_agent/actions/state/state_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/captured_log.h"
#include "support/fake_systemctl.h"
#include "support/test_support.h"
#include "zavro_agent/actions/system_service/service_manager.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::state {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using system_service::DelayedReadiness;
using system_service::ServiceListing;
using zavro_test::read_text;
using zavro_test::TempDir;

using zavro_test::ScopedSystemName;

json service(const std::string& name) { return {{"name", name}, {"state", "running"}}; }
SocketEntry sock(const std::string& address, int port, std::optional<std::string> owner = "sshd") {
  return {address, port, true, std::move(owner)};
}

// A computer whose services and sockets the test sets.
class StateTest : public ::testing::Test {
 protected:
  StateSystem system() {
    StateSystem s;
    s.running_services = [this] { return services_; };
    s.sockets = [this](Protocol p) { return p == Protocol::Tcp ? tcp_ : udp_; };
    s.uptime_seconds = [] { return std::optional<double>(86400); };
    s.platform_description = [] { return std::string("Linux-6.1.0-test-x86_64"); };
    return s;
  }
  StateRequest named(const std::string& name) {
    StateRequest r;
    r.state_name = name;
    return r;
  }
  StateOutcome save(const StateRequest& r) { return save_state(r, root_.path(), system()); }
  StateOutcome check(const StateRequest& r) { return check_state(r, root_.path(), nullptr, system()); }

  ScopedSystemName linux_{"Linux"};
  TempDir root_;
  ServiceListing services_{true, "", {service("cron"), service("ssh")}};
  SocketListing tcp_{true, "", {sock("0.0.0.0", 22), sock("::", 22), sock("127.0.0.1", 631, std::nullopt),
                               sock("0.0.0.0", 49152), {"0.0.0.0", 80, false, std::nullopt}}};
  SocketListing udp_{true, "", {sock("0.0.0.0", 68, "dhclient"), sock("0.0.0.0", 60000)}};
};

TEST_F(StateTest, SaveWritesTheSnapshotFile) {
  const StateOutcome out = save(named("before-update"));
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.message, "State 'before-update' saved successfully with 2 services, 4 TCP ports, and 1 UDP ports");
  const fs::path file = root_ / "saved_states/before-update.json";
  EXPECT_EQ(out.data, (json{{"state_name", "before-update"}, {"state_file", file.string()}, {"services_count", 2},
                            {"tcp_ports_count", 4}, {"udp_ports_count", 1}}));
  const json snapshot = json::parse(read_text(file));
  std::vector<std::string> keys;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state_name", "timestamp", "platform", "services", "tcp_ports", "udp_ports"}));
  EXPECT_EQ(snapshot["platform"], "Linux-6.1.0-test-x86_64");
  EXPECT_EQ(snapshot["services"], json::array({service("cron"), service("ssh")}));
  // Ports from 49152 up are left out; the owner's name is null when unreadable, absent without an owner.
  EXPECT_EQ(snapshot["tcp_ports"], json::parse(R"([
      {"port": 22, "address": "0.0.0.0", "process_name": "sshd"},
      {"port": 22, "address": "::", "process_name": "sshd"},
      {"port": 631, "address": "127.0.0.1", "process_name": null},
      {"port": 80, "address": "0.0.0.0"}])"));
  EXPECT_TRUE(read_text(file).starts_with("{\n  \"state_name\": \"before-update\",\n"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StateTest, IgnoreListsLeaveServicesAndPortsOut) {
  StateRequest r = named("x");
  r.ignore_services = {"cron"};
  r.ignore_tcp_ports = {22};
  r.ignore_udp_ports = {68};
  ASSERT_TRUE(save(r).ok);
  const json snapshot = json::parse(read_text(root_ / "saved_states/x.json"));
  EXPECT_EQ(snapshot["services"], json::array({service("ssh")}));
  EXPECT_EQ(snapshot["tcp_ports"].size(), 2u);
  EXPECT_TRUE(snapshot["udp_ports"].empty());
}

TEST_F(StateTest, CheckReportsWhatAppearedAndDisappeared) {
  ASSERT_TRUE(save(named("s")).ok);
  services_.services = {service("ssh"), service("nginx")};  // cron gone, nginx new
  tcp_.sockets = {sock("0.0.0.0", 22), sock("127.0.0.1", 631, std::nullopt), sock("0.0.0.0", 80, "nginx"),
                  sock("0.0.0.0", 443, "nginx")};  // IPv6 22 gone, 443 new; 80 now has an owner
  const StateOutcome out = check(named("s"));
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.message,
            "State comparison complete: 1 services added, 1 services removed, 1 TCP ports added, 1 TCP ports removed, "
            "0 UDP ports added, 0 UDP ports removed");
  const json& r = out.data;
  EXPECT_EQ(r["state_name"], "s");
  EXPECT_TRUE(r["saved_timestamp"].is_string());
  EXPECT_EQ(r["has_changes"], true);
  EXPECT_EQ(r["delta"]["services"]["added"], json::array({service("nginx")}));
  EXPECT_EQ(r["delta"]["services"]["removed"], json::array({service("cron")}));
  EXPECT_EQ(r["delta"]["tcp_ports"]["removed"], json::parse(R"([{"port": 22, "address": "::", "process_name": "sshd"}])"));
  // An unchanged entry shows its current form.
  const json unchanged = r["delta"]["tcp_ports"]["unchanged"];
  EXPECT_TRUE(std::find(unchanged.begin(), unchanged.end(),
                        json{{"port", 80}, {"address", "0.0.0.0"}, {"process_name", "nginx"}}) != unchanged.end());
  EXPECT_EQ(r["summary"], (json{{"services_added", 1}, {"services_removed", 1}, {"tcp_ports_added", 1},
                                {"tcp_ports_removed", 1}, {"udp_ports_added", 0}, {"udp_ports_removed", 0}}));
}

TEST_F(StateTest, IncludeOnlyListsNarrowTheComparison) {
  ASSERT_TRUE(save(named("s")).ok);
  services_.services.push_back(service("nginx"));
  tcp_.sockets.push_back(sock("0.0.0.0", 443));
  StateRequest r = named("s");
  r.include_only_services = {"ssh"};
  r.include_only_tcp_ports = {22};
  const StateOutcome out = check(r);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.data["has_changes"], false);
  EXPECT_EQ(out.data["delta"]["services"]["unchanged"], json::array({service("ssh")}));
  EXPECT_EQ(out.data["delta"]["tcp_ports"]["unchanged"].size(), 2u);  // 22 on both addresses
}

TEST_F(StateTest, ANeverSavedStateStartsEmptySoEverythingIsAdded) {
  const StateOutcome out = check(named("fresh"));
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.data["summary"]["services_added"], 2);
  EXPECT_EQ(out.data["summary"]["tcp_ports_added"], 4);
  EXPECT_EQ(out.data["has_changes"], true);
  const json empty = json::parse(read_text(root_ / "saved_states/fresh.json"));
  EXPECT_TRUE(empty["services"].empty());
  EXPECT_TRUE(empty["tcp_ports"].empty());
}

TEST_F(StateTest, AFailedListingIsReportedNotComparedAsEverythingGone) {
  ASSERT_TRUE(save(named("s")).ok);
  const std::string saved = read_text(root_ / "saved_states/s.json");
  services_ = {false, "systemctl list-units ended with exit status 1: Failed to connect to bus", {}};
  zavro_test::CapturedLog log;
  StateOutcome out = check(named("s"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message,
            "Error checking state 's': the running services could not be listed: systemctl list-units ended with exit "
            "status 1: Failed to connect to bus");
  EXPECT_TRUE(out.data.is_null());
  // Nor is a snapshot saved from a failed listing.
  out = save(named("s"));
  EXPECT_FALSE(out.ok);
  EXPECT_THAT(out.message, HasSubstr("Error saving state 's': the running services could not be listed"));
  EXPECT_EQ(read_text(root_ / "saved_states/s.json"), saved);

  services_.ok = true;
  udp_ = {false, "cannot read /proc/net/udp", {}};
  out = check(named("s"));
  EXPECT_FALSE(out.ok);
  EXPECT_THAT(out.message, HasSubstr("the open UDP ports could not be listed: cannot read /proc/net/udp"));
}

// Hosts where systemctl exists but systemd may not run (containers, WSL):
// the real Linux branch against a stand-in systemctl and runtime directory.
TEST_F(StateTest, WithoutARunningServiceManagerNeitherSideHoldsServices) {
  zavro_test::FakeSystemctl systemctl;
  StateSystem s = system();
  s.running_services = [&] {
    system_service::ServiceSystem tools;
    tools.systemctl = systemctl.path();
    tools.systemd_runtime_directory = systemctl.runtime_directory();
    return system_service::ServiceManager::list_running_services(tools);
  };
  // Snapshots written by this build, with and without services.
  services_.services = {service("cron")};
  tcp_.sockets = {sock("0.0.0.0", 22)};
  ASSERT_TRUE(save(named("with")).ok);
  services_.services = {};
  ASSERT_TRUE(save(named("without")).ok);
  const std::string with_services = read_text(root_ / "saved_states/with.json");
  const std::string without_services = read_text(root_ / "saved_states/without.json");

  struct Row {
    const char* name;
    bool systemd_runs;
    bool listing_fails;
    bool save_ok;
    bool check_with_ok;     // against the saved snapshot with services
    bool check_without_ok;  // against the one without
    std::size_t saved_services;
  };
  const Row rows[] = {
      {"systemd runs, listing works", true, false, true, true, true, 1},
      {"systemd runs, listing fails", true, true, false, false, false, 0},
      {"no systemd, listing fails", false, true, true, false, true, 0},
      {"no systemd, a listing that works all the same", false, false, true, true, true, 1},
  };
  tcp_.sockets = {sock("0.0.0.0", 22), sock("0.0.0.0", 8080, "web")};  // 8080 is new since the snapshots
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(systemctl.runtime_directory());
    if (!row.systemd_runs) systemctl.stop_systemd();
    systemctl.mend_listing();
    if (row.listing_fails) systemctl.fail_listing();
    systemctl.list_units("cron.service loaded active running cron\n");
    root_.write("saved_states/with.json", with_services);
    root_.write("saved_states/without.json", without_services);

    const StateOutcome saved = save_state(named("now"), root_.path(), s);
    EXPECT_EQ(saved.ok, row.save_ok) << saved.message;
    if (saved.ok) {
      EXPECT_EQ(saved.data["services_count"], row.saved_services);
      EXPECT_EQ(json::parse(read_text(root_ / "saved_states/now.json"))["services"].size(), row.saved_services);
    } else {
      EXPECT_THAT(saved.message, HasSubstr("Error saving state 'now': the running services could not be listed: "
                                           "systemctl list-units ended with exit status 1"));
    }

    for (const bool with : {true, false}) {
      const std::string state = with ? "with" : "without";
      const StateOutcome checked = check_state(named(state), root_.path(), nullptr, s);
      EXPECT_EQ(checked.ok, with ? row.check_with_ok : row.check_without_ok) << state << ": " << checked.message;
      if (!checked.ok) {
        EXPECT_THAT(checked.message,
                    HasSubstr("Error checking state '" + state + "': the running services could not be listed"));
        EXPECT_TRUE(checked.data.is_null());
        continue;
      }
      // Ports are compared as usual.
      EXPECT_EQ(checked.data["delta"]["tcp_ports"]["added"],
                json::parse(R"([{"port": 8080, "address": "0.0.0.0", "process_name": "web"}])"))
          << state;
      EXPECT_EQ(checked.data["has_changes"], true) << state;
      const json& services = checked.data["delta"]["services"];
      if (row.saved_services == 0) {
        EXPECT_EQ(services, (json{{"added", json::array()}, {"removed", json::array()}, {"unchanged", json::array()}}))
            << state;
      } else {
        EXPECT_EQ(services["removed"].size() + services["unchanged"].size(), with ? 1u : 0u) << state;
      }
    }
    // A check never changes a saved snapshot.
    EXPECT_EQ(read_text(root_ / "saved_states/with.json"), with_services);
  }
}

TEST_F(StateTest, BrokenSnapshotFilesGiveAClearError) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"services\": [", "is not valid JSON"},
      {"[1, 2]", "is not a JSON object"},
      {"{\"services\": {}}", "'services' is not a list"},
      {"{\"services\": [{\"state\": \"running\"}]}", "an entry of 'services' is malformed"},
      {"{\"tcp_ports\": [{\"port\": \"22\", \"address\": \"::\"}]}", "an entry of 'tcp_ports' is malformed"},
      {"{\"udp_ports\": [{\"port\": 53}]}", "an entry of 'udp_ports' is malformed"},
  };
  for (const auto& [text, reason] : cases) {
    root_.write("saved_states/bad.json", text);
    const StateOutcome out = check(named("bad"));
    EXPECT_FALSE(out.ok) << text;
    EXPECT_THAT(out.message, HasSubstr("Error checking state 'bad': the saved state ")) << text;
    EXPECT_THAT(out.message, HasSubstr(reason)) << text;
    EXPECT_EQ(read_text(root_ / "saved_states/bad.json"), text);  // never replaced
  }
  // A saved snapshot without lists compares as empty.
  root_.write("saved_states/bare.json", "{\"timestamp\": \"2026-01-01T00:00:00\"}");
  const StateOutcome out = check(named("bare"));
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.data["saved_timestamp"], "2026-01-01T00:00:00");
  EXPECT_EQ(out.data["summary"]["services_added"], 2);
}

TEST_F(StateTest, NamesThatLeaveTheFolderAreRefused) {
  for (const std::string name : {"../escape", "a/b", "..", "a\\b"}) {
    EXPECT_THAT(save(named(name)).message, HasSubstr("Error saving state '" + name + "': the state name may not"));
    EXPECT_THAT(check(named(name)).message, HasSubstr("Error checking state '" + name + "': the state name may not"));
  }
  EXPECT_FALSE(fs::exists(root_ / "escape.json"));
  EXPECT_FALSE(fs::exists(root_ / "saved_states"));
  // The empty name is a name like any other.
  EXPECT_TRUE(save(named("")).ok);
  EXPECT_TRUE(fs::exists(root_ / "saved_states/.json"));
}

TEST_F(StateTest, TheUnnamedStateLivesInTheWorkDirectory) {
  StateRequest r;
  r.work_directory = root_ / "work/17";
  fs::create_directories(r.work_directory);
  const StateOutcome saved = save(r);
  ASSERT_TRUE(saved.ok);
  EXPECT_EQ(saved.data["state_name"], "save_state");
  EXPECT_EQ(saved.data["state_file"], (root_ / "work/17/save_state.json").string());
  const StateOutcome checked = check(r);
  ASSERT_TRUE(checked.ok);
  EXPECT_TRUE(checked.data["state_name"].is_null());
  EXPECT_EQ(checked.data["has_changes"], false);
}

TEST(StateDelta, KeysAreNamesAndPortAddressPairsTheLastEntryStanding) {
  const json saved = {{"services", {{{"name", "a"}, {"state", "old"}}, {{"name", "b"}}}},
                      {"tcp_ports", {{{"port", 22}, {"address", "0.0.0.0"}}, {{"port", 22}, {"address", "::"}}}}};
  const json current = {{"services", {{{"name", "a"}, {"state", "x"}}, {{"name", "a"}, {"state", "new"}}}},
                        {"tcp_ports", {{{"port", 22}, {"address", "0.0.0.0"}}}},
                        {"udp_ports", {{{"port", 53}, {"address", "127.0.0.53"}}}}};
  const json d = calculate_delta(saved, current);
  EXPECT_EQ(d["services"]["unchanged"], json::array({{{"name", "a"}, {"state", "new"}}}));
  EXPECT_EQ(d["services"]["removed"], json::array({{{"name", "b"}}}));
  EXPECT_EQ(d["tcp_ports"]["removed"], json::array({{{"port", 22}, {"address", "::"}}}));
  EXPECT_EQ(d["udp_ports"]["added"].size(), 1u);
}

TEST(StateReport, LinesForTheOperator) {
  // The log names each changed entry with its details, "N/A" for what is missing.
  const json result = {
      {"delta",
       {{"services", {{"added", {{{"name", "nginx"}}}}, {"removed", json::array()}, {"unchanged", json::array()}}},
        {"tcp_ports",
         {{"added", json::array()}, {"removed", {{{"port", 22}, {"address", "::"}}}}, {"unchanged", json::array()}}},
        {"udp_ports", {{"added", json::array()}, {"removed", json::array()}, {"unchanged", json::array()}}}}},
      {"summary",
       {{"services_added", 1}, {"services_removed", 0}, {"tcp_ports_added", 0}, {"tcp_ports_removed", 1},
        {"udp_ports_added", 0}, {"udp_ports_removed", 0}}}};
  zavro_test::CapturedLog log;
  report_check_state_to_status_update(nullptr, result);
  EXPECT_TRUE(log.has("info   + nginx (N/A)"));
  EXPECT_TRUE(log.has("info   - :::22 (N/A)"));
}

TEST_F(StateTest, WindowsWaitsForDelayedServicesOfTheSavedStateAfterARecentBoot) {
  ASSERT_TRUE(save(named("s")).ok);
  ScopedSystemName windows("Windows");
  zavro_test::RecordingClock clock;
  zavro_test::ScopedClock scoped(clock);
  StateSystem s = system();
  s.uptime_seconds = [] { return std::optional<double>(90); };
  int asked = 0;
  s.delayed_services_ready = [&] {
    ++asked;
    // ssh (in the saved state) comes up on the third question; other stays down.
    return DelayedReadiness{false, "", asked < 3 ? std::vector<std::string>{"ssh", "other"}
                                                 : std::vector<std::string>{"other"}};
  };
  auto& reporter = utils::generic_status_update::GenericStatusUpdate::fresh();
  const StateOutcome out = check_state(named("s"), root_.path(), &reporter, s);
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{20, 20}));

  asked = -100;  // never comes up
  clock.sleeps();
  const StateOutcome late = check_state(named("s"), root_.path(), &reporter, s);
  ASSERT_TRUE(late.ok);
  EXPECT_EQ(clock.sleeps().size(), 2u + 15u);
  reporter.shutdown();
}

// ---------------------------------------------------------------------------
// The socket tables
// ---------------------------------------------------------------------------

constexpr const char* TCP_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(SocketListing, ReadsListeningSocketsAndTheirOwners) {
  TempDir proc;
  proc.write("net/tcp", std::string(TCP_HEADER) +
                            "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1\n"
                            "   1: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1002 1\n"
                            "   2: 0100007F:0016 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 1003 1\n");
  proc.write("net/tcp6", std::string(TCP_HEADER) +
                             "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A "
                             "00000000:00000000 00:00000000 00000000     0        0 1004 1\n"
                             "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A "
                             "00000000:00000000 00:00000000 00000000     0        0 0 1\n");
  proc.write("net/udp", std::string(TCP_HEADER) +
                            "  5: 3500007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 2001 2\n");
  proc.write("412/comm", "sshd\n");
  fs::create_directories(proc / "412/fd");
  fs::create_symlink("socket:[1001]", proc / "412/fd/3");
  fs::create_symlink("socket:[1004]", proc / "412/fd/4");
  fs::create_symlink("/dev/null", proc / "412/fd/0");
  fs::create_directories(proc / "413/fd");  // its name cannot be read
  fs::create_symlink("socket:[2001]", proc / "413/fd/7");

  const SocketListing tcp = list_sockets(Protocol::Tcp, proc.path());
  ASSERT_TRUE(tcp.ok) << tcp.error;
  ASSERT_EQ(tcp.sockets.size(), 4u);
  auto expect = [](const SocketEntry& e, const char* address, int port, bool owner, std::optional<std::string> name) {
    EXPECT_EQ(e.address, address);
    EXPECT_EQ(e.port, port);
    EXPECT_EQ(e.has_owner, owner);
    EXPECT_EQ(e.process_name, name);
  };
  expect(tcp.sockets[0], "0.0.0.0", 22, true, "sshd");
  expect(tcp.sockets[1], "127.0.0.1", 631, false, std::nullopt);
  expect(tcp.sockets[2], "::", 22, true, "sshd");
  expect(tcp.sockets[3], "::ffff:127.0.0.1", 8080, false, std::nullopt);

  // No udp6 table (no IPv6): only the IPv4 sockets.
  const SocketListing udp = list_sockets(Protocol::Udp, proc.path());
  ASSERT_TRUE(udp.ok);
  ASSERT_EQ(udp.sockets.size(), 1u);
  expect(udp.sockets[0], "127.0.0.53", 53, true, std::nullopt);
}

TEST(SocketListing, AnUnreadableOrBrokenTableFailsTheListing) {
  TempDir proc;
  EXPECT_FALSE(list_sockets(Protocol::Tcp, proc.path()).ok);
  proc.write("net/tcp", std::string(TCP_HEADER) + "   0: 0000:0016 00000000:0000 0A 0 0 0 0 0 1001 1\n");
  const SocketListing broken = list_sockets(Protocol::Tcp, proc.path());
  EXPECT_FALSE(broken.ok);
  EXPECT_THAT(broken.error, HasSubstr("bad local address"));
}

TEST(SocketListing, ThisMachinesTablesAreReadable) {
  const SocketListing tcp = list_sockets(Protocol::Tcp);
  EXPECT_TRUE(tcp.ok) << tcp.error;
}

}  // namespace
}  // namespace zavro_agent::actions::state
