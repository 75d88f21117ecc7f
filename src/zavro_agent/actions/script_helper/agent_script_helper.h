// The script helper commands of the actor `service`: waits for files and
// processes, stopping processes, file information with checksums, and text
// files sent by the server. Relative paths are taken in the current
// directory: the action child has entered the job's work directory, so every
// entry of a multiple_actions job, with or without ids of its own, works in
// the same directory as the job's programs. Bad input (a required key
// missing, a value of the wrong kind) gives a failed result with
// ACTION_UNKNOWN_EXCEPTION and the reason as message. Success carries no
// message (null on the wire).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/utils/process_list.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::agent_script_helper {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using utils::zavro_api_service::ZavroApiService;

// The waits poll once per `interval` (default 1 s) up to their limit
// (`timeout`, else `maxRuntime`, else 60 s) and fail with
// ACTION_EXECUTE_TIMEOUT, measured on the monotonic clock. The third
// argument is not read.
SuccessMessageError wait_for_file_to_exists(ZavroApiService& api, json& action_config,
                                            const fs::path& agent_root_directory);
SuccessMessageError wait_as_long_as_file_exists(ZavroApiService& api, json& action_config,
                                                const fs::path& agent_root_directory);
SuccessMessageError wait_for_process_to_start(ZavroApiService& api, json& action_config,
                                              const fs::path& agent_root_directory);
SuccessMessageError wait_for_process_to_finish(ZavroApiService& api, json& action_config,
                                               const fs::path& agent_root_directory);
// Kills (SIGKILL) the processes of the name one per second until none is
// left; a process that ended meanwhile counts as gone.
SuccessMessageError stop_process(ZavroApiService& api, json& action_config, const fs::path& agent_root_directory);

// data: {"file_info": [entry per match, or {found false, pattern} per pattern without match]}.
SuccessMessageData get_file_info(ZavroApiService& api, json& action_config, const fs::path& agent_root_directory);

// Writes `script_content` into the file `filename`, replacing the named entry
// itself (a link at that name is replaced, its target left alone).
SuccessMessageError download_text_file_from_zavro(ZavroApiService& api, json& action_config,
                                                  const std::string& server_host);

// The first process whose name equals process_name exactly.
std::optional<utils::process_list::ProcessInfo> find_process(const std::string& process_name);

}  // namespace zavro_agent::actions::agent_script_helper
