// The cleanup command of the actor service: deletes the work directory of
// the running action, and only that: a directory directly below the agent's
// work root that no other running job uses.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::agent_update {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Api = utils::zavro_api_service::ZavroApiService;

// The handler of the dispatch table: deletes the current directory (the
// job's work directory). The other jobs are those the action child was
// started with. Afterwards the current directory is the work root.
SuccessMessage process_cleanup(Api& api, json& action_config, const fs::path& agent_root,
                               const std::string& server_host, const fs::path& work_directory);

// Deletes directory unless it is not directly below <agent_root>/work, is a
// link, or belongs to a job of running_jobs (a JobKey list that may include
// this action's own job) other than this action's. (true, none) once it is
// gone; (false, reason) otherwise, with the reason logged.
SuccessMessage cleanup_work_directory(const json& action_config, const fs::path& agent_root,
                                      const fs::path& directory, const json& running_jobs);

}  // namespace zavro_agent::actions::agent_update
