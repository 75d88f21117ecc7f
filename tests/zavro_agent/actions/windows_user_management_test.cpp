// The usermanagement actor on Windows, through the dispatcher, against a
// stand-in for the local user accounts.
#include "zavro_agent/actions/windows_user_management.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::windows_user_management {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zavro_test::CapturedLog;
using zavro_test::ScopedFacility;
using zavro_test::TempDir;

constexpr const char* SECRET = "S3cret-Passw0rd";

class UserManagementTest : public ::testing::Test {
 protected:
  UserManagementTest() {
    utils::platform::set_system_name_for_tests("Windows");
    platform::LocalUser bob;
    bob.name = "bob";
    bob.full_name = "Bob";
    bob.groups = {"Users"};
    accounts_->users = {bob};
  }
  ~UserManagementTest() override { utils::platform::set_system_name_for_tests(""); }

  // Dispatches one usermanagement action; returns the action with its result keys.
  json run(const std::string& command, json inputs = json::object()) {
    json a = {{"jobId", 1},        {"jobTaskId", 2},           {"jobTaskHardwareId", 3}, {"actionId", 4},
              {"stackPosition", 0}, {"actor", "usermanagement"}, {"command", command}};
    for (auto it = inputs.begin(); it != inputs.end(); ++it) a[it.key()] = it.value();
    utils::zavro_api_service::ZavroApiService api(
        root_.path(), json{{"serverHost", "https://127.0.0.1:9"}, {"agent_uuid", "a"}, {"org_uuid", "o"}}, a);
    dispatched_ = action_processor::process_action(a, root_.path(), api, root_.path());
    return a;
  }

  TempDir root_;
  std::shared_ptr<zavro_test::FakeLocalUserAccounts> accounts_ = std::make_shared<zavro_test::FakeLocalUserAccounts>();
  ScopedFacility<platform::LocalUserAccounts> scope_{platform::local_user_accounts(), accounts_};
  bool dispatched_ = false;
  CapturedLog log_;
};

TEST_F(UserManagementTest, CreateUserWithSettingsAndNoPasswordInLogOrResult) {
  const json a = run("create_user", {{"username", "alice"},
                                     {"password", SECRET},
                                     {"fullname", "Alice"},
                                     {"enabled", false},
                                     {"expires", "2027-03-31"},
                                     {"groups", {"Remote Desktop Users"}}});
  EXPECT_TRUE(dispatched_);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["returnCode"], 0);
  EXPECT_EQ(a["msg"], "user alice created");
  EXPECT_EQ(a["return_data"].dump(),
            R"({"name":"alice","full_name":"Alice","description":"","enabled":false,"expires":"2027-03-31",)"
            R"("last_logon":null,"groups":["Users","Remote Desktop Users"],"is_admin":false})");
  EXPECT_EQ(accounts_->passwords["alice"], SECRET);
  EXPECT_THAT(log_.text(), Not(HasSubstr(SECRET)));
  EXPECT_THAT(a["return_data"].dump(), Not(HasSubstr(SECRET)));
}

