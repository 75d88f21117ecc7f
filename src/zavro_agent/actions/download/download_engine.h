// The multi-source download command (download2): every entry of the action's
// "downloads" list is fetched into the destination directory from its
// sources, tried in order until one delivers the file. Within a source the
// tries go on for a time budget and resume an interrupted transfer. A
// transfer writes to a partial file beside the target, which becomes the
// target only once it is complete and its checksum verified; every file is
// created, renamed and removed inside its folder without following a link
// at its name. An entry whose checksum file is needed (for a download or a
// comparison) but cannot be fetched fails, so nothing is taken unverified.
// Progress and speed go to the status reporter; its kill flag ends the action.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/download/download_transfer.h"
#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/utils/generic_status_update.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::download2 {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using utils::generic_status_update::GenericStatusUpdate;

inline constexpr int MAX_RETRIES = 60;  // tries after the first
inline constexpr double UNEXPECTED_STATUS_PAUSE_SECONDS = 1;
inline constexpr const char* UNKNOWN_FILE_NAME = "filename.unknown";

// The outcome of one source.
struct SourceOutcome {
  bool ok = false;
  std::optional<std::string> server_file_name;
  double elapsed_seconds = 0;
  long http_status = 0;
  std::optional<std::string> message;
  std::optional<bool> checksum_ok;  // none: no checksum test
};

// The whole action: takes the process's status reporter, attaches the client
// with the action as job data, sends periodically while download_files runs.
// (ok, message, {"download_results": [...]}).
SuccessMessageData process_download(utils::zavro_api_service::ZavroApiService& api, json& action_config,
                                    const fs::path& agent_root);

// Every entry of the record's "downloads" into its "destinationDirectory".
SuccessMessageData download_files(const json& directory_of_downloads, const fs::path& agent_root,
                                  GenericStatusUpdate& status);

// The tries of one source. Throws KillFromServer on the server's kill flag.
SourceOutcome download_file(const fs::path& complete_path, const json& source, const fs::path& agent_root,
                            const std::optional<std::string>& checksum, const std::string& checksum_algorithm,
                            GenericStatusUpdate& status);

}  // namespace zavro_agent::actions::download2
