// Logging users off their terminal sessions (Windows), on top of the
// platform's session interface: list the sessions, choose them by mode, ask
// for each one's logoff, then look again every few seconds until they are
// gone or the longest wait has passed. Every step leaves a line in the
// status reporter's output.
//
// Which sessions a mode chooses:
// - never session 0 (the services' session) and never a listener session
//   (the state that waits for incoming remote connections), whatever the mode;
// - "all": every other session with a user logged on (a user name is set);
// - "remote": of those, the ones whose client protocol type is a number other
//   than the console's (0): remote-desktop and ICA sessions. This is the rule
//   by which the logon-event listener reports a session as remote, except
//   that a session whose protocol type cannot be read is left alone here;
// - "sessionId": the listed sessions that exist, with or without a user.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/platform/terminal_sessions.h"
#include "zavro_agent/utils/generic_status_update.h"

namespace zavro_agent::actions::system_actions::windows_wts_code {

using json = nlohmann::ordered_json;
using utils::generic_status_update::GenericStatusUpdate;

inline constexpr const char* LOGOFF_MODE_ALL = "all";
inline constexpr const char* LOGOFF_MODE_REMOTE = "remote";
inline constexpr const char* LOGOFF_MODE_SESSION_ID = "sessionId";

// What one logoff did, by session id.
struct LogoffOutcome {
  bool listed = false;         // the sessions could be listed at the start
  std::vector<int> requested;  // whose logoff was asked for
  std::vector<int> refused;    // whose logoff request failed
  std::vector<int> ended;      // of the requested, the ones seen gone
  std::vector<int> remaining;  // of the requested, the ones still there at the end
};

// A session that a mode chose, with the user when known.
struct ChosenSession {
  int session_id = 0;
  std::string user;
};

// The sessions of the list that the mode chooses (see above), in the list's
// order. Sessions left out for a reason worth knowing (a requested one that
// does not exist or may not be logged off, an unreadable one) get a line.
std::vector<ChosenSession> choose_sessions(platform::TerminalSessions& sessions,
                                           const std::vector<platform::TerminalSession>& listed,
                                           const std::string& mode, const std::vector<json>& session_ids,
                                           GenericStatusUpdate& status);

// Logs the chosen sessions off and waits until they are gone, at most
// max_wait_seconds, looking again every wait_between_seconds (pauses through
// utils::clock()). Stops waiting early when the server sent a kill order.
// session_ids is read only for the mode "sessionId" (whole numbers, as
// numbers or texts). Failures become lines, never exceptions.
LogoffOutcome logoff_users(platform::TerminalSessions& sessions, GenericStatusUpdate& status, int max_wait_seconds,
                           int wait_between_seconds, const std::string& mode,
                           const std::vector<json>& session_ids = {});

// logoff_users with the mode "all".
LogoffOutcome logoff_all_users(platform::TerminalSessions& sessions, GenericStatusUpdate& status,
                               int max_wait_seconds, int wait_between_seconds);

}  // namespace zavro_agent::actions::system_actions::windows_wts_code
