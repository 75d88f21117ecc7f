#include "support/platform_fakes.h"

#include <stdexcept>

namespace zavro_test {

zavro_agent::utils::process_runner::CapturedRun FakeBitlockerTool::run(const std::vector<std::string>& arguments,
                                                                       std::chrono::milliseconds timeout) {
  calls.push_back(arguments);
  timeouts.push_back(timeout);
  const char letter = arguments.empty() || arguments.back().empty() ? '?' : arguments.back()[0];
  const auto it = runs.find(letter);
  if (it == runs.end()) throw std::runtime_error(std::string("access denied to drive ") + letter);
  return it->second;
}

}  // namespace zavro_test
