// The agent's self-update handlers with a stand-in download engine and a
// stand-in package tool below a fake system root, and the cleanup command.
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zavro_agent/actions/agent_update/agent_update.h"
#include "zavro_agent/actions/agent_update/work_cleanup.h"
#include "zavro_agent/actions/download2_checksums.h"
#include "zavro_agent/utils/action_utils.h"

namespace zavro_agent::actions::agent_update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using zavro_test::read_text;
using zavro_test::TempDir;

constexpr const char* kInstallerBytes = "new agent package";
constexpr const char* kInstallerName = "zavro-agent_2.5.0_amd64.deb";  // as the server names it

// A program below the fake system root that writes its arguments, one a line, next to itself.
void fake_tool(const TempDir& system_root, const std::string& relative) {
  const fs::path tool = system_root.write(relative, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
  fs::permissions(tool, fs::perms::owner_all);
}

std::vector<std::string> tool_args(const fs::path& tool) {
  std::vector<std::string> lines;
  std::string text = read_text(fs::path(tool.string() + ".args"));
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

fs::path created(const fs::path& dir) {
  fs::create_directories(dir);
  return dir;
}

std::string sha1_of(const std::string& bytes) {
  TempDir dir;
  return *download2::calculate_checksum(dir.write("f", bytes), "sha1");
}

class AgentUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Like the engine: into the destination folder, under the name the server gives.
    system_.download = [this](Api&, json& action, const fs::path&) {
      events_.push_back("download");
      download_requests_.push_back(action.value("downloads", json(nullptr)));
      const fs::path destination = fs::current_path() / action.value("destinationDirectory", std::string());
      destinations_.push_back(destination);
      if (served_name_.find('/') == std::string::npos) std::ofstream(destination / served_name_) << served_bytes_;
      return SuccessMessageData{download_ok_, download_message_,
                                {{"download_results",
                                  {{{"filename_after_download", served_name_}, {"download_ok", download_ok_}}}}}};
    };
    system_.send_early_result = [this](json& result) {
      events_.push_back("early result");
      early_results_.push_back(result);
      return true;
    };
    // The execution engine itself, without status posts.
    system_.run_installer = [this](const std::vector<std::string>& argv, const json& execute_action) {
      events_.push_back("installer");
      installer_actions_.push_back(execute_action);
      execute_engine::RunContext context{{}, utils::action_utils::filter_action_config_for_server(execute_action),
                                         fs::current_path(), root_.path(), 0};
      return execute_engine::execute_action_args(argv, context, "NO_KILL");
    };
    system_.system_root = system_root_.path();
  }

  json action(json extra = json::object()) {
    json a{{"jobId", 7},         {"jobTaskId", 8},     {"jobTaskHardwareId", 42}, {"actionId", 10},
           {"stackPosition", 0}, {"command", "update"}, {"actor", "service"},      {"arg1", "https://dl.test/agent"},
           {"arg2", sha1_of(kInstallerBytes)}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  bool update(const std::string& system, json& a) { return run_service_update(system, api_, a, root_.path(), system_); }

  static json result_keys(const json& a) {
    json r = json::object();
    for (const char* key : {"ok", "returnCode", "msg", "error_code"})
      if (a.contains(key)) r[key] = a[key];
    return r;
  }

  TempDir root_;
  TempDir system_root_;
  fs::path job_dir_ = created(root_.path() / "work" / "42");
  zavro_test::ScopedCurrentDirectory in_job_dir_{job_dir_};
  Api api_{root_.path(), json{{"serverHost", "https://api.zavro.test"}}};
  AgentUpdateSystem system_;
  std::string served_name_ = kInstallerName;
  std::string served_bytes_ = kInstallerBytes;
  bool download_ok_ = true;
  std::optional<std::string> download_message_ = "download finished successfully";
  std::vector<std::string> events_;
  std::vector<json> download_requests_;
  std::vector<fs::path> destinations_;
  std::vector<json> early_results_;
  std::vector<json> installer_actions_;
};

TEST(Sha1Digest, FortyHexDigitsSeparatorsAside) {
  const std::string digest = sha1_of("x");
  EXPECT_TRUE(is_sha1_digest(digest));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_sha1_digest(upper));
  std::string colons;
  for (size_t i = 0; i < digest.size(); i += 2) colons += (i ? ":" : "") + digest.substr(i, 2);
  EXPECT_TRUE(is_sha1_digest(colons));
  for (const std::string& bad : {std::string(), std::string("   "), digest.substr(1), digest + "0",
                                "g" + digest.substr(1), sha1_of("x").substr(0, 32) /* an MD5's length */})
    EXPECT_FALSE(is_sha1_digest(bad)) << bad;
}

TEST(InstallerCommand, PerSystemAndPackageFamily) {
  TempDir none, deb, both;
  fake_tool(deb, "usr/bin/dpkg");
  fake_tool(both, "usr/bin/dpkg");
  fake_tool(both, "bin/rpm");
  const fs::path file = "/opt/zavro-agent/work/42/setup file.exe";
  using Argv = std::vector<std::string>;
  EXPECT_EQ(installer_command("Windows", file, "/D=C:\\Zavro  \"two words\""),
            (Argv{file.string(), "/S", "/D=C:\\Zavro", "two words"}));
  EXPECT_EQ(installer_command("Windows", file, ""), (Argv{file.string(), "/S"}));
  EXPECT_EQ(installer_command("Windows", file, nullptr), (Argv{file.string(), "/S"}));
  EXPECT_EQ(installer_command("Darwin", file, "ignored"), (Argv{"/usr/sbin/installer", "-pkg", file.string(), "-target", "/"}));
  EXPECT_EQ(installer_command("Linux", file, "--force-confold", deb.path()),
            (Argv{(deb.path() / "usr/bin/dpkg").string(), "--force-confold", "-i", file.string()}));
  EXPECT_EQ(installer_command("Linux", file, "; rm -rf /", deb.path()),
            (Argv{(deb.path() / "usr/bin/dpkg").string(), ";", "rm", "-rf", "/", "-i", file.string()}))
      << "words, never a shell line";
  EXPECT_EQ(installer_command("Linux", file, nullptr, both.path()),
            (Argv{(both.path() / "bin/rpm").string(), "-Uvh", file.string()}));
  EXPECT_EQ(installer_command("Linux", file, nullptr, none.path()), std::nullopt);
  EXPECT_EQ(installer_command("SunOS", file, nullptr, deb.path()), std::nullopt);
}

TEST_F(AgentUpdateTest, LinuxUpdateSendsTheEarlyResultThenRunsThePackageTool) {
  fake_tool(system_root_, "usr/bin/dpkg");
  json a = action({{"arg3", "--force-confold --force-confdef"}});
  EXPECT_TRUE(update("Linux", a));

  EXPECT_THAT(events_, ElementsAre("download", "early result", "installer"));
  EXPECT_EQ(download_requests_.at(0),
            (json::array({{{"sources", {{{"url", "https://dl.test/agent"}}}},
                           {"checksum_algorithm", "sha1"},
                           {"checksum", sha1_of(kInstallerBytes)}}})));
  const fs::path installer = job_dir_ / "zavro-agent-installer.deb";
  EXPECT_EQ(read_text(installer), kInstallerBytes);
  // The download went to a private folder of its own, gone afterwards.
  ASSERT_EQ(destinations_.size(), 1u);
  EXPECT_EQ(destinations_[0].parent_path(), job_dir_);
  EXPECT_FALSE(fs::exists(destinations_[0]));
  EXPECT_FALSE(a.contains("destinationDirectory"));
  EXPECT_THAT(tool_args(system_root_.path() / "usr/bin/dpkg"),
              ElementsAre("--force-confold", "--force-confdef", "-i", installer.string()));
  EXPECT_EQ(result_keys(early_results_.at(0)), (json{{"ok", true},
                                                      {"returnCode", 0},
                                                      {"msg", "Agent downloaded, ready to install"},
                                                      {"error_code", nullptr}}));
  EXPECT_EQ(early_results_[0]["jobTaskHardwareId"], 42);
  EXPECT_EQ(result_keys(a), json::object()) << "the action's own record is not changed";
  const json& run = installer_actions_.at(0);
  EXPECT_EQ(run["options"], "NO_KILL");
  EXPECT_EQ(run["arg1"], (system_root_.path() / "usr/bin/dpkg").string() + " --force-confold --force-confdef -i " +
                             installer.string());
  EXPECT_FALSE(run.contains("maxRuntime"));
}

TEST_F(AgentUpdateTest, WindowsAndMacOsCommandLines) {
  std::vector<std::vector<std::string>> argvs;
  system_.run_installer = [&](const std::vector<std::string>& argv, const json&) {
    argvs.push_back(argv);
    return execute_engine::ExecutionResult{true, 0, std::nullopt, std::nullopt};
  };
  json windows = action({{"arg3", "/D=C:\\Zavro"}});
  EXPECT_TRUE(update("Windows", windows));
  json mac = action();
  EXPECT_TRUE(update("Darwin", mac));
  const std::string exe = (job_dir_ / "zavro-agent-installer.exe").string();
  const std::string pkg = (job_dir_ / "zavro-agent-installer.pkg").string();
  EXPECT_THAT(argvs, ElementsAre(std::vector<std::string>{exe, "/S", "/D=C:\\Zavro"},
                                 std::vector<std::string>{"/usr/sbin/installer", "-pkg", pkg, "-target", "/"}));
  EXPECT_EQ(early_results_.size(), 2u);
}

TEST_F(AgentUpdateTest, BadDigestOrFailedDownloadNeverRunsAnInstaller) {
  fake_tool(system_root_, "usr/bin/dpkg");
  struct Case {
    std::string name;
    json keys;
    std::function<void()> arrange;
    bool downloads;
    std::string msg_part;
    int return_code = 3;
  };
  const std::vector<Case> cases = {
      {"empty digest", {{"arg2", ""}}, [] {}, false, "SHA-1"},
      {"missing digest", {{"arg2", nullptr}}, [] {}, false, "SHA-1"},
      {"malformed digest", {{"arg2", "not-a-digest"}}, [] {}, false, "SHA-1"},
      {"no URL", {{"arg1", ""}}, [] {}, false, "URL"},
      {"download failed",
       json::object(),
       [this] {
         download_ok_ = false;
         download_message_ = "download failed with http statuscode 404 File not found";
       },
       true,
       "File not found"},
      {"failed download keeps an earlier code",
       {{"returnCode", 17}},
       [this] {
         download_ok_ = false;
       },
       true,
       "download",
       17},
      {"file differs from its digest", json::object(), [this] { served_bytes_ = "tampered"; }, true, "SHA-1 digest"},
      {"name leaves the directory", json::object(), [this] { served_name_ = ".."; }, true, "file name"},
  };
  for (const auto& c : cases) {
    download_ok_ = true;
    download_message_ = "download finished successfully";
    served_bytes_ = kInstallerBytes;
    served_name_ = kInstallerName;
    events_.clear();
    c.arrange();
    json a = action(c.keys);
    EXPECT_FALSE(update("Linux", a)) << c.name;
    EXPECT_EQ(events_, c.downloads ? std::vector<std::string>{"download"} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(a["ok"], false) << c.name;
    EXPECT_EQ(a["returnCode"], c.return_code) << c.name;
    EXPECT_THAT(a.value("msg", std::string()), HasSubstr(c.msg_part)) << c.name;
  }
  EXPECT_FALSE(fs::exists(system_root_.path() / "usr/bin/dpkg.args"));
  EXPECT_TRUE(fs::is_empty(job_dir_)) << "a file that failed its digest is deleted, and so is the download folder";
}

TEST_F(AgentUpdateTest, NoNameTheServerGivesReplacesAFileOfTheAgent) {
  // The update at login works in the agent root, beside the agent's own files.
  fake_tool(system_root_, "usr/bin/dpkg");
  zavro_test::ScopedCurrentDirectory in_root(root_.path());
  const std::vector<std::string> kept = {"zavro_agent_config.ini", "https_config.ini", "cacert.pem",
                                         "certs/agent_private_key.pem"};
  for (const std::string& name : kept) root_.write(name, "kept " + name);
  TempDir outside;
  const fs::path planted = outside.write("target", "not the agent's");
  fs::create_symlink(planted, root_.path() / "zavro-agent-installer.deb");

  struct Row {
    std::string served;
    bool installs;
  };
  const std::vector<Row> rows = {{"zavro_agent_config.ini", true}, {"https_config.ini", true}, {"cacert.pem", true},
                                 {"certs/agent_private_key.pem", false}, {"../x", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.served);
    served_name_ = row.served;
    fs::remove(system_root_.path() / "usr/bin/dpkg.args");
    json a = action();
    EXPECT_EQ(update("Linux", a), row.installs);
    for (const std::string& name : kept) EXPECT_EQ(read_text(root_ / name), "kept " + name) << name;
    if (row.installs) {
      const fs::path installer = root_.path() / "zavro-agent-installer.deb";
      EXPECT_THAT(tool_args(system_root_.path() / "usr/bin/dpkg"), ElementsAre("-i", installer.string()));
      EXPECT_EQ(read_text(installer), kInstallerBytes);
      EXPECT_FALSE(fs::is_symlink(installer));
    } else {
      EXPECT_FALSE(fs::exists(system_root_.path() / "usr/bin/dpkg.args"));
      EXPECT_THAT(a.value("msg", std::string()), HasSubstr("unusable installer file name"));
    }
  }
  EXPECT_EQ(read_text(planted), "not the agent's") << "a link at the installer's name is replaced, not followed";
}

TEST(InstallerFileName, OwnNameWithTheSystemsExtension) {
  TempDir none, deb, rpm;
  fake_tool(deb, "usr/bin/dpkg");
  fake_tool(rpm, "usr/bin/rpm");
  EXPECT_EQ(installer_file_name("Windows"), "zavro-agent-installer.exe");
  EXPECT_EQ(installer_file_name("Darwin"), "zavro-agent-installer.pkg");
  EXPECT_EQ(installer_file_name("Linux", deb.path()), "zavro-agent-installer.deb");
  EXPECT_EQ(installer_file_name("Linux", rpm.path()), "zavro-agent-installer.rpm");
  EXPECT_EQ(installer_file_name("Linux", none.path()), "zavro-agent-installer");
}

TEST_F(AgentUpdateTest, LinuxWithoutPackageToolStopsAfterTheDownload) {
  json a = action();
  EXPECT_FALSE(update("Linux", a));
  EXPECT_THAT(events_, ElementsAre("download"));
  EXPECT_EQ(result_keys(a), json::object());
}

// ---------------------------------------------------------------------------
// cleanup
// ---------------------------------------------------------------------------

class CleanupTest : public ::testing::Test {
 protected:
  static json job(json hardware_id, int job_id = 7) {
    return {{"jobId", job_id}, {"jobTaskId", 8}, {"jobTaskHardwareId", hardware_id}};
  }
  fs::path work() const { return root_.path() / "work"; }
  fs::path dir(const std::string& name) {
    const fs::path d = work() / name;
    fs::create_directories(d);
    root_.write("work/" + name + "/file.txt", "x");
    return d;
  }

  TempDir root_;
  zavro_test::ScopedCurrentDirectory stay_{root_.path()};
};

TEST_F(CleanupTest, DeletesTheActionsOwnWorkDirectoryAndEntersTheWorkRoot) {
  const fs::path own = dir("42");
  fs::current_path(own);
  json action = job(42);
  action["command"] = "cleanup";
  const SuccessMessage r = process_cleanup(*std::make_unique<Api>(root_.path(), json{{"serverHost", "h"}}), action,
                                           root_.path(), "h", own);
  EXPECT_TRUE(r.ok) << r.msg.value_or("");
  EXPECT_FALSE(r.msg);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(fs::current_path(), fs::canonical(work()));
}

TEST_F(CleanupTest, OnlyAJobDirectoryThatNoOtherRunningJobUses) {
  struct Case {
    std::string name;
    std::string directory;  // below the agent root
    json action;
    json running;
    bool deleted;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"own job listed", "work/42", job(42), json::array({job(42), job(43, 9)}), true, ""},
      {"monitoring, no other job there", "work/monitoring", job(nullptr), json::array({job(nullptr)}), true, ""},
      {"the work root", "work", job(42), json::array(), false, "not a job's work directory"},
      {"the agent root", ".", job(42), json::array(), false, "not a job's work directory"},
      {"deeper", "work/42/sub", job(42), json::array(), false, "not a job's work directory"},
      {"another job's", "work/43", job(42), json::array({job(42), job(43, 9)}), false, "used by the running job"},
      {"monitoring shared",
       "work/monitoring",
       job(nullptr),
       json::array({job(nullptr), job(0, 11)}),
       false,
       "used by the running job"},
  };
  for (const auto& c : cases) {
    fs::remove_all(work());
    dir("42/sub");
    dir("43");
    dir("monitoring");
    const fs::path target = root_.path() / c.directory;
    const SuccessMessage r = cleanup_work_directory(c.action, root_.path(), target, c.running);
    EXPECT_EQ(r.ok, c.deleted) << c.name << ": " << r.msg.value_or("");
    EXPECT_EQ(fs::exists(target), !c.deleted) << c.name;
    EXPECT_TRUE(fs::exists(root_.path()));
    if (!c.deleted) {
      EXPECT_THAT(r.msg.value_or(""), HasSubstr(c.reason)) << c.name;
    }
    fs::current_path(root_.path());
  }
}

TEST_F(CleanupTest, ALinkIsNeverFollowed) {
  TempDir outside;
  outside.write("precious/file.txt", "keep");
  fs::create_directories(work());
  fs::create_directory_symlink(outside.path() / "precious", work() / "44");
  const SuccessMessage r = cleanup_work_directory(job(44), root_.path(), work() / "44", json::array());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(read_text(outside.path() / "precious/file.txt"), "keep");
}

}  // namespace
}  // namespace zavro_agent::actions::agent_update
