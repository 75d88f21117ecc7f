// Running one action in a real action child against the test server, as the
// job thread does, and reading the result the child sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "support/test_server.h"
#include "zavro_agent/actions/action_subprocess.h"

namespace zavro_test {

// The arguments of a child for the server: its address and organisation, the
// given agent and password, no other job running and no bearer token.
zavro_agent::actions::ActionChildArgs child_args(const TestServer& server, const json& action,
                                                 const std::string& agent_uuid = "agent-1",
                                                 const std::string& password = "pw");

// How a child ended: its exit code (minus the signal when one ended it) and
// the result-sent flag it left for the job thread.
struct ChildEnd {
  int exit_code = 0;
  int result_flag = 0;
};

// Starts the child on the agent root and waits for its end; a child still
// running after the limit fails the test.
ChildEnd run_child_to_end(const fs::path& agent_root, const zavro_agent::actions::ActionChildArgs& args,
                          std::chrono::seconds limit = std::chrono::seconds(120));

// Every result the server received, in order; when none came the test fails
// with the child's log.
std::vector<json> sent_results(const TestServer& server, const fs::path& agent_root);

}  // namespace zavro_test
