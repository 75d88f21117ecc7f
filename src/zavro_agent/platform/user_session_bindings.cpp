#include "zavro_agent/platform/system_events.h"
#include "zavro_agent/platform/terminal_sessions.h"
#include "zavro_agent/platform/user_process_start.h"
#include "zavro_agent/platform/window_list.h"

namespace zavro_agent::platform {

PlatformBinding<UserProcessStarter>& user_process_starter() {
  static PlatformBinding<UserProcessStarter> binding;
  return binding;
}

PlatformBinding<WindowList>& window_list() {
  static PlatformBinding<WindowList> binding;
  return binding;
}

PlatformBinding<SystemEventSource>& system_event_source() {
  static PlatformBinding<SystemEventSource> binding;
  return binding;
}

PlatformBinding<TerminalSessions>& terminal_sessions() {
  static PlatformBinding<TerminalSessions> binding;
  return binding;
}

}  // namespace zavro_agent::platform
