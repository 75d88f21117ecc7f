#include "zavro_agent/actions/action_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/captured_log.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_subprocess.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::actions::action_processor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using zavro_test::CapturedLog;
using zavro_test::RecordingClock;
using zavro_test::ScopedClock;
using zavro_test::TempDir;

// ---------------------------------------------------------------------------
// Work directories
// ---------------------------------------------------------------------------

class WorkDirectoryTest : public ::testing::Test {
 protected:
  fs::path work() const { return root_.path() / "work"; }

  // work/<name> holding the given files, all of them (and the directory) changed age_seconds ago.
  fs::path make_dir(const std::string& name, double age_seconds, const std::vector<std::string>& files = {"a.txt"}) {
    const fs::path dir = work() / name;
    fs::create_directories(dir);
    for (const auto& f : files) {
      root_.write("work/" + name + "/" + f, "x");
      set_age(dir / f, age_seconds);
    }
    for (fs::path p = (dir / files.back()).parent_path(); p != work(); p = p.parent_path()) set_age(p, age_seconds);
    return dir;
  }

  void set_age(const fs::path& p, double age_seconds) {
    const auto when = clock_.now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         std::chrono::duration<double>(age_seconds));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
  }

  // ttl.txt (local time without offset) seconds_ahead from now, itself old like the rest.
  void write_ttl(const fs::path& dir, double seconds_ahead, const std::string& suffix = "") {
    const auto when = clock_.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         std::chrono::duration<double>(seconds_ahead));
    std::ofstream(dir / "ttl.txt") << utils::time_utils::local_iso(when) << suffix;
    set_age(dir / "ttl.txt", 2 * 86400);
    set_age(dir, 2 * 86400);
  }

  void cleanup(const fs::path& current, const json& other_jobs = json::array(), bool only_very_old = false) {
    cleanup_old_work_directories(work(), current, other_jobs, only_very_old);
  }

  static constexpr double OLD = 2 * 86400;  // older than every protection

  TempDir root_;
  RecordingClock clock_;
  ScopedClock scoped_{clock_};
  CapturedLog log_;
};

TEST_F(WorkDirectoryTest, WorkDirectoryIsNamedByAPositiveIntegerHardwareId) {
  const fs::path root = "/agent";
  EXPECT_EQ(work_directory(root, {{"jobTaskHardwareId", 812}}), "/agent/work/812");
  for (const json& id : {json(0), json(-3), json("77"), json(1.5), json(true), json(nullptr), json("../x")})
    EXPECT_EQ(work_directory(root, {{"jobTaskHardwareId", id}}), "/agent/work/monitoring") << id.dump();
  EXPECT_EQ(work_directory(root, json::object()), "/agent/work/monitoring");
}

TEST_F(WorkDirectoryTest, OnlyVeryOldModeForMonitoringActionsAndShortUptimes) {
  struct Case {
    json action;
    double uptime;
    bool only_very_old;
    const char* log;
  };
  const Case cases[] = {
      {{{"jobTaskHardwareId", 0}}, 99999, true, "Skip cleanup of working directory because jobTaskHardwareId is 0"},
      {json::object(), 99999, true, "because jobTaskHardwareId is None"},
      {{{"jobTaskHardwareId", "812"}}, 99999, true, "because jobTaskHardwareId is \"812\""},
      {{{"jobTaskHardwareId", 812}}, 1800, true, "Uptime is only 1800 seconds, skip cleanup of working directory"},
      {{{"jobTaskHardwareId", 812}}, 3600, false, ""},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    EXPECT_EQ(skip_cleanup_working_directory(c.action, c.uptime), c.only_very_old) << c.action.dump();
    EXPECT_THAT(log.text(), HasSubstr(c.log));
  }
}

