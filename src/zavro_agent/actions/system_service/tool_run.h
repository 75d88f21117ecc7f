// How the service branches read the outcome of one tool run.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "zavro_agent/utils/process_runner.h"

namespace zavro_agent::actions::system_service {

// Why a tool run failed, or nothing when it ended with exit status 0: the
// start error, the time limit it passed, or its standard error as captured
// (untrimmed) for a non-zero exit status.
std::optional<std::string> tool_failure(const utils::process_runner::CapturedRun& run, const std::string& tool,
                                        std::chrono::seconds limit);

// Why a run could not be read at all (not started, time limit passed), or
// nothing; its exit status is not looked at.
std::optional<std::string> tool_unreadable(const utils::process_runner::CapturedRun& run, const std::string& tool,
                                           std::chrono::seconds limit);

}  // namespace zavro_agent::actions::system_service
