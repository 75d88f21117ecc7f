#include "zavro_agent/actions/system/terminal_sessions.h"

#include "zavro_agent/actions/system/windows_wts_code.h"
#include "zavro_agent/platform/terminal_sessions.h"

namespace zavro_agent::actions::system_actions {

namespace {

// Logs users off through the session binding of the program, looked up at
// each call; without one, each call throws PlatformUnavailable.
class SessionLogoff : public TerminalSessions {
 public:
  void logoff_all_users(GenericStatusUpdate& status, int max_wait_seconds, int wait_between_seconds) override {
    windows_wts_code::logoff_all_users(*platform::terminal_sessions().require(), status, max_wait_seconds,
                                       wait_between_seconds);
  }
  void logoff_users(GenericStatusUpdate& status, int max_wait_seconds, int wait_between_seconds,
                    const std::string& mode, const std::vector<json>& session_ids) override {
    windows_wts_code::logoff_users(*platform::terminal_sessions().require(), status, max_wait_seconds,
                                   wait_between_seconds, mode, session_ids);
  }
};

}  // namespace

std::shared_ptr<TerminalSessions> built_in_terminal_sessions() { return std::make_shared<SessionLogoff>(); }

}  // namespace zavro_agent::actions::system_actions
