// A service object made ready against the test management server, as the
// start-up (and optionally the first login) would leave it.
#pragma once

#include <filesystem>

#include "support/test_server.h"
#include "zavro_agent/zavro_service.h"

namespace zavro_test {

// Writes the agent root for the server, makes the service's wake event and
// client, loads or creates its identity and sets it running.
void start_service_against(zavro_agent::zavro_service::ZavroService& service, TestServer& server,
                           const std::filesystem::path& root);

// Registers the service's key with the server and gives it a token, as after
// a successful first login (state "run").
void log_in_directly(zavro_agent::zavro_service::ZavroService& service, TestServer& server);

}  // namespace zavro_test
