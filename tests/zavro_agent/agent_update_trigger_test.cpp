// The agent update on the login's word "update_agent" against the test
// management server: the latest-version question and the hand-over to the
// installer of this system, with a stand-in download and package tool.
#include <sys/utsname.h>

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/service_setup.h"
#include "support/test_server.h"
#include "support/test_server_files.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_handlers.h"
#include "zavro_agent/actions/agent_update/agent_update.h"
#include "zavro_agent/actions/download2_checksums.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/zavro_service.h"

namespace zavro_agent::zavro_service {
namespace {

using namespace zavro_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace update = actions::agent_update;

constexpr const char* kPackageBytes = "zavro agent package";

class AgentUpdateTrigger : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    utils::platform::set_system_name_for_tests("Linux");
    start_service_against(service, server, root.path());
    package = packages.write("zavro-agent_2.5.0_amd64.deb", kPackageBytes);
    sha1 = *actions::download2::calculate_checksum(package, "sha1");
    const fs::path dpkg = system_root.write("usr/bin/dpkg", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
    fs::permissions(dpkg, fs::perms::owner_all);
    service.agent_installers.linux_update = [this](utils::zavro_api_service::ZavroApiService& api, json& record,
                                                   const fs::path& agent_root) {
      records.push_back(record);
      directories.push_back(fs::current_path());
      update::AgentUpdateSystem system = update::agent_update_system_for(api, agent_root);
      if (stand_in_download) {
        system.download = [this](auto&, json& action, const fs::path&) {
          const fs::path destination = fs::current_path() / action.value("destinationDirectory", std::string());
          fs::copy_file(package, destination / package.filename(), fs::copy_options::overwrite_existing);
          return actions::SuccessMessageData{
              true, "download finished successfully",
              {{"download_results", {{{"filename_after_download", package.filename()}, {"download_ok", true}}}}}};
        };
      }
      system.system_root = system_root.path();
      return update::run_service_update("Linux", api, record, agent_root, system);
    };
  }
  void TearDown() override { utils::platform::set_system_name_for_tests(""); }

  json latest(bool required, const std::string& checksum) {
    return {{"latestVersion", "2.5.0"},
            {"downloadUrl", "file://" + package.string()},
            {"checksum", checksum},
            {"updateRequired", required},
            {"installerParams", "--force-confold"}};
  }
  // One login attempt that the server answers with "update_agent".
  void attempt() {
    server.script_next_steps("jwt_nonce", {"update_agent"});
    EXPECT_FALSE(service.try_to_login(true));
    EXPECT_FALSE(service.isrunning) << "update_agent always stops the service";
  }
  // The installer as the update stores it in the agent root.
  fs::path installer() const { return fs::canonical(root.path()) / "zavro-agent-installer.deb"; }
  std::string dpkg_args() {
    const fs::path args = system_root.path() / "usr/bin/dpkg.args";
    return fs::exists(args) ? read_text(args) : "";
  }

  TestServer server;
  TempDir root, packages, system_root;
  ZavroService service{root.path()};
  fs::path package;
  std::string sha1;
  bool stand_in_download = true;
  std::vector<json> records;
  std::vector<fs::path> directories;
};

TEST_F(AgentUpdateTrigger, RequiredUpdateIsInstalledFromTheAgentRootAndTheServiceStops) {
  server.set_latest_version(latest(true, sha1));
  const fs::path before = fs::current_path();
  attempt();

  const auto asked = server.requests_to("latest_version");
  ASSERT_EQ(asked.size(), 1u);
  struct utsname u {};
  ::uname(&u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].query_param("os"), "Linux");
  EXPECT_EQ(asked[0].query_param("osversion"), std::string(u.release));
  EXPECT_EQ(asked[0].query_param("arch"), std::string(u.machine));
  EXPECT_EQ(asked[0].query_param("hostname"), host_name());

  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["arg1"], "file://" + package.string());
  EXPECT_EQ(records[0]["arg2"], sha1);
  EXPECT_EQ(records[0]["arg3"], "--force-confold");
  EXPECT_EQ(directories[0], fs::canonical(root.path()));
  EXPECT_TRUE(fs::is_directory(root.path() / "work/1"));
  EXPECT_EQ(dpkg_args(), "--force-confold\n-i\n" + installer().string() + "\n");
  EXPECT_EQ(fs::current_path(), before) << "the working directory is restored";
  EXPECT_THAT(server.requests_to("sendLastActionResult"), IsEmpty())
      << "an update outside a job has no identity: its early result is refused";
}

