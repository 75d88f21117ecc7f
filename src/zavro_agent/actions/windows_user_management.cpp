#include "zavro_agent/actions/windows_user_management.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "zavro_agent/constants/command_constants.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::actions::windows_user_management {

namespace {

namespace cmd = constants::command_constants;
using platform::LocalUserAccounts;

// A refusal of the action's inputs, before anything is changed.
class InvalidInput : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::string required_text(const json& action, const char* key) {
  if (!action.contains(key) || !action[key].is_string() || action[key].get<std::string>().empty())
    throw InvalidInput(std::string("missing ") + key);
  return action[key].get<std::string>();
}

std::string optional_text(const json& action, const char* key) {
  if (!action.contains(key) || action[key].is_null()) return {};
  if (!action[key].is_string()) throw InvalidInput(std::string(key) + " must be a text");
  return action[key].get<std::string>();
}

bool required_flag(const json& action, const char* key) {
  if (!action.contains(key) || !action[key].is_boolean()) throw InvalidInput(std::string(key) + " must be true or false");
  return action[key].get<bool>();
}

// The last day of validity, or nothing for never.
std::optional<std::string> expiry_of(const json& action) {
  if (!action.contains("expires") || action["expires"].is_null()) return std::nullopt;
  const std::string text = action["expires"].is_string() ? action["expires"].get<std::string>() : "?";
  if (text.empty()) return std::nullopt;
  // Only a text of a date's length reaches the pattern's matcher.
  static const std::regex day(R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$)");
  if (text.size() != std::string_view("YYYY-MM-DD").size() || !std::regex_match(text, day)) throw InvalidInput("expires must be a date YYYY-MM-DD or empty");
  return text;
}

std::vector<std::string> groups_of(const json& action) {
  std::vector<std::string> groups;
  if (!action.contains("groups") || action["groups"].is_null()) return groups;
  if (!action["groups"].is_array()) throw InvalidInput("groups must be a list of texts");
  for (const json& g : action["groups"]) {
    if (!g.is_string() || g.get<std::string>().empty()) throw InvalidInput("groups must be a list of texts");
    groups.push_back(g.get<std::string>());
  }
  return groups;
}

platform::LocalUser existing_user(LocalUserAccounts& accounts, const std::string& name) {
  auto user = accounts.find_user(name);
  if (!user) throw platform::LocalUserError("user " + name + " not found");
  return *user;
}

void join_groups(LocalUserAccounts& accounts, const std::string& name, const std::vector<std::string>& groups) {
  const platform::LocalUser user = existing_user(accounts, name);
  for (const std::string& group : groups) {
    bool member = false;
    for (const auto& g : user.groups) member = member || g == group;
    if (!member) accounts.add_to_group(name, group);
  }
}

// Applies the optional settings of a create or update.
void apply_settings(LocalUserAccounts& accounts, const json& action, const std::string& name) {
  if (action.contains("enabled")) accounts.set_enabled(name, required_flag(action, "enabled"));
  if (action.contains("expires")) accounts.set_expiry(name, expiry_of(action));
  join_groups(accounts, name, groups_of(action));
}

// Runs one command; returns (message, data) or throws.
std::pair<std::string, json> run_command(LocalUserAccounts& accounts, const json& action, const std::string& command) {
  const std::string name = required_text(action, "username");
  const auto record_of = [&] { return user_record(existing_user(accounts, name)); };

  if (command == cmd::USERMANAGEMENT_GET_USER_INFO) return {"user " + name + " found", record_of()};

  if (command == cmd::USERMANAGEMENT_CREATE_USER || command == cmd::USERMANAGEMENT_CREATE_OR_UPDATE_USER) {
    // Every input is checked before the first change.
    expiry_of(action);
    groups_of(action);
    if (action.contains("enabled")) required_flag(action, "enabled");
    const bool exists = accounts.find_user(name).has_value();
    if (exists && command == cmd::USERMANAGEMENT_CREATE_USER) throw platform::LocalUserError("user " + name + " already exists");
    if (!exists) {
      accounts.create_user({name, required_text(action, "password"), optional_text(action, "fullname"),
                            optional_text(action, "description")});
    } else {
      if (action.contains("password")) accounts.set_password(name, required_text(action, "password"));
      if (action.contains("fullname") || action.contains("description")) {
        const platform::LocalUser user = existing_user(accounts, name);
        accounts.set_details(name, action.contains("fullname") ? optional_text(action, "fullname") : user.full_name,
                             action.contains("description") ? optional_text(action, "description") : user.description);
      }
    }
    apply_settings(accounts, action, name);
    return {std::string("user ") + name + (exists ? " updated" : " created"), record_of()};
  }
  if (command == cmd::USERMANAGEMENT_DELETE_USER) {
    accounts.delete_user(name);
    return {"user " + name + " deleted", nullptr};
  }
  if (command == cmd::USERMANAGEMENT_SET_USER_ENABLED) {
    const bool enabled = required_flag(action, "enabled");
    accounts.set_enabled(name, enabled);
    return {"user " + name + (enabled ? " enabled" : " disabled"), record_of()};
  }
  if (command == cmd::USERMANAGEMENT_SET_USER_EXPIRY) {
    const auto expiry = expiry_of(action);
    accounts.set_expiry(name, expiry);
    return {"user " + name + (expiry ? " expires after " + *expiry : " never expires"), record_of()};
  }
  if (command == cmd::USERMANAGEMENT_UPDATE_PASSWORD) {
    accounts.set_password(name, required_text(action, "password"));
    return {"password of user " + name + " updated", record_of()};
  }
  if (command == cmd::USERMANAGEMENT_ADD_USER_TO_GROUP) {
    const std::string group = required_text(action, "group");
    accounts.add_to_group(name, group);
    return {"user " + name + " added to group " + group, record_of()};
  }
  if (command == cmd::USERMANAGEMENT_REMOVE_USER_FROM_GROUP) {
    const std::string group = required_text(action, "group");
    accounts.remove_from_group(name, group);
    return {"user " + name + " removed from group " + group, record_of()};
  }
  throw InvalidInput("unknown user management command " + command);
}

}  // namespace

