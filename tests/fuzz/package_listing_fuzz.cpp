// The package managers' listings. The first input byte picks the tool whose
// output the rest is:
//   0: dpkg-query rows of the installed software;
//   1: rpm rows of the installed software;
//   2: `apt list --upgradable`, a NUL byte, and what `apt-cache show` prints
//      for the upgrades (through the same extension of the records);
//   3: `dnf check-update`.
// Every text is repaired to UTF-8 first, as the gathering code does. The
// upgrades become the update report, which must be XML, and the install
// command line, whose package words must never read as options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "zavro_agent/inventory/installed_software.h"
#include "zavro_agent/inventory/package_upgrades.h"
#include "zavro_agent/utils/utf8.h"

namespace inventory = zavro_agent::inventory;
using inventory::json;
using inventory::PackageFamily;
using zavro_agent::utils::process_runner::CapturedRun;
using zavro_agent::utils::utf8::to_valid_utf8;

namespace {

void check_upgrades(const std::vector<json>& upgrades, PackageFamily family) {
  zavro_fuzz::require_xml(inventory::create_kestrupxml(upgrades));
  const std::vector<std::string> argv = inventory::apt_upgrade_match(upgrades, family);
  if (argv.empty()) return;
  // The tool's own words end with "--" (apt) or "--assumeyes" (dnf).
  std::size_t first = 0;
  while (first < argv.size() && argv[first] != "--" && argv[first] != "--assumeyes") ++first;
  if (first == argv.size()) zavro_fuzz::fail("install command line without its options");
  zavro_fuzz::require_operands(argv, first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      inventory::software_from_dpkg_rows(inventory::parse_dpkg_query_output(to_valid_utf8(rest)));
      break;
    case 1:
      inventory::software_from_rpm_rows(inventory::parse_rpm_query_output(to_valid_utf8(rest)));
      break;
    case 2: {
      const auto texts = zavro_fuzz::pieces(rest, 2);
      std::vector<json> upgrades = inventory::parse_apt_upgradable(to_valid_utf8(texts[0]));
      inventory::PackageTools tools;
      tools.family = PackageFamily::Apt;
      tools.run = [shown = std::string(texts[1])](const std::vector<std::string>&, auto) {
        CapturedRun run;
        run.started = true;
        run.exit_status = 0;
        run.out = shown;
        return run;
      };
      tools.show_batch_size = 3;
      inventory::extend_upgrade_info(upgrades, tools);
      check_upgrades(upgrades, PackageFamily::Apt);
      break;
    }
    default:
      check_upgrades(inventory::parse_dnf_check_update(to_valid_utf8(rest)), PackageFamily::Dnf);
  }
  return 0;
}
