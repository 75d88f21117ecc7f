#include "zavro_agent/code_version.h"

#include "zavro_agent/utils/platform.h"

namespace zavro_agent::code_version {

int get_version1() { return 2; }
int get_version2() { return 4; }

int get_version3() {
  const std::string os = utils::platform::system_name();
  if (os == "Linux") return 2;
  if (os == "Darwin") return 3;
  return 0;  // Windows and any other system
}

int get_code_version() { return 87; }

}  // namespace zavro_agent::code_version
