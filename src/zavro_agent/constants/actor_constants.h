// Actor words: the `actor` of an action record names the part of the agent
// that carries the action out.
#pragma once

namespace zavro_agent::constants::actor_constants {

inline constexpr const char* ACTION_ACTOR_SERVICE = "service";
inline constexpr const char* ACTION_ACTOR_KESTRUP = "kestrup";
inline constexpr const char* ACTION_ACTOR_USER_CONTEXT_UI = "user_context_ui";
inline constexpr const char* ACTION_ACTOR_MULTIPLE_ACTIONS = "multiple_actions";
inline constexpr const char* ACTION_ACTOR_USERMANAGEMENT = "usermanagement";
inline constexpr const char* ACTION_ACTOR_SYSTEMSERVICE = "systemservice";

}  // namespace zavro_agent::constants::actor_constants
