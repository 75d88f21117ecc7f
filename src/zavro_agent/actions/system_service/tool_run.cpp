#include "zavro_agent/actions/system_service/tool_run.h"

#include <fmt/format.h>

#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::actions::system_service {

std::optional<std::string> tool_unreadable(const utils::process_runner::CapturedRun& run, const std::string& tool,
                                           std::chrono::seconds limit) {
  if (!run.started) return run.err.empty() ? tool + " could not be started" : utils::utf8::to_valid_utf8(run.err);
  if (run.timed_out) return fmt::format("{} did not finish within {} seconds", tool, limit.count());
  return std::nullopt;
}

std::optional<std::string> tool_failure(const utils::process_runner::CapturedRun& run, const std::string& tool,
                                        std::chrono::seconds limit) {
  if (auto unreadable = tool_unreadable(run, tool, limit)) return unreadable;
  if (run.exit_status != 0) return utils::utf8::to_valid_utf8(run.err);
  return std::nullopt;
}

}  // namespace zavro_agent::actions::system_service
