// Local user management on Windows (actor usermanagement) and the local
// users of the inventory, built on the local-user-accounts facility.
//
// The action's inputs: username (every command), password (create_user,
// update_password, and create_or_update_user when it creates), fullname and
// description (create and create_or_update), enabled (true or false:
// set_user_enabled; create and create_or_update when given), expires
// ("YYYY-MM-DD", the last day of validity, or null or "" for never:
// set_user_expiry; create and create_or_update when the key is present),
// group (add_user_to_group, remove_user_from_group) and groups (a list, the
// groups a created or updated user joins). Passwords never reach a log line
// or a result.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/platform/local_user_accounts.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::windows_user_management {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// One local user as the results carry it: name, full_name, description,
// enabled, expires, last_logon, groups, is_admin.
json user_record(const platform::LocalUser& user);

// (success, message, the list of local users with their admin flag).
SuccessMessageData get_local_users_with_admin_status();

// The usermanagement actor's commands: (success, message, return data).
// get_user_info returns the user's record, every change returns the user's
// record after the change (none after delete_user).
SuccessMessageData handle_user_management_windows_impl(utils::zavro_api_service::ZavroApiService& api,
                                                       json& action_config, const fs::path& agent_root,
                                                       const std::string& command);

}  // namespace zavro_agent::actions::windows_user_management
