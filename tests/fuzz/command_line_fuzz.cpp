// The command-line splitter of `execute` and the expansion of variables:
// any line gives an argument list, never a crash or a runaway result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zavro_agent/actions/execute/execute_command_line.h"

namespace cl = zavro_agent::actions::execute_command_line;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  // Known names for the expansion; the splitter reads the process environment.
  ::setenv("ZAVRO_FUZZ_VAR", "value with 'quotes' and \"more\"", 1);
  ::setenv("A", "$A${A}", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  cl::split_command_line(line);
  cl::expand_variables(line);
  cl::is_white_space(line);
  if (!line.empty()) cl::replace_all(line, line.substr(0, 1 + size % 3), "x");
  return 0;
}
