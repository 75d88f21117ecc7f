// Logging users off their sessions (Windows), as the reboot and logoff
// commands see it. The agent's own version (built_in_terminal_sessions) works
// through the terminal-session binding of the program (windows_wts_code);
// tests put a recorder in its place. On other systems the reboot and logoff
// commands never reach it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/generic_status_update.h"

namespace zavro_agent::actions::system_actions {

using json = nlohmann::ordered_json;
using utils::generic_status_update::GenericStatusUpdate;

// Both calls return once the users are logged off or the longest wait has
// passed; they may append progress lines to the status reporter. They throw
// when the sessions cannot be reached at all (no session service).
class TerminalSessions {
 public:
  virtual ~TerminalSessions() = default;
  virtual void logoff_all_users(GenericStatusUpdate& status, int max_wait_seconds, int wait_between_seconds) = 0;
  // mode "all", "remote" or "sessionId" (then session_ids lists the sessions).
  virtual void logoff_users(GenericStatusUpdate& status, int max_wait_seconds, int wait_between_seconds,
                            const std::string& mode, const std::vector<json>& session_ids) = 0;
};

// The agent's own: windows_wts_code on the platform's session binding,
// looked up at each call. Without a binding installed, each call throws
// platform::PlatformUnavailable.
std::shared_ptr<TerminalSessions> built_in_terminal_sessions();

}  // namespace zavro_agent::actions::system_actions
