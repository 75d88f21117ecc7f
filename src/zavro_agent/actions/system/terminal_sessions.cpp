#include "zavro_agent/actions/system/terminal_sessions.h"

#include <spdlog/spdlog.h>

#include "zavro_agent/actions/system/windows_wts_code.h"
#include "zavro_agent/platform/terminal_sessions.h"

namespace zavro_agent::actions::system_actions {

namespace {

constexpr const char* kMissing =
    "The terminal-session service is not available in this program, no user was logged off";

// Logs users off through the session binding of the program, looked up at
// each call; without one, says so.
class SessionLogoff : public TerminalSessions {
 public:
  void logoff_all_users(GenericStatusUpdate& status, int max_wait_seconds, int wait_between_seconds) override {
    if (const auto sessions = bound(status))
      windows_wts_code::logoff_all_users(*sessions, status, max_wait_seconds, wait_between_seconds);
  }
  void logoff_users(GenericStatusUpdate& status, int max_wait_seconds, int wait_between_seconds,
                    const std::string& mode, const std::vector<json>& session_ids) override {
    if (const auto sessions = bound(status))
      windows_wts_code::logoff_users(*sessions, status, max_wait_seconds, wait_between_seconds, mode, session_ids);
  }

 private:
  static std::shared_ptr<platform::TerminalSessions> bound(GenericStatusUpdate& status) {
    auto sessions = platform::terminal_sessions().find();
    if (!sessions) {
      spdlog::error(kMissing);
      status.append_stdout(std::string(kMissing) + "\n");
    }
    return sessions;
  }
};

}  // namespace

std::shared_ptr<TerminalSessions> built_in_terminal_sessions() { return std::make_shared<SessionLogoff>(); }

}  // namespace zavro_agent::actions::system_actions
