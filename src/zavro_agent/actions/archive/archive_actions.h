// The archive commands of the actor `service`: unzip, zip, gzip and gunzip.
//
// Relative paths resolve against the current directory, which in an action
// child is the job's work directory. In the restricted form (the dispatcher
// asks for it when command execution is not enabled) every path the action
// names is reduced to its last component in the work directory, and links
// there are not followed. Outputs (archives, compressed and decompressed
// files, extracted members) are written under a temporary name beside their
// target and renamed over it once complete; they are read and written in
// blocks, so memory stays the same whatever the size of the files.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::archive {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using utils::zavro_api_service::ZavroApiService;

// The handlers: the status reporter sends the whole action as job data while
// the worker runs; (true, none) on success, (false, the failure's text)
// otherwise. The agent root is not read.
SuccessMessage process_unzip(ZavroApiService& api, json& action_config, const fs::path& agent_root_directory);
SuccessMessage process_zip(ZavroApiService& api, json& action_config, const fs::path& agent_root_directory,
                           bool restricted = false);
SuccessMessage process_gzip(ZavroApiService& api, json& action_config, const fs::path& agent_root_directory,
                            bool restricted = false);
SuccessMessage process_gunzip(ZavroApiService& api, json& action_config, const fs::path& agent_root_directory,
                              bool restricted = false);

// The workers; every failure is an ArchiveError (archive_files.h) whose text
// is the action's message.

// Extracts sourceFile (".zip") into destinationDirectory (default: the
// current directory). Member names are mapped below the destination ("/" and
// "\" separate, drive and share prefixes and empty, "." and ".." components
// are dropped) and every member is created by the agent itself below the
// destination's descriptor, never through a link; a link member becomes a
// file holding the link's text.
void unzip(const json& action_config);
// Builds zipFile from sources (glob patterns; folders are walked), deflate level 6.
void zip(const json& action_config, bool restricted = false);
// Compresses sourceFile into destinationFile (default sourceFile + ".gz"), level 9.
void gzip(const json& action_config, bool restricted = false);
// Decompresses every member of sourceFile into destinationFile (default:
// sourceFile without its ".gz").
void gunzip(const json& action_config, bool restricted = false);

}  // namespace zavro_agent::actions::archive
