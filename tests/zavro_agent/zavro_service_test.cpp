#include <gtest/gtest.h>

#include "support/connection_file.h"
#include "support/test_support.h"
#include "zavro_agent/build_settings.h"
#include "zavro_agent/utils/time_utils.h"
#include "zavro_agent/zavro_service.h"

using namespace zavro_test;
using zavro_agent::zavro_service::ZavroService;
using json = nlohmann::ordered_json;
namespace time_utils = zavro_agent::utils::time_utils;

namespace {

class ServiceTest : public ::testing::Test {
 protected:
  RecordingClock clock;
  ScopedClock scoped{clock};
  TempDir root;
  ZavroService service{root.path()};

  void write_watchdog(const std::string& action, std::optional<std::string> end) {
    json entry{{"ts", time_utils::local_iso(clock.now())}, {"action", action}};
    if (end) entry["end_ts"] = *end;
    root.write("current_action_json.txt", entry.dump(2));
  }
  std::string in(long long seconds) { return time_utils::local_iso(clock.now() + std::chrono::seconds(seconds)); }
  json watchdog() { return json::parse(read_text(root / "current_action_json.txt")); }
};

}  // namespace

TEST_F(ServiceTest, WatchdogProtectionRules) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    bool is_protected;
  };
  auto entry = [&](const char* action, std::optional<std::string> end) {
    json e{{"ts", in(0)}, {"action", action}};
    if (end) e["end_ts"] = *end;
    return e.dump(2);
  };
  const Case cases[] = {
      {"no file", "", false},
      {"not JSON", "{{{", false},
      {"not an object", "[1,2]", false},
      {"registering is never protected", entry("registering", in(900)), false},
      {"reboot running", entry("reboot", in(600)), true},
      {"update running", entry("update", in(1)), true},
      {"restart ending right now", entry("restart", in(0)), true},
      {"reboot ended", entry("reboot", in(-1)), false},
      {"no end_ts", entry("reboot", std::nullopt), false},
      {"empty end_ts", entry("reboot", std::string()), false},
      {"end_ts with an offset", entry("reboot", "2999-01-01T00:00:00+00:00"), false},
      {"action not a text", R"({"action": 5, "end_ts": "2999-01-01T00:00:00"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root / "current_action_json.txt");
    if (!c.content.empty()) root.write("current_action_json.txt", c.content);
    EXPECT_EQ(service.do_not_touch_watchdog_file(), c.is_protected);
  }
}

TEST_F(ServiceTest, WatchdogEntryIsWrittenInOrderWithItsDuration) {
  const auto now = clock.now();
  root.write("current_action_json.txt", "{}");
  std::filesystem::permissions(root / "current_action_json.txt", std::filesystem::perms::owner_read |
                                                                    std::filesystem::perms::owner_write |
                                                                    std::filesystem::perms::others_read);
  service.update_watchdog_file("registering", 900);
  const std::string text = read_text(root / "current_action_json.txt");
  EXPECT_EQ(text.find("{\n  \"ts\": "), 0u) << text;
  auto e = watchdog();
  EXPECT_EQ(std::vector<std::string>({e.begin().key(), std::next(e.begin()).key(), std::next(e.begin(), 2).key()}),
            std::vector<std::string>({"ts", "action", "end_ts"}));
  EXPECT_EQ(e["ts"], time_utils::local_iso(now));
  EXPECT_EQ(e["end_ts"], time_utils::local_iso(now + std::chrono::seconds(900)));
  // The entry names the running action: the agent's user alone may read it,
  // also when an older, world-readable file is replaced.
  EXPECT_EQ(std::filesystem::status(root / "current_action_json.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The default duration is the service's waiting time; "registering" is replaced.
  service.set_waiting_time(42);
  service.update_watchdog_file("get_next job");
  e = watchdog();
  EXPECT_EQ(e["action"], "get_next job");
  EXPECT_EQ(e["end_ts"], time_utils::local_iso(now + std::chrono::seconds(42)));
}

TEST_F(ServiceTest, ProtectedEntryIsNeitherReplacedNorDeletedUntilItEnds) {
  service.update_watchdog_file("reboot", 600);
  service.update_watchdog_file("get_next job", 60);
  EXPECT_EQ(watchdog()["action"], "reboot");
  service.delete_watchdog_file();
  ASSERT_TRUE(std::filesystem::exists(root / "current_action_json.txt"));

  clock.advance(std::chrono::seconds(601));
  service.update_watchdog_file("get_next job", 60);
  EXPECT_EQ(watchdog()["action"], "get_next job");
  service.delete_watchdog_file();
  EXPECT_FALSE(std::filesystem::exists(root / "current_action_json.txt"));
}

TEST_F(ServiceTest, UnreadableWatchdogFileIsOverwritten) {
  root.write("current_action_json.txt", "not json at all");
  service.update_watchdog_file("registering", 900);
  EXPECT_EQ(watchdog()["action"], "registering");
}

TEST_F(ServiceTest, WakeEventSleep) {
  service.sleep_event = std::make_unique<zavro_agent::utils::WakeEvent>();
  service.sleep_till_event(60);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5, 60}));

  // An event found set when the sleep begins: only the fixed 5 seconds, and it is cleared.
  service.sleep_event->set();
  service.sleep_till_event(60);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5, 60, 5}));
  EXPECT_FALSE(service.sleep_event->is_set());
}

TEST_F(ServiceTest, StopClearsTheRunningFlagAndSetsTheWakeEvent) {
  service.sleep_event = std::make_unique<zavro_agent::utils::WakeEvent>();
  service.start();
  service.stop();
  EXPECT_FALSE(service.isrunning);
  EXPECT_TRUE(service.sleep_event->is_set());
  // A sleep that starts now returns after the 5 fixed seconds.
  service.sleep_till_event(600);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5}));
}

