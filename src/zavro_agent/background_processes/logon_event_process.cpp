#include "zavro_agent/background_processes/logon_event_process.h"

#include <iostream>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "zavro_agent/background_processes/logon_events.h"
#include "zavro_agent/utils/config_reader.h"

namespace zavro_agent::background_processes {

namespace {
using json = nlohmann::json;
}  // namespace

std::unique_ptr<BackgroundChild> LogonEventProcess::spawn(const fs::path& agent_root,
                                                          const std::string& server_config_json,
                                                          const std::optional<std::string>& bearer_token) {
  json payload = {{"agent_root", agent_root.string()}, {"server_config", server_config_json}};
  payload["bearer_token"] = bearer_token ? json(*bearer_token) : json(nullptr);
  BackgroundChildStart start;
  start.marker = LOGON_EVENT_CHILD_MARKER;
  start.description = "the logon-event process";
  start.args_name = "zavro-logon-event-args";
  start.args = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  return BackgroundChild::spawn(agent_root, start);
}

std::optional<BackgroundChildCommandLine> parse_logon_event_child_command_line(int argc, char** argv) {
  return parse_background_child_command_line(argc, argv, LOGON_EVENT_CHILD_MARKER, 0);
}

void run_logon_event_child(const BackgroundChildCommandLine& command_line) {
  fs::path agent_root;
  std::string server_config_json;
  std::optional<std::string> bearer_token;
  try {
    const json payload = json::parse(enter_background_child(command_line));
    agent_root = payload.at("agent_root").get<std::string>();
    server_config_json = payload.at("server_config").get<std::string>();
    if (const json& token = payload.at("bearer_token"); !token.is_null()) bearer_token = token.get<std::string>();
  } catch (const std::exception& ex) {
    std::cerr << "logon events: unable to read the start arguments: " << ex.what() << std::endl;
    end_background_child(1);
  }

  try {
    logon_events::logon_event_listener_subprocess(agent_root, server_config_json, bearer_token);
  } catch (const utils::config_reader::ConnectionFileRejected& ex) {
    spdlog::critical("connection file rejected: {}", ex.what());
    end_background_child(utils::config_reader::CONNECTION_FILE_EXIT_STATUS);
  } catch (const std::exception& ex) {
    spdlog::critical("the logon-event process ends by an unexpected error: {}", ex.what());
    end_background_child(1);
  }
  end_background_child(0);
}

}  // namespace zavro_agent::background_processes
