// The local user accounts of a Windows computer and their group
// memberships. Every value travels as a field of its own: nothing here is
// put on a command line.
// The binding lives with the Windows program (_WIN32); this build has none.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zavro_agent/platform/facility.h"

namespace zavro_agent::platform {

struct LocalUser {
  std::string name;
  std::string full_name;
  std::string description;
  bool enabled = true;
  std::optional<std::string> expires;  // the last day of validity, YYYY-MM-DD; nothing: never
  std::optional<std::string> last_logon;
  std::vector<std::string> groups;  // local groups
  bool is_admin = false;            // member of the local Administrators group
};

struct NewLocalUser {
  std::string name;
  std::string password;
  std::string full_name;
  std::string description;
};

// A refusal of the account database (the user exists, the password breaks
// the policy, no such group, access denied); the text is the system's reason.
class LocalUserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LocalUserAccounts {
 public:
  virtual ~LocalUserAccounts() = default;
  virtual std::vector<LocalUser> list_users() = 0;
  virtual std::optional<LocalUser> find_user(const std::string& name) = 0;
  // Each throws LocalUserError when the change is refused.
  virtual void create_user(const NewLocalUser& user) = 0;
  virtual void delete_user(const std::string& name) = 0;
  virtual void set_enabled(const std::string& name, bool enabled) = 0;
  virtual void set_expiry(const std::string& name, const std::optional<std::string>& last_day) = 0;
  virtual void set_password(const std::string& name, const std::string& password) = 0;
  virtual void set_details(const std::string& name, const std::string& full_name, const std::string& description) = 0;
  virtual void add_to_group(const std::string& name, const std::string& group) = 0;
  virtual void remove_from_group(const std::string& name, const std::string& group) = 0;
};

Facility<LocalUserAccounts>& local_user_accounts();

}  // namespace zavro_agent::platform
