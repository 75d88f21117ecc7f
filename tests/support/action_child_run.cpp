#include "support/action_child_run.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zavro_test {

using zavro_agent::actions::ActionChild;
using zavro_agent::actions::ActionChildArgs;

ActionChildArgs child_args(const TestServer& server, const json& action, const std::string& agent_uuid,
                           const std::string& password) {
  ActionChildArgs args;
  args.server_config = {{"serverHost", server.base_url()}, {"username", server.org_uuid()},
                        {"password", password},            {"agent_uuid", agent_uuid},
                        {"org_uuid", server.org_uuid()}};
  args.action_config = action;
  args.other_jobs_running = json::array();
  return args;
}

ChildEnd run_child_to_end(const fs::path& agent_root, const ActionChildArgs& args, std::chrono::seconds limit) {
  ActionChild child = ActionChild::spawn(agent_root, args, nullptr);
  EXPECT_TRUE(child.wait_for(limit)) << "the action child did not end within " << limit.count() << " s";
  return {child.exit_code(), child.send_action_result_ok()};
}

std::vector<json> sent_results(const TestServer& server, const fs::path& agent_root) {
  std::vector<json> results;
  for (const auto& r : server.requests_to("sendLastActionResult")) results.push_back(r.json_body());
  if (results.empty())
    ADD_FAILURE() << "no result sent; log:\n" << read_text(agent_root / "log" / "subprocess_actions-INFO.log");
  return results;
}

}  // namespace zavro_test
