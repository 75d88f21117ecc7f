// User-context dialogs end to end through the dispatcher, with the platform
// name set to Windows and a stand-in for the start in the user's session
// that plays the dialog program (it writes the answer file).
#include "zavro_agent/actions/call_user_context_ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "support/platform_fakes.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/platform.h"

namespace {

namespace fs = std::filesystem;
namespace ui = zavro_agent::actions::call_user_context_ui;
namespace ap = zavro_agent::actions::action_processor;
namespace platform = zavro_agent::platform;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(DialogProgram, IsTheAgentsProgramWithUiBeforeExe) {
  EXPECT_EQ(ui::dialog_program_for("C:/agent/zavro_agent.exe"), fs::path("C:/agent/zavro_agent_ui.exe"));
  EXPECT_EQ(ui::dialog_program_for("/opt/zavro/zavro_service_linux"), fs::path("/opt/zavro/zavro_service_linux"));
}

TEST(DialogHandOff, LeavesOutEveryPassword) {
  const json action = {{"command", "question"},
                       {"password", "p1"},
                       {"userContextData", {{"nested", {{"password", "p2"}, {"keep", 1}}}, {"list", {{{"password", 3}}}}}}};
  EXPECT_EQ(ui::hand_off_action_config(action),
            json({{"command", "question"},
                  {"userContextData", {{"nested", {{"keep", 1}}}, {"list", {json::object()}}}}}));
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    saved_ = ap::action_handlers();
    ap::action_handlers().process_reboot = [this](ap::Api&, json& action, const fs::path&, const std::string& host) {
      reboots_.push_back(action);
      EXPECT_EQ(host, "https://api.zavro.test");
      return reboot_result_;
    };
    zavro_agent::utils::platform::set_system_name_for_tests("Windows");
  }
  void TearDown() override {
    ap::action_handlers() = saved_;
    zavro_agent::utils::platform::set_system_name_for_tests("");
  }

