// What the macOS `softwareupdate` tool prints. The first input byte picks the
// listing (even: `--list`, odd: `--history`), the rest is the tool's output.
// The updates become the update report, which must be XML, and the install
// and download command lines, whose labels must never read as options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zavro_agent/actions/kestrup/macos_kestrup.h"

namespace kestrup = zavro_agent::actions::kestrup;
using kestrup::json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::vector<json> updates = kestrup::parse_softwareupdate_list(output);
    zavro_fuzz::require_xml(kestrup::create_macos_kestrupxml(updates, {}));
    // The program and its option come first, the labels after them.
    zavro_fuzz::require_operands(kestrup::get_install_selected_os_updates_command(updates), 2);
    zavro_fuzz::require_operands(kestrup::get_download_selected_os_updates_command(updates), 2);
  } else {
    zavro_fuzz::require_xml(kestrup::create_macos_kestrupxml({}, kestrup::parse_softwareupdate_history(output)));
  }
  return 0;
}