TEST_F(WorkDirectoryTest, UnprotectedDirectoriesAreDeletedAndProtectedOnesKept) {
  const fs::path own = make_dir("812", OLD);
  const fs::path other_job = make_dir("55", OLD);
  const fs::path monitoring = make_dir("monitoring", OLD);
  const fs::path stale = make_dir("77", OLD, {"a.txt", "deep/er/b.txt"});
  const fs::path recent = make_dir("78", OLD, {"old.txt", "sub/new.txt"});
  set_age(recent / "sub" / "new.txt", 600);
  const fs::path future_file = make_dir("79", OLD);
  set_age(future_file / "a.txt", -600);
  root_.write("work/plain.txt", "not a directory");
  // another running job without a positive hardware id owns work/monitoring
  const json other_jobs = json::array({{{"jobId", 5}, {"jobTaskId", 6}, {"jobTaskHardwareId", 55}},
                                       {{"jobId", 7}, {"jobTaskId", 8}, {"jobTaskHardwareId", 0}}});

  cleanup(own, other_jobs);

  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(other_job));
  EXPECT_TRUE(fs::exists(monitoring));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(future_file));
  EXPECT_TRUE(fs::exists(work() / "plain.txt"));
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("debug skip current directory " + own.string()));
  EXPECT_THAT(log, HasSubstr("Skip Directory " + other_job.string() + ", used by other job 55"));
  EXPECT_THAT(log, HasSubstr("Skip Directory " + monitoring.string() + ", used by other job 0"));
  EXPECT_THAT(log, HasSubstr("recursive delete directory " + stale.string()));
  EXPECT_THAT(log, HasSubstr("Skip Directory " + recent.string() + ", contains file " +
                             (recent / "sub" / "new.txt").string() + " newer than 60 minutes (age: 600 seconds)"));
  EXPECT_THAT(log, HasSubstr("error " + (work() / "plain.txt").string() + " is not a directory"));
}

TEST_F(WorkDirectoryTest, TimeToLiveFile) {
  const fs::path ahead = make_dir("77", OLD);
  write_ttl(ahead, 3600);
  const fs::path past = make_dir("78", OLD);
  write_ttl(past, -3600);
  const fs::path unreadable = make_dir("79", OLD);
  write_ttl(unreadable, 3600, "\n");  // a trailing line break does not parse: no protection

  cleanup(work() / "812");

  EXPECT_TRUE(fs::exists(ahead));
  EXPECT_FALSE(fs::exists(past));
  EXPECT_FALSE(fs::exists(unreadable));
  EXPECT_THAT(log_.text(), HasSubstr("Skip Directory " + ahead.string() + ", TTL in the future"));
  EXPECT_THAT(log_.text(), HasSubstr("error Unable to parse TTL File "));
}

TEST_F(WorkDirectoryTest, OnlyVeryOldModeAlsoKeepsDirectoriesChangedWithinADay) {
  for (bool only_very_old : {false, true}) {
    const fs::path changed_today = make_dir("77", OLD);
    set_age(changed_today, 3 * 3600);
    const fs::path recent_file = make_dir("78", OLD);
    set_age(recent_file / "a.txt", 600);

    cleanup(work() / "monitoring", json::array(), only_very_old);

    EXPECT_EQ(fs::exists(changed_today), only_very_old);
    EXPECT_TRUE(fs::exists(recent_file)) << "a recent file protects in both modes";
  }
  EXPECT_THAT(log_.text(), HasSubstr("modified less than 24 hours ago"));
}

