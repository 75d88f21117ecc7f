// Writes an inventory record to its JSON file.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace zavro_agent::inventory {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Replaces the file whole (atomically, mode 0600) with the record as JSON
// text (indent 4, keys in record order, non-ASCII as \u escapes) and returns
// the record. The file, like every log line of the record, holds the proxy
// settings without their credentials (redact_proxy_credentials); the returned
// record, which is what goes to the server, keeps them. A
// record holding a value without JSON text (a string that is not UTF-8, a
// number that is not finite) is repaired first: each such value, and each
// such key, becomes printable text; the repaired record is written and
// returned. Throws when the file of a record that needed no repair cannot be
// written.
json dump_inventory(const json& inventory, const fs::path& file_name);

// The URL without the user and password of its authority:
// "http://user:secret@proxy:3128" -> "http://***@proxy:3128"; everything
// between the scheme and the last "@" goes. Texts without "@" are returned as
// they are.
std::string redact_url_credentials(const std::string& url);

// The record with redact_url_credentials applied to the proxy settings it
// carries: http_proxy and https_proxy at the top (FastInventory) and inside
// https_config (FullInventory).
json redact_proxy_credentials(json inventory);

// An inventory's JSON text as it may go to a log line: the record without the
// proxy's credentials, one line. A text that is not JSON is not repeated
// (it may hold anything); only its size is told.
std::string loggable_inventory_text(const std::string& text);

// The repair used above: invalid UTF-8 bytes become "\xNN", numbers that are
// not finite their text ("nan", "inf", "-inf").
json repair_inventory(const json& inventory);

}  // namespace zavro_agent::inventory
