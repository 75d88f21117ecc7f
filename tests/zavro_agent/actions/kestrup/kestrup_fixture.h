// What the tests of the three kestrup branches share: an agent root and a
// job work directory, the test server with the real API client, the
// platform name of the branch, a recording clock, and the process's handler
// table put back after each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/test_server.h"
#include "support/test_support.h"
#include "zavro_agent/actions/action_processor.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::kestrup {

class KestrupFixture : public ::testing::Test {
 protected:
  KestrupFixture(std::string system_name, const std::string& job_directory)
      : system_name_(std::move(system_name)), work_(root_.path() / "work" / job_directory) {}

  // Derived fixtures call this first and return when IsSkipped().
  void SetUp() override {
    server_.write_agent_root(root_.path());
    if (!server_.has_pinned_keys()) GTEST_SKIP() << "the build's server keys came from a file: no test key set";
    const nlohmann::ordered_json config = {
        {"serverHost", server_.base_url()}, {"org_uuid", "org-1"}, {"agent_uuid", "a-1"}};
    api_ = std::make_unique<action_processor::Api>(root_.path(), config);
    std::filesystem::create_directories(work_);
    utils::platform::set_system_name_for_tests(system_name_);
    saved_handlers_ = action_processor::action_handlers();
  }
  void TearDown() override {
    action_processor::action_handlers() = saved_handlers_;
    utils::platform::set_system_name_for_tests("");
  }

  std::string system_name_;
  zavro_test::TempDir root_;
  std::filesystem::path work_;
  zavro_test::TestServer server_{{.require_token = false}};
  std::unique_ptr<action_processor::Api> api_;
  zavro_test::RecordingClock clock_;
  zavro_test::ScopedClock scoped_{clock_};
  action_processor::ActionHandlers saved_handlers_;
};

}  // namespace zavro_agent::actions::kestrup