TEST_F(UserManagementTest, EachCommandAndItsOutcome) {
  const struct {
    const char* command;
    json inputs;
    bool ok;
    const char* msg;
    std::vector<std::string> calls;
  } cases[] = {
      {"get_user_info", {{"username", "bob"}}, true, "user bob found", {}},
      {"get_user_info", {{"username", "nobody"}}, false, "get_user_info failed for user nobody: user nobody not found", {}},
      {"set_user_enabled", {{"username", "bob"}, {"enabled", false}}, true, "user bob disabled", {"set_enabled bob false"}},
      {"set_user_enabled", {{"username", "bob"}, {"enabled", "no"}}, false,
       "set_user_enabled failed for user bob: enabled must be true or false", {}},
      {"set_user_expiry", {{"username", "bob"}, {"expires", "2027-01-15"}}, true, "user bob expires after 2027-01-15",
       {"set_expiry bob 2027-01-15"}},
      {"set_user_expiry", {{"username", "bob"}, {"expires", nullptr}}, true, "user bob never expires",
       {"set_expiry bob never"}},
      {"set_user_expiry", {{"username", "bob"}, {"expires", "15.01.2027"}}, false,
       "set_user_expiry failed for user bob: expires must be a date YYYY-MM-DD or empty", {}},
      {"update_password", {{"username", "bob"}, {"password", SECRET}}, true, "password of user bob updated",
       {"set_password bob"}},
      {"update_password", {{"username", "bob"}}, false, "update_password failed for user bob: missing password", {}},
      {"add_user_to_group", {{"username", "bob"}, {"group", "Administrators"}}, true,
       "user bob added to group Administrators", {"add_to_group bob Administrators"}},
      {"add_user_to_group", {{"username", "bob"}, {"group", "Nope"}}, false,
       "add_user_to_group failed for user bob: The specified local group does not exist.", {"add_to_group bob Nope"}},
      {"remove_user_from_group", {{"username", "bob"}, {"group", "Users"}}, true, "user bob removed from group Users",
       {"remove_from_group bob Users"}},
      {"create_user", {{"username", "bob"}, {"password", SECRET}}, false,
       "create_user failed for user bob: user bob already exists", {}},
      {"create_user", {{"username", "carol"}, {"password", "short"}}, false,
       "create_user failed for user carol: The password does not meet the password policy requirements.",
       {"create_user carol"}},
      // An expiry that is no date is refused before the user is created.
      {"create_user", {{"username", "dave"}, {"password", SECRET}, {"expires", "soon"}}, false,
       "create_user failed for user dave: expires must be a date YYYY-MM-DD or empty", {}},
      {"create_or_update_user", {{"username", "bob"}, {"password", SECRET}, {"description", "ops"}}, true,
       "user bob updated", {"set_password bob", "set_details bob"}},
      {"delete_user", {{"username", "bob"}}, true, "user bob deleted", {"delete_user bob"}},
      {"delete_user", {}, false, "delete_user failed for user (none): missing username", {}},
      {"rename_user", {{"username", "bob"}}, false,
       "rename_user failed for user bob: unknown user management command rename_user", {}},
  };
  for (const auto& c : cases) {
    const auto fresh = std::make_shared<zavro_test::FakeLocalUserAccounts>();
    fresh->users = accounts_->users;
    ScopedFacility scope(platform::local_user_accounts(), fresh);
    const json a = run(c.command, c.inputs);
    const std::string label = std::string(c.command) + " " + c.inputs.dump();
    EXPECT_EQ(dispatched_, c.ok) << label;
    EXPECT_EQ(a["ok"], c.ok) << label;
    EXPECT_EQ(a["returnCode"], c.ok ? 0 : 1) << label;
    EXPECT_EQ(a["msg"], c.msg) << label;
    EXPECT_EQ(fresh->calls, c.calls) << label;
  }
  EXPECT_THAT(log_.text(), Not(HasSubstr(SECRET)));
}

TEST_F(UserManagementTest, AMegabyteExpiryIsRefusedLikeAnyOtherNonDate) {
  for (const std::string& expires : {std::string(1u << 20, '1'), "2027-01-15" + std::string(1u << 20, ' ')}) {
    const json a = run("set_user_expiry", {{"username", "bob"}, {"expires", expires}});
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["msg"], "set_user_expiry failed for user bob: expires must be a date YYYY-MM-DD or empty");
  }
  EXPECT_THAT(accounts_->calls, IsEmpty());
}

TEST_F(UserManagementTest, InfoReturnsTheUserRecord) {
  const json a = run("get_user_info", {{"username", "bob"}});
  EXPECT_EQ(a["return_data"]["full_name"], "Bob");
  EXPECT_EQ(a["return_data"]["groups"], json::array({"Users"}));
  EXPECT_FALSE(run("delete_user", {{"username", "bob"}}).contains("return_data"));
}

TEST_F(UserManagementTest, WithoutTheFacilityEveryCommandFailsCleanly) {
  accounts_->unreachable = true;
  const json a = run("get_user_info", {{"username", "bob"}});
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["msg"], "get_user_info failed for user bob: local user management is not available on this system");
  const auto listed = get_local_users_with_admin_status();
  EXPECT_FALSE(listed.ok);
  EXPECT_TRUE(listed.data.is_null());
}

TEST_F(UserManagementTest, OutsideWindowsNothingRuns) {
  utils::platform::set_system_name_for_tests("");
  const json a = run("delete_user", {{"username", "bob"}});
  EXPECT_FALSE(dispatched_);
  EXPECT_FALSE(a.contains("ok"));
  EXPECT_THAT(accounts_->calls, IsEmpty());
}

}  // namespace
}  // namespace zavro_agent::actions::windows_user_management
