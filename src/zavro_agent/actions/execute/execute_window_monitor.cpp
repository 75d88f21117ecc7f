#include "zavro_agent/actions/execute/execute_window_monitor.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "zavro_agent/platform/window_list.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/thread_name.h"

namespace zavro_agent::actions::execute_window_monitor {

std::vector<json> get_hwnds() {
  if (!utils::platform::is_windows()) return {};
  const auto list = platform::window_list().find();
  if (!list) return {};
  try {
    return list->top_level_windows();
  } catch (const std::exception& e) {
    spdlog::error("unable to list the top-level windows: {}", e.what());
    return {};
  }
}

std::vector<std::string> new_window_messages(const std::vector<json>& known, const std::vector<json>& current) {
  if (current.size() <= known.size()) return {};
  const size_t difference = current.size() - known.size();
  std::vector<std::string> messages;
  messages.push_back(difference == 1 ? std::string("There is a window waiting in the background")
                                     : "There are " + std::to_string(difference) + " windows waiting in the background");
  const auto text = [](const json& window, const char* key) {
    const auto it = window.find(key);
    if (it == window.end()) return std::string("None");
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  for (const json& window : current) {
    if (std::find(known.begin(), known.end(), window) != known.end()) continue;
    messages.push_back("Window Title: " + text(window, "windowText") + ", PID: " + text(window, "pid"));
  }
  return messages;
}

WindowMonitor::WindowMonitor(std::shared_ptr<execute_status_update::ExecuteStatusUpdate> status, json job_data,
                             std::vector<json> known)
    : finish_(std::make_shared<utils::WakeEvent>()) {
  thread_ = std::thread([status = std::move(status), job_data = std::move(job_data), known = std::move(known),
                         finish = finish_]() mutable {
    utils::set_current_thread_name("monitor_process");
    try {
      for (bool last = false; !last;) {
        last = finish->wait(utils::Seconds(WINDOW_CHECK_SECONDS));
        std::vector<json> current = get_hwnds();
        if (current.empty()) {
          spdlog::warn("unable to enumerate current hwindows");
          continue;
        }
        const std::vector<std::string> messages = new_window_messages(known, current);
        if (messages.empty()) continue;
        status->send(std::nullopt, std::nullopt, json{{"messages", messages}}, job_data, nullptr);
        known = std::move(current);
      }
    } catch (const std::exception& e) {
      spdlog::error("monitor_process: {}", e.what());
    }
  });
}

WindowMonitor::~WindowMonitor() {
  finish();
  if (thread_.joinable()) thread_.join();
}

void WindowMonitor::finish() { finish_->set(); }

}  // namespace zavro_agent::actions::execute_window_monitor
