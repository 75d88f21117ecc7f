// The action module `upload`: files of this computer sent to the management
// server as raw request bodies. `upload` sends one file, or every file of a
// folder whose name matches a pattern; `uploadBriskornServiceLog` sends the
// agent's current log files; upload_single_file is the one upload that both
// use, and that execute_script uses for a file a script left behind.
//
// Files are streamed from disk (never held whole in memory): one pass in
// blocks for the size, the SHA-1 digest and the character set, then the
// request body is read from the file while it is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::upload {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Api = utils::zavro_api_service::ZavroApiService;

inline constexpr std::uint64_t MAX_UPLOAD_SIZE = 209715200;  // 200 MiB; larger files are refused
inline constexpr std::uint64_t MIN_UPLOAD_SIZE = 10;         // smaller files are not sent
inline constexpr const char* OCTET_STREAM = "application/octet-stream";
inline constexpr const char* AGENT_LOG_PATTERN = "*.log";

// Whether a file of that many bytes is sent: the limits are inclusive.
enum class SizeCheck { kSent, kTooBig, kTooSmall };
SizeCheck check_upload_size(std::uint64_t size);

// (success, the path given, message)
struct UploadResult {
  bool ok = false;
  fs::path path;
  std::string msg;
};

// The requested content type of an `upload` action's arg3: empty, absent,
// "SAVE_FILE" and "JOB" mean application/octet-stream; anything else is taken unchanged.
std::string requested_content_type(const json& arg3);

// The Content-type header for a requested type and a detected character set:
// "system" and "ansi" are plain text in the file's character set.
std::string content_type(const std::string& requested, const std::optional<std::string>& charset);

// The address of an upload: upload_url when given and not empty, else the
// upload path template followed by "/" and the name, percent-encoded as UTF-8
// (letters, digits, "_.-~/" kept).
std::string upload_address(const std::string& only_filename, const std::optional<std::string>& upload_url);

// One upload of filename_with_path under the name only_filename. Failures are
// returned, never thrown.
UploadResult upload_single_file(Api& api, const json& action_config, const fs::path& filename_with_path,
                                const std::string& only_filename, const std::optional<std::string>& requested_contentype,
                                const std::optional<std::string>& upload_url = std::nullopt);

// `upload`: writes ok, returnCode, msg and filename into the action and
// returns ok. The status reporter posts beside it while it runs. Throws
// (the action child then reports a crashed action) when arg2 is missing.
bool process_upload(Api& api, json& action_config, const fs::path& agent_root_directory);
// The same with the job's work directory given (process_upload takes the
// current directory, which the action child has made the work directory).
bool run_upload(Api& api, json& action_config, const fs::path& agent_root_directory, const fs::path& work_directory);

// `uploadBriskornServiceLog`: every *.log file of the agent root's log folder
// sent as plain text in its own character set. server_host is not used.
bool process_service_uploadBriskornServiceLog(Api& api, json& action_config, const fs::path& agent_root_directory,
                                              const std::string& server_host);

}  // namespace zavro_agent::actions::upload
