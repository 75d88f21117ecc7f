// The depth-limited JSON parser for everything that comes from outside the
// agent: any text parses or is refused with a reason, never a crash (deep
// nesting included); a parsed value survives a dump and a second parse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zavro_agent/utils/json_utils.h"

namespace json_utils = zavro_agent::utils::json_utils;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto value = json_utils::try_parse_json(text, &error);
  if (!value) {
    if (error.empty()) zavro_fuzz::fail("refused without a reason");
    return 0;
  }
  if (json_utils::nesting_depth(text) > json_utils::MAX_JSON_DEPTH) zavro_fuzz::fail("too deep, yet parsed");
  const json_utils::json copy = *value;
  std::string dumped;
  try {
    dumped = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    zavro_fuzz::fail(std::string("dump failed: ") + e.what());
  }
  const auto again = json_utils::try_parse_json(dumped, &error);
  if (!again) zavro_fuzz::fail("dumped text does not parse: " + error);
  return 0;
}