TEST_F(WorkDirectoryTest, LinksAreNeverFollowedOrDeleted) {
  TempDir outside;
  outside.write("precious/file.txt", "keep");
  fs::create_directories(work());
  fs::create_directory_symlink(outside.path() / "precious", work() / "90");
  const fs::path dir = make_dir("91", OLD);
  fs::create_directory_symlink(outside.path() / "precious", dir / "link");

  cleanup(work() / "812");

  EXPECT_TRUE(fs::is_symlink(work() / "90"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(zavro_test::read_text(outside.path() / "precious" / "file.txt"), "keep");
}

TEST_F(WorkDirectoryTest, AMissingWorkFolderIsLoggedAndNeverThrows) {
  EXPECT_NO_THROW(cleanup(work() / "812"));
  EXPECT_THAT(log_.text(), HasSubstr("critical Unable to cleanup working directory"));
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

const json FIVE_DATA = {{"five", 1}};
const json SMD_DATA = {{"data", 1}};

std::string arg_text(const std::string& s) { return s; }
std::string arg_text(bool b) { return b ? "restricted" : "unrestricted"; }
std::string arg_text(const fs::path& p) { return p.string(); }

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = action_handlers();
    action_handlers() = stub_all();
    api_ = std::make_unique<Api>(
        root_.path(), json{{"serverHost", "https://api.zavro.test"}, {"org_uuid", "org-1"}, {"agent_uuid", "agent-1"}});
  }
  void TearDown() override {
    action_handlers() = saved_;
    utils::platform::set_system_name_for_tests("");
  }

  // Every handler slot records "<name> <extra args>" and answers with a fixed result of its shape.
  template <class Result, class... Extra>
  void stub(Handler<Result, Extra...>& slot, const std::string& name, std::type_identity_t<Result> result) {
    slot = [this, name, result](Api&, json&, const fs::path& agent_root, Extra... extra) {
      EXPECT_EQ(agent_root, root_.path());
      std::string call = name;
      ((call += " " + arg_text(extra)), ...);
      calls_.push_back(call);
      return result;
    };
  }

  ActionHandlers stub_all() {
    ActionHandlers h;
    const FiveValues five{true, "five", FIVE_DATA, 5, nullptr};
    const SuccessMessageData smd{true, "smd", SMD_DATA};
    const SuccessMessageError sme{true, "sme", nullptr};
    const SuccessMessage sm{true, "sm"};
    stub(h.process_execute, "process_execute", five);
    stub(h.process_execute_limited, "process_execute_limited", five);
    stub(h.process_execute_script, "process_execute_script", five);
    stub(h.process_download_legacy, "process_download_legacy", true);
    stub(h.process_download, "process_download", smd);
    stub(h.download_text_file_from_zavro, "download_text_file_from_zavro", sme);
    stub(h.process_unzip, "process_unzip", sm);
    stub(h.process_zip, "process_zip", sm);
    stub(h.process_gzip, "process_gzip", sm);
    stub(h.process_gunzip, "process_gunzip", sm);
    stub(h.wait_for_process_to_start, "wait_for_process_to_start", sme);
    stub(h.wait_for_process_to_finish, "wait_for_process_to_finish", sme);
    stub(h.wait_for_file_to_exists, "wait_for_file_to_exists", sme);
    stub(h.wait_as_long_as_file_exists, "wait_as_long_as_file_exists", sme);
    stub(h.wait_for_webhook_call, "wait_for_webhook_call", sme);
    stub(h.stop_process, "stop_process", sme);
    stub(h.get_file_info, "get_file_info", smd);
    stub(h.process_upload, "process_upload", true);
    stub(h.process_fullInventory, "process_fullInventory", true);
    stub(h.process_fastInventory, "process_fastInventory", true);
    stub(h.process_read_bitlocker, "process_read_bitlocker", true);
    stub(h.process_reboot, "process_reboot", true);
    stub(h.process_cleanup, "process_cleanup", sm);
    stub(h.process_windows_service_update, "process_windows_service_update", true);
    stub(h.process_mac_os_service_update, "process_mac_os_service_update", true);
    stub(h.process_service_uploadBriskornServiceLog, "process_service_uploadBriskornServiceLog", true);
    stub(h.process_change_cert_store, "process_change_cert_store", five);
    stub(h.process_save_state, "process_save_state", five);
    stub(h.process_check_state, "process_check_state", five);
    stub(h.process_logoff_user, "process_logoff_user", true);
    stub(h.process_kestrup, "process_kestrup", true);
    stub(h.process_linux_kestrup, "process_linux_kestrup", true);
    stub(h.process_macOS_kestrup, "process_macOS_kestrup", true);
    stub(h.process_user_context_ui_reboot_dialog, "process_user_context_ui_reboot_dialog", smd);
    stub(h.process_user_context_ui_question, "process_user_context_ui_question", smd);
    stub(h.process_systemservice, "process_systemservice", five);
    stub(h.handle_user_management_windows_impl, "handle_user_management_windows_impl", smd);
    return h;
  }

  void features(const std::optional<std::string>& file_text) {
    if (file_text)
      root_.write("zavro_agent_features.ini", *file_text);
    else
      fs::remove(root_.path() / "zavro_agent_features.ini");
  }

  static json action(const std::string& actor, const std::string& command) {
    return {{"jobId", 1},         {"jobTaskId", 2}, {"jobTaskHardwareId", 3}, {"actionId", 4},
            {"stackPosition", 0}, {"actor", actor}, {"command", command}};
  }

  // Dispatches one action; returns (dispatch result, the result keys recorded).
  std::pair<bool, json> dispatch(json a) {
    calls_.clear();
    const bool ok = dispatch_action(a, root_.path(), *api_, work_dir());
    json recorded = json::object();
    for (const char* key : {"ok", "returnCode", "msg", "error_code", "return_data"})
      if (a.contains(key)) recorded[key] = a[key];
    return {ok, recorded};
  }

  fs::path work_dir() const { return root_.path() / "work" / "3"; }

  TempDir root_;
  ActionHandlers saved_;
  std::vector<std::string> calls_;
  std::unique_ptr<Api> api_;
};

json five_recorded() {
  return {{"ok", true}, {"returnCode", 5}, {"msg", "five"}, {"error_code", nullptr}, {"return_data", FIVE_DATA}};
}
json smd_recorded() {
  return {{"ok", true}, {"returnCode", 0}, {"msg", "smd"}, {"error_code", nullptr}, {"return_data", SMD_DATA}};
}
json sme_recorded() { return {{"ok", true}, {"returnCode", 0}, {"msg", "sme"}, {"error_code", nullptr}}; }
json sm_recorded() { return {{"ok", true}, {"returnCode", 0}, {"msg", "sm"}, {"error_code", nullptr}}; }
json success_only() { return {{"ok", true}, {"returnCode", 0}, {"msg", nullptr}, {"error_code", nullptr}}; }
json nothing() { return json::object(); }

// The whole service table: which handler each command reaches with every
// feature (no features file) and with only "reboot" enabled, and how its
// result is recorded.
TEST_F(DispatchTest, ServiceCommandTable) {
  const std::string host = "https://api.zavro.test";
  struct Row {
    std::string command;
    std::string with_all;     // call with every feature; "" none
    std::string reboot_only;  // call with only "reboot" enabled
    json recorded;            // with every feature
  };
  const std::vector<Row> rows = {
      {"execute", "process_execute", "process_execute_limited", five_recorded()},
      {"execute_script", "process_execute_script", "", five_recorded()},
      {"download", "process_download_legacy " + host, "", nothing()},  // the handler writes its own keys
      {"download2", "process_download", "", smd_recorded()},
      {"download_textfile_from_zavro", "download_text_file_from_zavro " + host, "", sme_recorded()},
      {"unzip", "process_unzip", "", sm_recorded()},
      {"zip", "process_zip unrestricted", "process_zip restricted", sm_recorded()},
      {"gzip", "process_gzip unrestricted", "process_gzip restricted", sm_recorded()},
      {"gunzip", "process_gunzip unrestricted", "process_gunzip restricted", sm_recorded()},
      {"wait_for_process_to_start", "wait_for_process_to_start", "", sme_recorded()},
      {"wait_for_process_to_finish", "wait_for_process_to_finish", "", sme_recorded()},
      {"wait_for_file_to_exists", "wait_for_file_to_exists", "", sme_recorded()},
      {"wait_as_long_as_file_exists", "wait_as_long_as_file_exists", "", sme_recorded()},
      {"wait_for_webhook_call", "wait_for_webhook_call", "", sme_recorded()},
      {"stop_process", "stop_process", "", sme_recorded()},
      {"get_file_info", "get_file_info", "", smd_recorded()},
      {"upload", "process_upload", "process_upload", nothing()},
      {"fullInventory", "process_fullInventory", "process_fullInventory", nothing()},
      {"fastInventory", "process_fastInventory", "process_fastInventory", nothing()},
      {"readbitlocker", "process_read_bitlocker", "", nothing()},
      {"reboot", "process_reboot " + host, "process_reboot " + host, success_only()},
      {"cleanup", "process_cleanup " + host + " " + work_dir().string(), "", sm_recorded()},
      {"uploadBriskornServiceLog", "process_service_uploadBriskornServiceLog " + host, "", success_only()},
      {"change_cert_store", "process_change_cert_store", "process_change_cert_store", five_recorded()},
      {"save_state", "process_save_state", "process_save_state", five_recorded()},
      {"check_state", "process_check_state", "process_check_state", five_recorded()},
      {"logoff_user", "process_logoff_user " + host, "process_logoff_user " + host, success_only()},
      // no row: nothing recorded, so the sender reports 999 "no return code"
      {"hardwareInventory", "", "", nothing()},
      {"softwareInventory", "", "", nothing()},
      {"restart", "", "", nothing()},
      {"no_such_command", "", "", nothing()},
  };
  for (const auto& row : rows) {
    features(std::nullopt);
    auto [ok, recorded] = dispatch(action("service", row.command));
    EXPECT_TRUE(ok) << row.command;
    EXPECT_EQ(calls_, row.with_all.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.with_all})
        << row.command;
    EXPECT_EQ(recorded, row.recorded) << row.command;

    features("[features]\nenabled_features = reboot\n");
    auto [ok_reboot, recorded_reboot] = dispatch(action("service", row.command));
    EXPECT_TRUE(ok_reboot) << row.command;
    EXPECT_EQ(calls_, row.reboot_only.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.reboot_only})
        << row.command << " (reboot only)";
    if (row.reboot_only.empty()) {
      EXPECT_EQ(recorded_reboot, nothing()) << row.command << " (reboot only)";
    }
  }
}

