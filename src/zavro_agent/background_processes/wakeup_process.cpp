#include "zavro_agent/background_processes/wakeup_process.h"

#include <iostream>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "zavro_agent/background_processes/zavro_ws.h"
#include "zavro_agent/utils/config_reader.h"

namespace zavro_agent::background_processes {

namespace {
using json = nlohmann::json;
}  // namespace

std::unique_ptr<BackgroundChild> WakeupProcess::spawn(const fs::path& agent_root, const std::string& token,
                                                      const utils::WakeEvent& wake_event) {
  const json payload = {{"agent_root", agent_root.string()}, {"token", token}};
  BackgroundChildStart start;
  start.marker = WAKEUP_CHILD_MARKER;
  start.description = "the wake-up process";
  start.args_name = "zavro-wakeup-args";
  start.args = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  start.inherited = {wake_event.fd()};
  return BackgroundChild::spawn(agent_root, start);
}

std::optional<WakeupChildCommandLine> parse_wakeup_child_command_line(int argc, char** argv) {
  const auto line = parse_background_child_command_line(argc, argv, WAKEUP_CHILD_MARKER, 1);
  if (!line) return std::nullopt;
  return WakeupChildCommandLine{line->args_fd, line->inherited.at(0), line->parent};
}

void run_wakeup_child(const WakeupChildCommandLine& command_line) {
  zavro_ws::WakeupOptions options;
  std::optional<utils::WakeEvent> wake_event;
  try {
    const std::string text =
        enter_background_child({command_line.args_fd, {command_line.wake_fd}, command_line.parent});
    wake_event.emplace(command_line.wake_fd);
    const json payload = json::parse(text);
    options.agent_root = payload.at("agent_root").get<std::string>();
    options.token = payload.at("token").get<std::string>();
  } catch (const std::exception& ex) {
    std::cerr << "ws: unable to read the start arguments: " << ex.what() << std::endl;
    end_background_child(1);
  }
  options.wake_event = &*wake_event;

  try {
    zavro_ws::websocket_subprocess(options);
  } catch (const utils::config_reader::ConnectionFileRejected& ex) {
    spdlog::critical("connection file rejected: {}", ex.what());
    end_background_child(utils::config_reader::CONNECTION_FILE_EXIT_STATUS);
  } catch (const std::exception& ex) {
    spdlog::critical("the wake-up process ends by an unexpected error: {}", ex.what());
    end_background_child(1);
  }
  end_background_child(0);
}

}  // namespace zavro_agent::background_processes
