// Writes an inventory record to its JSON file.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace zavro_agent::inventory {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Replaces the file whole with the record as JSON text (indent 4, keys in
// record order, non-ASCII as \u escapes) and returns the record written. A
// record holding a value without JSON text (a string that is not UTF-8, a
// number that is not finite) is repaired first: each such value, and each
// such key, becomes printable text; the repaired record is written and
// returned. Throws when the file cannot be written.
json dump_inventory(const json& inventory, const fs::path& file_name);

// The repair used above: invalid UTF-8 bytes become "\xNN", numbers that are
// not finite their text ("nan", "inf", "-inf").
json repair_inventory(const json& inventory);

}  // namespace zavro_agent::inventory