TEST_F(ServiceTest, IdentityIsCreatedOnceAndLoadedAfterwards) {
  ConnectionFileFields fields;
  root.write("zavro_agent_config.ini", make_connection_file_text(fields));
  service.init_jwt_data();
  ASSERT_TRUE(service.identity.agent_uuid);
  ASSERT_TRUE(service.identity.keys);
  EXPECT_EQ(service.session.org_uuid.get(), fields.username);
  EXPECT_EQ(service.identity.jwt_login_server, "https://" + fields.api_server);

  // A UUID file with a line end reads as the same UUID.
  root.write("certs/agent_uuid.txt", *service.identity.agent_uuid + "\n");
  ZavroService again(root.path());
  EXPECT_TRUE(again.load_agent_uuid_and_cert());
  EXPECT_EQ(again.identity.agent_uuid, service.identity.agent_uuid);
}

TEST_F(ServiceTest, IdentityOfAnotherMachineDigestIsReplaced) {
  struct OtherMachine : ZavroService {
    using ZavroService::ZavroService;
    std::string get_machine_guid_hash() override { return std::string(40, 'f'); }
  };
  root.write("zavro_agent_config.ini", make_connection_file_text({}));
  OtherMachine other(root.path());
  other.init_jwt_data();
  ASSERT_TRUE(other.identity.agent_uuid);

  EXPECT_FALSE(service.load_agent_uuid_and_cert());
  service.init_jwt_data();
  ASSERT_TRUE(service.identity.agent_uuid);
  EXPECT_NE(service.identity.agent_uuid, other.identity.agent_uuid);
  EXPECT_EQ(read_text(root / "certs/agent_uuid.txt"), *service.identity.agent_uuid);
  EXPECT_TRUE(service.identity.keys);
}

TEST_F(ServiceTest, DeleteIdentityRemovesTheThreeFiles) {
  root.write("zavro_agent_config.ini", make_connection_file_text({}));
  service.init_jwt_data();
  service.delete_agent_uuid_and_cert();
  EXPECT_FALSE(std::filesystem::exists(root / "certs/agent_uuid.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "certs/agent_private_key.pem"));
  EXPECT_FALSE(std::filesystem::exists(root / "certs/agent_cert.pem"));
  service.delete_agent_uuid_and_cert();  // nothing left to delete: no error
}

TEST_F(ServiceTest, LoginServerFallsBackToLastLoginDataThenToTheDefault) {
  // No connection file: the identity is made for the nil organisation.
  service.init_jwt_data();
  EXPECT_EQ(service.identity.jwt_login_server, zavro_agent::build_settings::DEFAULT_API_HOST);
  EXPECT_EQ(service.session.org_uuid.get(), zavro_agent::zavro_service::NIL_UUID);

  json data{{"lastJwtLoginTimestamp", "2026-12-01T00:00:00"},
            {"jwtLoginCount", 3},
            {"agentUuid", *service.identity.agent_uuid},
            {"orgUuid", "o"},
            {"agentVersion", "2.4.2.87"},
            {"jwt_login_server", "https://last.zavro.test"}};
  root.write("certs/last_login_data.json", data.dump(4));
  service.init_jwt_data();
  EXPECT_EQ(service.identity.jwt_login_server, "https://last.zavro.test");

  // Login data of another agent is ignored and left on disk.
  data["agentUuid"] = "someone-else";
  root.write("certs/last_login_data.json", data.dump(4));
  service.init_jwt_data();
  EXPECT_EQ(service.identity.jwt_login_server, zavro_agent::build_settings::DEFAULT_API_HOST);
  EXPECT_TRUE(std::filesystem::exists(root / "certs/last_login_data.json"));

  root.write("certs/last_login_data.json", "not json");
  EXPECT_FALSE(service.load_last_login_data());
  // Nested deeper than any record: refused, and so are the watchdog file and
  // a registration text of that kind.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  root.write("certs/last_login_data.json", deep);
  EXPECT_FALSE(service.load_last_login_data());
  EXPECT_FALSE(service.validate_register_json(R"({"hardwareList": )" + deep + "}"));
  root.write("current_action_json.txt", R"({"action": "reboot", "x": )" + deep + "}");
  EXPECT_FALSE(service.do_not_touch_watchdog_file());
}

TEST_F(ServiceTest, ServerConfigForChildren) {
  EXPECT_FALSE(service.get_server_config());
  ConnectionFileFields fields;
  root.write("zavro_agent_config.ini", make_connection_file_text(fields));
  service.identity.agent_uuid = "a-uuid";
  service.session.org_uuid = std::optional<std::string>("o-uuid");
  auto config = service.get_server_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->to_json().dump(), json({{"serverHost", "https://" + fields.api_server},
                                  {"username", fields.username},
                                  {"password", fields.password},
                                  {"token", nullptr},
                                  {"agent_uuid", "a-uuid"},
                                  {"org_uuid", "o-uuid"}})
                                .dump());
}

TEST_F(ServiceTest, RegistrationInventoryIsTheFullInventory) {
  service.init_jwt_data();  // as at start-up: the identity (and certs/) exists before any registration
  const auto text = service.get_register_json();
  ASSERT_TRUE(text);
  EXPECT_TRUE(service.validate_register_json(text));
  EXPECT_EQ(json::parse(*text), json::parse(read_text(root / "certs/full_inventory_for_registratioin.json")));
}
