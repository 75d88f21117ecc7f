// The older command `download` of actor service: one file from one URL into
// the job's work directory, named by the answer's Content-Disposition, and
// tested against an optional SHA-1. A URL on the agent's API server goes
// through the API client (bearer token, signed answer); any other URL is
// fetched with a plain request that trusts only the agent's own CA file.
//
// The body streams into a temporary file beside the target and is renamed
// into place only once the transfer is complete and accepted: a failed or cut
// transfer leaves no file of the target's name and never replaces one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::download_legacy {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Api = utils::zavro_api_service::ZavroApiService;

inline constexpr const char* UNKNOWN_FILENAME = "download.unknown";
inline constexpr long MAX_REDIRECTS = 30;
inline constexpr long EXTERNAL_CONNECT_TIMEOUT_SECONDS = 60;
inline constexpr long EXTERNAL_STALL_TIMEOUT_SECONDS = 60;  // no byte for this long ends the transfer

// True for "http://" or "https://" followed by a host of at least two
// dot-separated labels of letters, digits, "_" and "-".
bool is_accepted_url(std::string_view url);

// Scheme, "://" and network location (host, port, user part) of a URL.
std::string url_origin(std::string_view url);

// The file name of a Content-Disposition value: the text after the first
// "filename=" to the end (quotation marks included), reduced to its last
// path component. Nothing when there is no "filename=", or when the name is
// "", ".", "..", or holds a control character.
std::optional<std::string> filename_from_content_disposition(std::string_view header, std::string* why = nullptr);

// `download`: writes ok, returnCode, msg and filename and returns ok; a
// refused URL returns false and writes nothing. Throws when arg1 is missing.
bool process_download(Api& api, json& action_config, const fs::path& agent_root_directory,
                      const std::string& server_host);
// The same with the target directory given (process_download takes the
// current directory, which the action child has made the work directory).
bool run_download(Api& api, json& action_config, const fs::path& agent_root_directory, const std::string& server_host,
                  const fs::path& target_directory);

}  // namespace zavro_agent::actions::download_legacy
