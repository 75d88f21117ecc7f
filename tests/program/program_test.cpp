// The real program, run in an agent root as the service manager runs it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/connection_file.h"
#include "support/test_server.h"
#include "support/test_support.h"

using namespace zavro_test;

namespace {
std::string info_log(const TempDir& root) { return read_text(root / "log/core_service-INFO.log"); }
}  // namespace

TEST(Program, VersionPrintsTheBuiltInVersionAndStartsNothing) {
  TempDir root;
  root.write("package.ini", "version = 3.0.1\n");
  auto r = run_program({service_binary(), "--version"}, root.path());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "Zavro Agent Version: 2.4.2.87\n");
  EXPECT_FALSE(fs::exists(root / "log"));
}

TEST(Program, UnknownOptionPrintsUsageAndExitsWith2) {
  TempDir root;
  auto r = run_program({service_binary(), "--no-such-option"}, root.path());
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.output.find("Usage"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("--version"), std::string::npos) << r.output;
}

TEST(Program, WithoutConnectionFileLogsAndDeletesTheWatchdogFile) {
  TempDir root;
  root.write("current_action_json.txt", R"({"ts": "2020-01-01T00:00:00", "action": "registering", "end_ts": "2020-01-01T00:15:00"})");
  auto r = run_program({service_binary()}, root.path());
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("Hello from the Service"), std::string::npos);
  const auto log = info_log(root);
  EXPECT_NE(log.find("ERROR    ZAVRO Agent started without a connection file.\n"
                     "Without a connection file the ZAVRO Agent cannot connect to the ZAVRO Cloud Service.\n"
                     "Please reinstall the ZAVRO Agent and provide a connection file.\n"
                     "For additional information please check the documentation.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("unable to run, STOP here"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "current_action_json.txt"));
}

TEST(Program, RejectedConnectionFileEndsWithStatus99) {
  struct Case {
    const char* name;
    ConnectionFileFields fields;
  };
  ConnectionFileFields bad_checksum;
  bad_checksum.checksum = std::string(64, 'a');
  ConnectionFileFields bad_domain;
  bad_domain.ws_server = "ws.elsewhere.test";
  for (const auto& c : {Case{"checksum", bad_checksum}, Case{"domain", bad_domain}}) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.write("zavro_agent_config.ini", make_connection_file_text(c.fields));
    auto r = run_program({service_binary()}, root.path());
    EXPECT_EQ(r.exit_status, 99) << r.output;
    EXPECT_FALSE(fs::exists(root / "certs")) << "no identity is made for a rejected file";
  }
}

// A good connection file: start-up runs up to the login. The test server
// answers the first nonce request with "stop", so the agent ends there.
TEST(Program, GoodConnectionFileRunsStartUpAndCreatesTheIdentityOnce) {
  TestServer server;
  TempDir root;
  server.write_agent_root(root.path(), {.armoured = true});
  server.script_next_steps("jwt_nonce", {"stop", "stop"});
  auto r = run_program({service_binary()}, root.path());
  EXPECT_EQ(r.exit_status, 0) << r.output;
  auto log = info_log(root);
  for (const char* line : {"Agent Version: 2.4.2.87", "Init JWT Data", "Agent UUID stored: ", "begin login loop",
                           "Agent got stop", "got stop event in register loop"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_FALSE(fs::exists(root / "current_action_json.txt"));
  const std::string uuid = read_text(root / "certs/agent_uuid.txt");
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(fs::status(root / "certs").permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* f : {"certs/agent_uuid.txt", "certs/agent_private_key.pem", "certs/agent_cert.pem"})
    EXPECT_EQ(fs::status(root / f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << f;
  // Secrets of the connection file never reach the logs.
  const auto debug = read_text(root / "log/core_service-DEBUG.log");
  EXPECT_EQ(debug.find(server.org_password()), std::string::npos);

  // A second start loads the same identity.
  r = run_program({service_binary()}, root.path());
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(read_text(root / "certs/agent_uuid.txt"), uuid);
  log = info_log(root);
  EXPECT_EQ(log.find("Agent UUID stored: "), log.rfind("Agent UUID stored: ")) << "identity made twice\n" << log;
}
