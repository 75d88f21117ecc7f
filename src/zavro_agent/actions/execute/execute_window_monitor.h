// The window monitor of a run (thread "monitor_process"): every 21 seconds
// it compares the desktop's top-level windows with those it knew, and when
// more have appeared it posts a notice naming the new ones, so the server
// learns that the program waits in a window nobody sees. Off Windows the
// list is always empty and the monitor only logs that.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "zavro_agent/actions/execute/execute_status_update.h"
#include "zavro_agent/utils/wake_event.h"

namespace zavro_agent::actions::execute_window_monitor {

using json = nlohmann::ordered_json;

inline constexpr double WINDOW_CHECK_SECONDS = 21;

// The current top-level windows: on Windows those of the installed window
// list (none installed: empty), elsewhere always empty.
std::vector<json> get_hwnds();

// The notice for windows that appeared: nothing when current holds no more
// windows than known; else the count line and one line per new window.
std::vector<std::string> new_window_messages(const std::vector<json>& known, const std::vector<json>& current);

class WindowMonitor {
 public:
  // Starts the thread; known is the baseline taken before the program started.
  WindowMonitor(std::shared_ptr<execute_status_update::ExecuteStatusUpdate> status, json job_data,
                std::vector<json> known);
  // Finishes and joins (the last pass still posts a notice for new windows).
  ~WindowMonitor();
  WindowMonitor(const WindowMonitor&) = delete;
  WindowMonitor& operator=(const WindowMonitor&) = delete;

  void finish();

 private:
  std::shared_ptr<utils::WakeEvent> finish_;
  std::thread thread_;
};

}  // namespace zavro_agent::actions::execute_window_monitor