  // The dialog answers with this object (nothing: it writes no answer).
  void answer_with(std::optional<json> answer) {
    starter_->action = [answer](const platform::UserProcessStart& start) {
      if (answer) zavro_agent::utils::fs_utils::write_file_atomic(start.work_directory / "answer.json", answer->dump());
    };
  }
  json dispatch(json action) {
    EXPECT_TRUE(ap::process_action(action, root_.path(), api_, work_) || true);
    return action;
  }
  static json action(const std::string& command, json extra = json::object()) {
    json a = {{"jobId", 5},          {"taskId", 6}, {"hardwareId", 7},          {"jobTaskHardwareId", 12},
              {"actor", "user_context_ui"}, {"command", command}, {"userContextData", {{"title", "Restart?"}}},
              {"maxWaitTime", 120}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  zavro_test::TempDir root_;
  fs::path work_ = root_.path() / "work" / "12";
  zavro_test::ScopedCurrentDirectory in_work_{(fs::create_directories(work_), work_)};
  zavro_test::RecordingClock clock_;
  zavro_test::ScopedClock scoped_{clock_};
  ap::Api api_{root_.path(),
               json{{"serverHost", "https://api.zavro.test"}, {"org_uuid", "org-1"}, {"agent_uuid", "agent-1"}}};
  std::shared_ptr<zavro_test::FakeUserProcessStarter> starter_ = std::make_shared<zavro_test::FakeUserProcessStarter>();
  platform::ScopedFacility<platform::UserProcessStarter> bound_{platform::user_process_starter(), starter_};
  ap::ActionHandlers saved_;
  std::vector<json> reboots_;
  bool reboot_result_ = true;
};

TEST_F(DialogTest, AQuestionReturnsTheDialogsAnswer) {
  answer_with(json{{"choice", "later"}});
  const json done = dispatch(action("question", {{"username", "alice"}, {"password", "secret"}}));
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["returnCode"], 0);
  EXPECT_EQ(done["return_data"], json({{"choice", "later"}}));
  EXPECT_EQ(done["error_code"], nullptr);

  ASSERT_EQ(starter_->starts().size(), 1u);
  const platform::UserProcessStart start = starter_->starts()[0];
  EXPECT_EQ(start.username, "alice");
  EXPECT_EQ(start.options, "USER_FULL_CONTROL");
  ASSERT_EQ(start.args.size(), 2u);
  EXPECT_EQ(start.args[1], "question");
  EXPECT_EQ(start.max_runtime_sec, 120);
  EXPECT_EQ(start.job_data["username"], "***CONSOLE***");
  EXPECT_EQ(start.job_data["maxRuntime"], 120);
  EXPECT_EQ(start.job_data["jobId"], 5);

  // The hand-off files: owner-only, the secret left out.
  const json handed = json::parse(zavro_test::read_text(work_ / "action_config.json"));
  EXPECT_FALSE(handed.contains("password"));
  EXPECT_EQ(handed["username"], "alice");
  EXPECT_EQ(json::parse(zavro_test::read_text(work_ / "user_context_data.json")), json({{"title", "Restart?"}}));
  for (const char* name : {"action_config.json", "user_context_data.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((work_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(DialogTest, AQuestionWithoutAnswerFileFails) {
  answer_with(std::nullopt);
  const json no_answer = dispatch(action("question", {{"maxWaitTime", nullptr}}));
  EXPECT_EQ(no_answer["ok"], false);
  EXPECT_EQ(no_answer["returnCode"], 1);
  EXPECT_EQ(no_answer["msg"], "answer file " + (work_ / "answer.json").string() + " does not exist");
  EXPECT_EQ(starter_->starts().at(0).username, "***CONSOLE***");
  EXPECT_EQ(starter_->starts().at(0).max_runtime_sec, platform::USER_START_DEFAULT_MAX_RUNTIME_SECONDS);

  zavro_agent::utils::fs_utils::write_file_atomic(work_ / "broken.json", "{");
  answer_with(std::nullopt);
  fs::copy_file(work_ / "broken.json", work_ / "answer.json");
  EXPECT_EQ(dispatch(action("question"))["ok"], false);
}

TEST_F(DialogTest, AFailedStartIsTheActionsFailure) {
  starter_->result = {false, -2, "no user logged on", "ACTION_EXECUTE_ERROR"};
  for (const char* command : {"question", "reboot_dialog"}) {
    const json done = dispatch(action(command));
    EXPECT_EQ(done["ok"], false) << command;
    EXPECT_EQ(done["returnCode"], 1);
    EXPECT_EQ(done["msg"], "no user logged on");
    EXPECT_EQ(done["error_code"], nullptr);  // the dispatch records no error word
  }
  EXPECT_TRUE(reboots_.empty());
}

TEST_F(DialogTest, TheRebootDialogRestartsOnlyWhenTheUserAgreedOrItIsForced) {
  struct Case {
    const char* name;
    std::optional<json> answer;
    json extra;
    size_t reboots;
    std::vector<double> sleeps;
  };
  const std::vector<Case> cases = {
      {"agreed with a timeout", json{{"rebooting", true}, {"timeout", 60}}, json::object(), 1, {70}},
      {"agreed without timeout", json{{"rebooting", true}}, json::object(), 1, {10}},
      {"agreement as text", json{{"rebooting", "true"}, {"timeout", 60}}, json::object(), 0, {}},
      {"declined", json{{"rebooting", false}}, json::object(), 0, {}},
      {"no answer", std::nullopt, json::object(), 0, {}},
      {"forced though declined", json{{"rebooting", false}}, json{{"force", true}, {"arg1", "30"}}, 1, {}},
  };
  for (const Case& c : cases) {
    reboots_.clear();
    std::error_code ignored;
    fs::remove(work_ / "answer.json", ignored);
    zavro_test::RecordingClock clock;
    zavro_test::ScopedClock scoped(clock);
    answer_with(c.answer);
    const json done = dispatch(action("reboot_dialog", c.extra));
    EXPECT_EQ(done["ok"], true) << c.name;
    EXPECT_EQ(done.value("return_data", json(nullptr)), c.answer ? *c.answer : json(nullptr)) << c.name;
    EXPECT_EQ(reboots_.size(), c.reboots) << c.name;
    EXPECT_EQ(clock.sleeps(), c.sleeps) << c.name;
  }
  EXPECT_EQ(reboots_.at(0)["arg1"], "30");  // the restart gets the action's own record
}

TEST_F(DialogTest, TheRebootDialogFailsWhenTheRestartFailsOrTheAnswerIsUnusable) {
  reboot_result_ = false;
  answer_with(json{{"rebooting", true}, {"timeout", 5}});
  EXPECT_EQ(dispatch(action("reboot_dialog"))["ok"], false);

  reboot_result_ = true;
  answer_with(json{{"rebooting", true}, {"timeout", "soon"}});
  const json unusable = dispatch(action("reboot_dialog"));
  EXPECT_EQ(unusable["ok"], false);
  EXPECT_THAT(unusable["msg"].get<std::string>(), HasSubstr("timeout"));
  EXPECT_EQ(reboots_.size(), 1u);
}

TEST_F(DialogTest, TheRebootDialogNeedsTheRebootFeature) {
  zavro_agent::utils::fs_utils::write_file_atomic(root_.path() / "zavro_agent_features.ini",
                                                  "[features]\nenabled_features = execute_commands\n");
  const json done = dispatch(action("reboot_dialog"));
  EXPECT_EQ(done["returnCode"], 996);
  EXPECT_EQ(done["msg"], "Feature not enabled");
  EXPECT_TRUE(starter_->starts().empty());
  EXPECT_FALSE(fs::exists(work_ / "action_config.json"));
  // A question needs no feature.
  answer_with(json{{"a", 1}});
  EXPECT_EQ(dispatch(action("question"))["ok"], true);
}

TEST_F(DialogTest, OffWindowsTheDialogCannotStartButTheFilesAreWritten) {
  zavro_agent::utils::platform::set_system_name_for_tests("Linux");
  const json done = dispatch(action("question"));
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["returnCode"], 1);
  EXPECT_EQ(done["msg"], "not implemented on posix");
  EXPECT_TRUE(fs::exists(work_ / "action_config.json"));
  EXPECT_TRUE(fs::exists(work_ / "user_context_data.json"));
  EXPECT_TRUE(starter_->starts().empty());
}

}  // namespace