json user_record(const platform::LocalUser& user) {
  json record = json::object();
  record["name"] = user.name;
  record["full_name"] = user.full_name;
  record["description"] = user.description;
  record["enabled"] = user.enabled;
  record["expires"] = utils::json_access::value_or_null(user.expires);
  record["last_logon"] = utils::json_access::value_or_null(user.last_logon);
  record["groups"] = user.groups;
  record["is_admin"] = user.is_admin;
  return record;
}

SuccessMessageData get_local_users_with_admin_status() {
  try {
    json users = json::array();
    for (const auto& user : platform::local_user_accounts().require()->list_users()) users.push_back(user_record(user));
    return {true, std::to_string(users.size()) + " local users", std::move(users)};
  } catch (const std::exception& ex) {
    return {false, std::string("unable to list local users: ") + ex.what(), nullptr};
  }
}

SuccessMessageData handle_user_management_windows_impl(utils::zavro_api_service::ZavroApiService& /*api*/,
                                                       json& action_config, const fs::path& /*agent_root*/,
                                                       const std::string& command) {
  const std::string user = action_config.value("username", json(nullptr)).is_string()
                               ? action_config["username"].get<std::string>()
                               : std::string("(none)");
  spdlog::info("user management {} for user {}", command, user);
  try {
    auto [msg, data] = run_command(*platform::local_user_accounts().require(), action_config, command);
    spdlog::info("{}", msg);
    return {true, msg, std::move(data)};
  } catch (const std::exception& ex) {
    const std::string msg = command + " failed for user " + user + ": " + ex.what();
    spdlog::error("{}", msg);
    return {false, msg, nullptr};
  }
}

}  // namespace zavro_agent::actions::windows_user_management
