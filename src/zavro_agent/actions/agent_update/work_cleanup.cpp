#include "zavro_agent/actions/agent_update/work_cleanup.h"

#include <spdlog/spdlog.h>

#include "zavro_agent/actions/action_processor.h"

namespace zavro_agent::actions::agent_update {

namespace {

SuccessMessage refused(const std::string& message) {
  spdlog::error(message);
  return {false, message};
}

bool same_job(const json& a, const json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  for (const char* key : {"jobId", "jobTaskId", "jobTaskHardwareId"})
    if (a.value(key, json(nullptr)) != b.value(key, json(nullptr))) return false;
  return true;
}

// The first job of the list, other than the action's own entry, whose work
// directory is directory.
const json* other_user(const json& action_config, const fs::path& agent_root, const fs::path& directory,
                       const json& running_jobs) {
  if (!running_jobs.is_array()) return nullptr;
  bool own_entry_seen = false;
  for (const json& job : running_jobs) {
    std::error_code ec;
    if (fs::weakly_canonical(action_processor::work_directory(agent_root, job), ec) != directory) continue;
    if (!own_entry_seen && same_job(job, action_config)) {
      own_entry_seen = true;
      continue;
    }
    return &job;
  }
  return nullptr;
}

}  // namespace

SuccessMessage process_cleanup(Api& /*api*/, json& action_config, const fs::path& agent_root,
                               const std::string& /*server_host*/, const fs::path& /*work_directory*/) {
  return cleanup_work_directory(action_config, agent_root, fs::current_path(),
                                action_processor::running_job_keys());
}

SuccessMessage cleanup_work_directory(const json& action_config, const fs::path& agent_root,
                                      const fs::path& directory, const json& running_jobs) {
  const std::string name = directory.filename().string();
  spdlog::info("Cleanup {}", name);
  std::error_code ec;
  if (fs::is_symlink(directory, ec)) return refused("Cleanup refused: " + directory.string() + " is a link");
  const fs::path work_root = fs::canonical(agent_root / action_processor::WORK_DIRECTORY, ec);
  if (ec) return refused("Cleanup refused: no work directory in " + agent_root.string() + ": " + ec.message());
  const fs::path target = fs::canonical(directory, ec);
  if (ec) return refused("Cleanup refused: " + directory.string() + ": " + ec.message());
  if (target.parent_path() != work_root || target == work_root)
    return refused("Cleanup refused: " + target.string() + " is not a job's work directory in " + work_root.string());
  if (const json* other = other_user(action_config, agent_root, target, running_jobs))
    return refused("Cleanup refused: " + target.string() + " is used by the running job " + other->dump());

  // Out of the directory before it goes.
  fs::current_path(work_root, ec);
  if (ec) return refused("Cleanup of " + name + " failed: cannot enter " + work_root.string() + ": " + ec.message());
  fs::remove_all(target, ec);
  if (ec) return refused("Cleanup of " + name + " failed: " + ec.message());
  spdlog::info("cleanup done");
  return {true, std::nullopt};
}

}  // namespace zavro_agent::actions::agent_update
