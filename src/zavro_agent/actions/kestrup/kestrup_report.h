// What every handler of the kestrup actor shares: the selection of updates
// by the server's identity lists, and the upload of the update report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::kestrup {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Api = utils::zavro_api_service::ZavroApiService;

inline constexpr const char* KESTRUP_XML_FILE = "kestrup.xml";
inline constexpr int UPLOAD_TRIES = 3;
inline constexpr double UPLOAD_RETRY_SECONDS = 60;
inline constexpr const char* NO_REPORT_TEXT = "no kestrup.xml to upload";
inline constexpr const char* UPLOAD_FAILED_TEXT = "Unable to upload kestrup.xml";

// The updates the action selects among the available ones, in the order of
// the available list: those whose identity is in a non-empty `match`, else
// those whose identity is not in a non-empty `nomatch`. Nothing (no
// selection: all updates) when neither list is given or both are empty. A
// selection may be empty. Throws std::invalid_argument when `match` or
// `nomatch` is given (not null) but is not a list: a malformed selection must
// never read as "all updates".
std::optional<std::vector<json>> get_matching_available_updates(const json& action_config,
                                                                const std::vector<json>& available_updates);

// Posts the report (written to kestrup.xml in work_directory first) to the
// server, up to 3 tries 60 seconds apart. Returns (success, msg with the
// failure text appended without a separator; a null msg starts empty).
// Without a report (none or empty) nothing is posted: (false, msg + "no
// kestrup.xml to upload").
std::pair<bool, std::string> upload_kestrup_xml(Api& api, const json& action_config,
                                                const std::optional<std::string>& report,
                                                const std::optional<std::string>& msg,
                                                const fs::path& work_directory);

// The report sent for a command the actor does not know: a declaration and
// an empty root element.
std::string minimal_kestrup_xml();

}  // namespace zavro_agent::actions::kestrup
