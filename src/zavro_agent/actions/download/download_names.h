// File names offered by a download server, and the forms of URLs, headers
// and source records that may go into a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/url_utils.h"

namespace zavro_agent::actions::download2 {

using json = nlohmann::ordered_json;

// A name offered by a server reduced to its last path component (the text
// after the last "/" or "\"). Nothing when that is empty, ".", ".." or holds
// a control character: such a name never becomes a file name.
std::optional<std::string> safe_file_name(std::string_view offered);

// The text after the first "filename=" of a Content-Disposition value, to the
// end of the value (quotes and further parameters included); nothing when the
// value has no "filename=".
std::optional<std::string> content_disposition_file_name(std::string_view header_value);

// The last "/"-segment of a URL, query included, percent-decoded; nothing
// when that segment is empty.
std::optional<std::string> url_file_name(std::string_view url);

// The URL as a log line may show it (user information and query values hidden).
using utils::url_utils::loggable_url;

// A header value as a log line may show it: credentials and cookies hidden,
// URLs (Location) made loggable.
std::string loggable_header_value(std::string_view name, std::string_view value);

// A download source (or any record holding sources) as a log line may show
// it: no password, token or key at any depth, loggable URLs, and the values
// of credential headers in extend_headers hidden.
json loggable_record(const json& record);

}  // namespace zavro_agent::actions::download2
