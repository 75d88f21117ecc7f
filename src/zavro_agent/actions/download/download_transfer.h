// One try of one download source: a streamed GET (libcurl) or a copy of a
// local file for a file:// URL, written to the partial file of the target.
// The body goes to disk as it arrives, so memory stays flat whatever the size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/generic_status_update.h"

namespace zavro_agent::actions::download2 {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using utils::fs_utils::AtomicFileWriter;
using utils::generic_status_update::GenericStatusUpdate;

inline constexpr double DEFAULT_SOURCE_BUDGET_SECONDS = 60;
inline constexpr double DEFAULT_REQUEST_TIMEOUT_SECONDS = 10;
inline constexpr double CHECKSUM_REQUEST_TIMEOUT_SECONDS = 10;
inline constexpr uint64_t CHUNK_SIZE = 10485760;  // progress and speed are reported per 10 MiB
inline constexpr double MBIT = 1048576;

// The server's kill flag ended the transfer.
class KillFromServer : public std::runtime_error {
 public:
  KillFromServer() : std::runtime_error("Got kill from server") {}
};

// What one source asks for, read from its record.
struct SourceSettings {
  std::string url;
  double request_timeout_seconds = DEFAULT_REQUEST_TIMEOUT_SECONDS;
  double max_speed_mbit = 0;  // 0: no cap
  std::optional<std::pair<std::string, std::string>> basic_auth;
  std::vector<std::pair<std::string, std::string>> extend_headers;
  std::optional<bool> ignore_certificate;
  json proxies = json::object();  // URL scheme -> proxy URL
};

// Kept from one try of a source to the next: the validators of the last
// accepted answer and whether it allowed byte ranges.
struct ValidatorState {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool accept_ranges = false;
};

struct TryResult {
  enum class Outcome {
    kWritten,          // the whole body is in the partial file
    kAlreadyComplete,  // the partial file already holds the whole entity
    kHttpError,        // status 400 or above
    kFailed,           // transport, file or protocol failure (error_kind, detail)
    kKilled,           // the server's kill flag
  };
  Outcome outcome = Outcome::kFailed;
  long status = 0;  // 0 when no answer came
  std::optional<std::string> server_file_name;
  // "SSLError", "IncompleteRead", "Connections" or "other".
  std::string error_kind;
  std::string detail;
};

// The partial file beside the target, where a transfer writes until it is
// complete and verified: the target's name with this suffix.
inline constexpr const char* PARTIAL_SUFFIX = ".zavro-partial";
fs::path partial_path(const fs::path& complete_path);

// How the partial file of one source is written: an AtomicFileWriter of the
// target under the partial file's name, created anew (never through a link
// standing there) and held open across the tries of the source, so that a
// resumed transfer appends to the very file it began. commit() makes it the
// target; without it the partial file goes.
inline constexpr AtomicFileWriter::Options PARTIAL_FILE_OPTIONS{
    .mode = 0644, .exact_mode = false, .sync = false, .temporary_suffix = PARTIAL_SUFFIX, .readable = true};

// One GET of an http(s) URL; appends to the partial file when its size is
// above 0 and the previous answer allowed ranges (Range with If-Range), and
// otherwise writes it anew.
TryResult fetch_http(AtomicFileWriter& partial, const SourceSettings& source, const fs::path& agent_root,
                     ValidatorState& state, GenericStatusUpdate& status);

// A file:// URL: the path is the text after "file://" as it stands; a missing
// file answers 404, an existing one is copied whole (never resumed).
TryResult fetch_local(AtomicFileWriter& partial, const SourceSettings& source, GenericStatusUpdate& status);

// The first byte position of a Content-Range value "bytes <first>-<last>/<total or *>";
// nothing for any other text.
std::optional<uint64_t> content_range_start(const std::string& value);

// The expected checksum from a checksum file: the first line of a 200 answer
// (two blank-separated fields: the first as it is; otherwise the first field
// reduced to lower-case letters and digits). Fetched directly with a 10 s
// limit, no proxy of the settings, verified against the agent's CA file.
struct ChecksumFetch {
  std::optional<std::string> checksum;  // set on success
  long status = 0;
  std::string error;  // set when the request failed in transport
};
ChecksumFetch fetch_checksum(const std::string& url, const fs::path& agent_root);
std::string checksum_from_first_line(const std::string& text);

}  // namespace zavro_agent::actions::download2
