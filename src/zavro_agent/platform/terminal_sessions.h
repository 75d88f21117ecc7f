// The sessions of the local terminal server (Windows): who is logged on,
// where from, and how.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zavro_agent/platform/facility.h"

namespace zavro_agent::platform {

struct TerminalSession {
  int session_id = 0;
  int state = 0;  // the connect-state number; 0 is active
  std::string win_station_name;
};

inline constexpr int SESSION_STATE_ACTIVE = 0;
// The state of a session that waits for incoming connections (the listener
// of a remote-desktop protocol): no user's session.
inline constexpr int SESSION_STATE_LISTEN = 6;
// The session of the system's services; no user works in it.
inline constexpr int SERVICES_SESSION_ID = 0;

class TerminalSessions {
 public:
  virtual ~TerminalSessions() = default;
  // The sessions in the server's order. Throws when they cannot be listed.
  virtual std::vector<TerminalSession> enumerate() = 0;
  // One information class of a session ("WTSUserName", "WTSClientDisplay",
  // ...): a text, a number, or a record for the structured classes (client
  // address: "AddressFamily" and "value"; client display:
  // "HorizontalResolution", "VerticalResolution", "ColorDepth"); an empty
  // record or null when the session has none. Throws when the query fails.
  virtual nlohmann::ordered_json query(int session_id, const std::string& info_class) = 0;
  // Asks the server to log the session's user off and returns without
  // waiting for the session to end. Throws when the request is refused.
  virtual void logoff(int session_id) = 0;
};

Facility<TerminalSessions>& terminal_sessions();

}  // namespace zavro_agent::platform