TEST_F(DispatchTest, FeaturesFileVariants) {
  struct Variant {
    std::optional<std::string> file;
    std::vector<std::string> calls;  // for execute, reboot, zip
  };
  const std::vector<Variant> variants = {
      {std::nullopt, {"process_execute", "process_reboot https://api.zavro.test", "process_zip unrestricted"}},
      {"[features]\nenabled_features = all\n",
       {"process_execute", "process_reboot https://api.zavro.test", "process_zip unrestricted"}},
      {"[features]\nenabled_features = execute_commands\n", {"process_execute", "process_zip unrestricted"}},
      {"[features]\nexecute_commands = true\nreboot = 0\n", {"process_execute", "process_zip unrestricted"}},
      {"[features]\nenabled_features = reboot\n",
       {"process_execute_limited", "process_reboot https://api.zavro.test", "process_zip restricted"}},
      {"[features]\n", {"process_execute_limited", "process_zip restricted"}},
      {"this is = not [an ini file\n", {"process_execute_limited", "process_zip restricted"}},
  };
  for (const auto& v : variants) {
    features(v.file);
    std::vector<std::string> all;
    for (const char* command : {"execute", "reboot", "zip"}) {
      dispatch(action("service", command));
      all.insert(all.end(), calls_.begin(), calls_.end());
    }
    EXPECT_EQ(all, v.calls) << v.file.value_or("(no file)");
  }
}

