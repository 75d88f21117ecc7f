// get_file_info: facts and checksums of the files that glob patterns match.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/download2_checksums.h"
#include "zavro_agent/actions/handler_settings.h"
#include "zavro_agent/actions/script_helper/agent_script_helper.h"
#include "zavro_agent/utils/glob_utils.h"
#include "zavro_agent/utils/time_utils.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::actions::agent_script_helper {

namespace {

constexpr std::size_t DEFAULT_MAX_FILES_PER_PATTERN = 50;
const std::vector<std::string> DEFAULT_CHECKSUMS = {"md5", "sha1", "sha256"};

std::size_t max_files_per_pattern(const json& action_config) {
  auto it = action_config.find("maxFilesPerPattern");
  if (it == action_config.end() || it->is_null()) return DEFAULT_MAX_FILES_PER_PATTERN;
  if (!it->is_number_integer() || it->get<long long>() < 0)
    throw std::invalid_argument("maxFilesPerPattern must be a whole number not below 0, got " + it->dump());
  return it->get<std::size_t>();
}

utils::time_utils::TimePoint time_point(const timespec& t) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

// The base name and directory part of a match as the pattern wrote it.
std::pair<std::string, std::string> split_match(const std::string& match) {
  const size_t slash = match.rfind('/');
  if (slash == std::string::npos) return {match, ""};
  std::string directory = match.substr(0, slash + 1);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return {match.substr(slash + 1), directory};
}

std::string full_path(const fs::path& work, const std::string& match) {
  std::string full = (work / match).lexically_normal().string();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

json file_info_entry(const std::string& pattern, const std::string& match, const fs::path& work,
                     const std::vector<std::string>& checksums) {
  const auto [filename, directory] = split_match(match);
  const std::string full = full_path(work, match);
  struct stat st {};
  const bool readable = ::stat(full.c_str(), &st) == 0;
  const int stat_error = errno;
  json entry = json::object();
  entry["found"] = true;
  entry["is_file"] = readable && S_ISREG(st.st_mode);
  entry["is_dir"] = readable && S_ISDIR(st.st_mode);
  entry["pattern"] = pattern;
  entry["filename"] = filename;
  entry["fullPath"] = full;
  entry["path"] = directory;
  if (!readable) {
    // A broken link, or an entry that went away since the walk.
    const std::string error = fmt::format("Unable to read the status of {}: {}", full, std::strerror(stat_error));
    spdlog::warn("{}", error);
    entry["error"] = error;
    return entry;
  }
  entry["size"] = static_cast<std::uint64_t>(st.st_size);
  entry["lastModified"] = utils::time_utils::local_iso(time_point(st.st_mtim));
  entry["lastAccessed"] = utils::time_utils::local_iso(time_point(st.st_atim));
  entry["created"] = utils::time_utils::local_iso(time_point(st.st_ctim));
  if (S_ISREG(st.st_mode)) {
    try {
      for (const auto& [algorithm, digest] : download2::calculate_multiple_checksums(full, checksums))
        entry[algorithm] = utils::json_access::value_or_null(digest);
    } catch (const std::exception& e) {
      spdlog::error("Error calculating checksums: {}", e.what());
    }
  }
  entry["owner"] = st.st_uid;
  entry["group"] = st.st_gid;
  return entry;
}

}  // namespace

SuccessMessageData get_file_info(ZavroApiService&, json& action_config, const fs::path&) {
  try {
    const auto patterns = handler_settings::text_list(action_config, "files");
    if (!patterns) throw std::invalid_argument("file is required");
    const auto checksums = handler_settings::text_list(action_config, "checksums").value_or(DEFAULT_CHECKSUMS);
    const std::size_t maximum = max_files_per_pattern(action_config);
    // Relative patterns match in the current directory, the job's work directory.
    const fs::path work = fs::current_path();
    json entries = json::array();
    for (const auto& pattern : *patterns) {
      const auto found = utils::glob_utils::glob(pattern, work, maximum);
      if (found.truncated)
        spdlog::warn("Too many files found for pattern {}, only the first {} will be processed", pattern, maximum);
      if (found.matches.empty()) entries.push_back({{"found", false}, {"pattern", pattern}});
      for (const auto& match : found.matches) entries.push_back(file_info_entry(pattern, match, work, checksums));
    }
    return {true, std::nullopt, {{"file_info", std::move(entries)}}};
  } catch (const std::exception& e) {
    const auto answer = handler_settings::failed("get_file_info", e);
    return {false, answer.msg, nullptr};
  }
}

}  // namespace zavro_agent::actions::agent_script_helper
