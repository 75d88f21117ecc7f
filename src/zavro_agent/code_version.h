// The version compiled into the agent.
#pragma once

#include <string>

namespace zavro_agent::code_version {

int get_version1();
int get_version2();
int get_version3();  // platform digit: 0 Windows, 2 Linux, 3 macOS, 0 otherwise
int get_code_version();

}  // namespace zavro_agent::code_version