TEST_F(DispatchTest, FailedHandlerResultsAreRecordedWithTheirShape) {
  action_handlers().download_text_file_from_zavro = [](Api&, json&, const fs::path&, const std::string&) {
    return SuccessMessageError{false, "no such file", "ACTION_UNKNOWN_EXCEPTION"};
  };
  auto [ok, recorded] = dispatch(action("service", "download_textfile_from_zavro"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(
      recorded,
      (json{{"ok", false}, {"returnCode", 1}, {"msg", "no such file"}, {"error_code", "ACTION_UNKNOWN_EXCEPTION"}}));

  action_handlers().process_execute = [](Api&, json&, const fs::path&) {
    return FiveValues{false, "program failed", nullptr, json("17"), "ACTION_EXECUTE_ERROR"};
  };
  auto [ok_exec, recorded_exec] = dispatch(action("service", "execute"));
  EXPECT_FALSE(ok_exec);
  EXPECT_EQ(
      recorded_exec,
      (json{{"ok", false}, {"returnCode", 17}, {"msg", "program failed"}, {"error_code", "ACTION_EXECUTE_ERROR"}}));

  action_handlers().process_reboot = [](Api&, json&, const fs::path&, const std::string&) { return false; };
  auto [ok_reboot, recorded_reboot] = dispatch(action("service", "reboot"));
  EXPECT_FALSE(ok_reboot);
  EXPECT_EQ(recorded_reboot, (json{{"ok", false}, {"returnCode", 1}, {"msg", nullptr}, {"error_code", nullptr}}));
}

TEST_F(DispatchTest, AgentUpdateByPlatform) {
  auto [ok, recorded] = dispatch(action("service", "update"));
  EXPECT_TRUE(ok);
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_EQ(recorded, (json{{"ok", false},
                            {"returnCode", 991},
                            {"msg", "ZAVRO agent update not implemented or not allowed on Linux"},
                            {"error_code", "ACTION_NOT_IMPLEMENTED"}}));
  utils::platform::set_system_name_for_tests("Darwin");
  dispatch(action("service", "update"));
  EXPECT_THAT(calls_, ElementsAre("process_mac_os_service_update"));
  utils::platform::set_system_name_for_tests("Windows");
  dispatch(action("service", "update"));
  EXPECT_THAT(calls_, ElementsAre("process_windows_service_update"));
  features("[features]\nenabled_features = reboot\n");
  EXPECT_EQ(dispatch(action("service", "update")).second, nothing());
}

TEST_F(DispatchTest, KestrupByPlatform) {
  dispatch(action("kestrup", "list"));
  EXPECT_THAT(calls_, ElementsAre("process_linux_kestrup"));
  utils::platform::set_system_name_for_tests("Darwin");
  dispatch(action("kestrup", "list"));
  EXPECT_THAT(calls_, ElementsAre("process_macOS_kestrup"));
  utils::platform::set_system_name_for_tests("Windows");
  dispatch(action("kestrup", "list"));
  EXPECT_THAT(calls_, ElementsAre("process_kestrup"));
  utils::platform::set_system_name_for_tests("SunOS");
  auto [ok, recorded] = dispatch(action("kestrup", "list"));
  EXPECT_TRUE(ok);
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_EQ(recorded["returnCode"], 991);
  EXPECT_EQ(recorded["msg"], "OS update list not implemented or not allowed on SunOS");
}

TEST_F(DispatchTest, UserContextUi) {
  auto [ok, recorded] = dispatch(action("user_context_ui", "question"));
  EXPECT_TRUE(ok);
  EXPECT_THAT(calls_, ElementsAre("process_user_context_ui_question"));
  EXPECT_EQ(recorded, smd_recorded());

  dispatch(action("user_context_ui", "reboot_dialog"));
  EXPECT_THAT(calls_, ElementsAre("process_user_context_ui_reboot_dialog https://api.zavro.test"));

  features("[features]\nenabled_features = execute_commands\n");
  CapturedLog log;
  auto [ok_refused, refused] = dispatch(action("user_context_ui", "reboot_dialog"));
  EXPECT_TRUE(ok_refused);
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_EQ(
      refused,
      (json{
          {"ok", false}, {"returnCode", 996}, {"msg", "Feature not enabled"}, {"error_code", "FEATURE_NOT_ENABLED"}}));
  EXPECT_THAT(log.text(), HasSubstr("error Feature reboot not enabled"));

  auto [ok_other, other] = dispatch(action("user_context_ui", "something_else"));
  EXPECT_TRUE(ok_other);
  EXPECT_EQ(other, nothing());
}

TEST_F(DispatchTest, SystemServiceAndUserManagementNeedExecuteCommands) {
  auto [ok, recorded] = dispatch(action("systemservice", "restart_service"));
  EXPECT_TRUE(ok);
  EXPECT_THAT(calls_, ElementsAre("process_systemservice"));
  EXPECT_EQ(recorded, five_recorded());

  features("[features]\nenabled_features = reboot\n");
  for (const char* actor : {"systemservice", "usermanagement"}) {
    auto [ok_refused, refused] = dispatch(action(actor, "create_user"));
    EXPECT_FALSE(ok_refused) << actor;
    EXPECT_THAT(calls_, IsEmpty());
    EXPECT_EQ(refused["returnCode"], 996) << actor;
    EXPECT_EQ(refused["error_code"], "FEATURE_NOT_ENABLED") << actor;
  }
}

TEST_F(DispatchTest, UserManagementOnlyOnWindows) {
  CapturedLog log;
  auto [ok, recorded] = dispatch(action("usermanagement", "create_user"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(recorded, nothing());  // the sender reports 999 "no return code"
  EXPECT_THAT(log.text(), HasSubstr("critical User management actions not implemented for posix"));

  utils::platform::set_system_name_for_tests("Windows");
  auto [ok_windows, recorded_windows] = dispatch(action("usermanagement", "create_user"));
  EXPECT_TRUE(ok_windows);
  EXPECT_THAT(calls_, ElementsAre("handle_user_management_windows_impl create_user"));
  EXPECT_EQ(recorded_windows, smd_recorded());
}

TEST_F(DispatchTest, UnknownActorGets991) {
  CapturedLog log;
  auto [ok, recorded] = dispatch(action("robot", "dance"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(recorded, (json{{"ok", false},
                            {"returnCode", 991},
                            {"msg", "robot/dance not implemented or not allowed"},
                            {"error_code", "ACTION_NOT_IMPLEMENTED"}}));
  EXPECT_THAT(log.text(), HasSubstr("error robot/dance not implemented"));
}

TEST_F(DispatchTest, HandlersMissingFromThisBuildTakeNoBranch) {
  action_handlers() = ActionHandlers{};
  for (const char* command : {"execute", "download2", "zip", "reboot", "cleanup", "fullInventory"}) {
    auto [ok, recorded] = dispatch(action("service", command));
    EXPECT_TRUE(ok) << command;
    EXPECT_EQ(recorded, nothing()) << command;
  }
  EXPECT_EQ(dispatch(action("kestrup", "list")).second, nothing());
  EXPECT_EQ(dispatch(action("user_context_ui", "question")).second, nothing());
  EXPECT_EQ(dispatch(action("systemservice", "x")).second, nothing());
}

TEST_F(DispatchTest, AnActionWithoutActorOrCommandIsAnError) {
  json no_actor = action("service", "execute");
  no_actor.erase("actor");
  EXPECT_ANY_THROW(dispatch(no_actor));
  json no_command = action("service", "execute");
  no_command.erase("command");
  EXPECT_ANY_THROW(dispatch(no_command));
  EXPECT_THAT(calls_, IsEmpty());
}

// ---------------------------------------------------------------------------
// multiple_actions
// ---------------------------------------------------------------------------

json list_of(const std::vector<json>& entries) {
  json a = {{"jobId", 1},      {"jobTaskId", 2},     {"jobTaskHardwareId", 3},
            {"actionId", 4},   {"stackPosition", 0}, {"actor", "multiple_actions"},
            {"command", "run"}};
  a["actions"] = entries;
  return a;
}

TEST_F(DispatchTest, MultipleActionsRunEveryEntryAndRecordTheOverallResult) {
  action_handlers().process_download = [](Api&, json&, const fs::path&) {
    return SuccessMessageData{false, "all sources failed", nullptr};
  };
  json a = list_of({action("service", "zip"), action("service", "download2"), action("service", "gzip")});
  const bool ok = dispatch_action(a, root_.path(), *api_, work_dir());
  EXPECT_FALSE(ok);
  EXPECT_THAT(calls_, ElementsAre("process_zip unrestricted", "process_gzip unrestricted"));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["returnCode"], 1);
  EXPECT_EQ(a["msg"], "Multiple actions finished");
  EXPECT_EQ(a["actions"][0]["msg"], "sm");
  EXPECT_EQ(a["actions"][1]["ok"], false);
  EXPECT_EQ(a["actions"][1]["msg"], "all sources failed");
  EXPECT_EQ(a["actions"][2]["ok"], true);
}

TEST_F(DispatchTest, MultipleActionsEdgeCases) {
  action_handlers().process_user_context_ui_question = [](Api&, json&, const fs::path&) {
    return SuccessMessageData{false, "no answer", nullptr};
  };
  json failing_question = list_of({action("service", "zip"), action("user_context_ui", "question")});
  EXPECT_FALSE(dispatch_action(failing_question, root_.path(), *api_, work_dir()));
  EXPECT_EQ(failing_question["returnCode"], 1);

  json nested = list_of({list_of({action("service", "zip")}), action("service", "restart")});
  EXPECT_TRUE(dispatch_action(nested, root_.path(), *api_, work_dir()));
  EXPECT_EQ(nested["actions"][0]["returnCode"], 991);
  EXPECT_EQ(nested["actions"][0]["msg"], "multiple_actions/run not implemented or not allowed");
  EXPECT_FALSE(nested["actions"][1].contains("ok"));  // no row: the entry carries no result keys
  EXPECT_EQ(nested["ok"], true);
  EXPECT_EQ(nested["returnCode"], 0);

  json no_list = list_of({});
  no_list.erase("actions");
  EXPECT_ANY_THROW(dispatch_action(no_list, root_.path(), *api_, work_dir()));
}

// ---------------------------------------------------------------------------
// A whole job in an action child, with the handlers of this build
// ---------------------------------------------------------------------------

// The entries of a multiple_actions job carry no ids of their own; each of
// them works in the job's directory, the child's current directory, so what
// one entry writes the next one finds, whatever kind of handler it is.
TEST(JobWorkDirectoryTest, EntriesOfAMultipleActionsJobShareTheJobsWorkDirectory) {
  TempDir root;
  zavro_test::TestServer server({.require_token = false});
  server.write_agent_root(root.path());
  if (!server.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
  ActionChild::set_program(zavro_test::service_binary());

  const std::string text = "written by the first entry\n";
  json job = {{"jobId", 1},         {"jobTaskId", 2},           {"jobTaskHardwareId", 3}, {"actionId", 4},
              {"stackPosition", 0}, {"actor", "multiple_actions"}, {"command", "run"},      {"maxRuntime", 600}};
  job["actions"] = json::array({
      {{"actor", "service"}, {"command", "download_textfile_from_zavro"}, {"filename", "note.txt"},
       {"script_content", text}},
      {{"actor", "service"}, {"command", "wait_for_file_to_exists"}, {"files", {"note.txt"}}, {"minSize", 5},
       {"timeout", 30}, {"interval", 0.05}},
      {{"actor", "service"}, {"command", "get_file_info"}, {"files", {"note.txt"}}, {"checksums", {"md5"}}},
      {{"actor", "service"}, {"command", "execute"}, {"arg1", "cat note.txt"}},
  });
  ActionChildArgs args;
  args.server_config = {{"serverHost", server.base_url()}, {"username", server.org_uuid()},
                        {"password", "pw"},                {"agent_uuid", "agent-1"},
                        {"org_uuid", server.org_uuid()}};
  args.action_config = job;
  args.other_jobs_running = json::array();
  {
    ActionChild child = ActionChild::spawn(root.path(), args, nullptr);
    EXPECT_TRUE(child.wait_for(std::chrono::seconds(60)));
    ActionChild::set_program("");
  }

  const auto results = server.requests_to("sendLastActionResult");
  ASSERT_EQ(results.size(), 1u);
  const json sent = results[0].json_body();
  EXPECT_EQ(sent.value("ok", json()), true) << sent.dump();
  EXPECT_EQ(sent.value("msg", json()), "Multiple actions finished");
  const json entries = sent.value("actions", json::array());
  ASSERT_EQ(entries.size(), 4u) << sent.dump();
  for (const json& entry : entries) {
    EXPECT_EQ(entry.value("ok", json()), true) << entry.dump();
    // Success says nothing: null, not an empty text.
    EXPECT_TRUE(entry.contains("msg") && entry.at("msg").is_null()) << entry.dump();
  }
  const fs::path note = root.path() / "work" / "3" / "note.txt";
  EXPECT_EQ(zavro_test::read_text(note), text);
  const json info = entries[2].value("return_data", json::object()).value("file_info", json::array());
  ASSERT_EQ(info.size(), 1u) << entries[2].dump();
  EXPECT_EQ(info[0].value("fullPath", json()), note.string());
  EXPECT_EQ(info[0].value("size", json()), text.size());
  std::string out;
  for (const auto& request : server.requests_to("action_statusupdate")) {
    const json record = request.json_body();
    if (record.contains("stdout") && record.at("stdout").is_string()) out += record.at("stdout").get<std::string>();
  }
  EXPECT_EQ(out, text);  // the program of the last entry read the file in the same directory
  EXPECT_FALSE(fs::exists(root.path() / "work" / "monitoring"));
}

}  // namespace
}  // namespace zavro_agent::actions::action_processor
