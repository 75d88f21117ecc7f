// The firmware's DMI tables as the dmidecode tool prints them: any text
// parses into records, and every accessor of the inventory either answers or
// throws DmiError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "zavro_agent/inventory/dmi_parse.h"

using zavro_agent::inventory::DMIParse;
using zavro_agent::inventory::DmiError;

namespace {

template <class F>
void ask(F&& accessor) {
  try {
    accessor();
  } catch (const DmiError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DMIParse dmi(text);
  for (const auto& [handle, record] : dmi.data().items()) {
    if (!record.is_object() || !record["DMIType"].is_number_integer())
      zavro_fuzz::fail("record " + handle + " without a type number");
  }
  ask([&] { dmi.manufacturer(); });
  ask([&] { dmi.model(); });
  ask([&] { dmi.serial_number(); });
  ask([&] { dmi.firmware(); });
  ask([&] { dmi.cpu_type(); });
  ask([&] { dmi.cpu_num(); });
  ask([&] { dmi.total_enabled_cores(); });
  ask([&] { dmi.total_ram(); });
  for (const std::string& name : DMIParse::type2str()) dmi.get(name);
  DMIParse::size_to_gb(text);
  return 0;
}