TEST_F(AgentUpdateTrigger, NothingIsInstalledWithoutARequiredCompleteUpdate) {
  struct Case {
    std::string name;
    std::string system;
    json answer;
    bool work_directory_made;
  };
  const std::vector<Case> cases = {
      {"not required", "Linux", latest(false, sha1), false},
      {"required flag missing", "Linux", json{{"latestVersion", "2.5.0"}, {"downloadUrl", "file:///x"}}, false},
      {"empty checksum", "Linux", latest(true, ""), false},
      {"not JSON object", "Linux", json::array({1, 2}), false},
      {"other system", "SunOS", latest(true, sha1), true},
  };
  for (const auto& c : cases) {
    fs::remove_all(root.path() / "work");
    utils::platform::set_system_name_for_tests(c.system);
    server.set_latest_version(c.answer);
    service.start();
    attempt();
    EXPECT_EQ(fs::exists(root.path() / "work/1"), c.work_directory_made) << c.name;
  }
  EXPECT_THAT(records, IsEmpty());
  EXPECT_EQ(dpkg_args(), "");
}

TEST_F(AgentUpdateTrigger, WithTheDownloadEngine) {
  ASSERT_TRUE(actions::action_processor::built_in_action_handlers().process_download);
  // The installer comes from the management server over HTTPS, through the
  // agent's trust store, and is checked against the digest of the answer.
  stand_in_download = false;
  server.files().put(package.filename().string(), kPackageBytes);
  json info = latest(true, sha1);
  info["downloadUrl"] = server.base_url() + "/files/" + package.filename().string();
  server.set_latest_version(info);
  attempt();
  EXPECT_EQ(dpkg_args(), "--force-confold\n-i\n" + installer().string() + "\n");
}

TEST_F(AgentUpdateTrigger, WithTheDownloadEngineAnInstallerOfOtherBytesIsNeverRun) {
  stand_in_download = false;
  server.files().put(package.filename().string(), "zavro agent package, altered");
  json info = latest(true, sha1);
  info["downloadUrl"] = server.base_url() + "/files/" + package.filename().string();
  server.set_latest_version(info);
  attempt();
  EXPECT_EQ(dpkg_args(), "");
  EXPECT_FALSE(fs::exists(root.path() / package.filename()));
  EXPECT_FALSE(fs::exists(installer()));
}

TEST_F(AgentUpdateTrigger, WithTheDownloadEngineNoNameTheServerGivesReplacesAFileOfTheAgent) {
  // The download server names the installer after a file that the agent keeps in its root.
  stand_in_download = false;
  if (!fs::exists(root / "certs/agent_private_key.pem")) root.write("certs/agent_private_key.pem", "the agent's key");
  const std::vector<std::string> kept = {"zavro_agent_config.ini", "https_config.ini",
                                         utils::http_utils::agent_ca_file("").string(), "certs/agent_private_key.pem"};
  std::map<std::string, std::string> before;
  for (const std::string& name : kept) before[name] = read_text(root / name);
  for (const std::string served : {"https_config.ini", "cacert.pem", "certs/agent_private_key.pem", "../x",
                                   "zavro_agent_config.ini"}) {
    SCOPED_TRACE(served);
    fs::remove(system_root.path() / "usr/bin/dpkg.args");
    server.files().put(package.filename().string(), kPackageBytes,
                       {.content_disposition = "attachment; filename=\"" + served + "\""});
    json info = latest(true, sha1);
    info["downloadUrl"] = server.base_url() + "/files/" + package.filename().string();
    server.set_latest_version(info);
    service.start();
    attempt();
    for (const std::string& name : kept) EXPECT_EQ(read_text(root / name), before[name]) << name;
    EXPECT_EQ(dpkg_args(), "--force-confold\n-i\n" + installer().string() + "\n");
    EXPECT_EQ(read_text(installer()), kPackageBytes);
  }
}

TEST_F(AgentUpdateTrigger, AFailedOrUnreadableVersionAnswerInstallsNothing) {
  struct Case {
    std::string name;
    CannedResponse answer;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"server error", {.status = 500, .body = R"({"error": "internal"})"}, "Unable to check for agent updates: "},
      {"HTML page",
       {.status = 200, .body = "<html><body>502 Bad Gateway</body></html>"},
       "Unable to parse latest version response: "},
      {"cut-off JSON",
       {.status = 200, .body = R"({"latestVersion": "2.5.0", "updateRequired": tr)"},
       "Unable to parse latest version response: "},
      {"empty body", {.status = 200, .body = ""}, "Unable to parse latest version response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.queue_response(c.answer);
    CapturedLog log;
    const fs::path before = fs::current_path();
    service.agent_update();
    EXPECT_EQ(server.requests_to("latest_version").size(), 1u);
    EXPECT_THAT(log.text(), HasSubstr(c.logged));
    EXPECT_EQ(fs::current_path(), before);
  }
  EXPECT_FALSE(fs::exists(root.path() / "work/1"));
  EXPECT_THAT(records, IsEmpty());
  EXPECT_EQ(dpkg_args(), "");
}

}  // namespace
}  // namespace zavro_agent::zavro_service
