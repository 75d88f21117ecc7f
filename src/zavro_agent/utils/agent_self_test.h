// The agent's test of its own Windows installation: its service must start
// automatically and the periodic watchdog task must exist. The record is
// carried by the full inventory on Windows.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace zavro_agent::utils::agent_self_test {

using json = nlohmann::ordered_json;

// The name under which the agent's Windows service is registered.
inline constexpr const char* AGENT_WINDOWS_SERVICE_NAME = "ZAVRO-Agent";

// ServiceSelfCheck of the agent's service, with the watchdog state added
// under scheduled_tasks. Only a Service Control Manager or Task Scheduler
// that cannot be reached throws.
json check_service();

// AgentSelfTest: date, ok, scheduled_task, service.
json agent_self_test();

// The record as JSON text indented by four spaces.
std::string agent_self_test_json();

// Entry of a child process: opens the action child's log files in the agent
// root, builds the JSON text and hands it to send (the parent's end of a
// message pipe) when one is given.
void agent_self_test_subprocess(const std::filesystem::path& agent_root,
                                const std::function<void(const std::string&)>& send);

}  // namespace zavro_agent::utils::agent_self_test
