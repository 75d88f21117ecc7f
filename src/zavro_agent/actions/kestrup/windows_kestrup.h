// The kestrup actor on Windows: runs the Kestrup update-installer tool from
// the agent root with the server's arguments, prunes the update history of
// the tool's XML report and uploads the report.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/execute/execute_engine.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::kestrup {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Api = utils::zavro_api_service::ZavroApiService;

inline constexpr const char* KESTRUP_TOOL_64 = "KestrupAMD64.exe";
inline constexpr const char* KESTRUP_TOOL_32 = "kestrup.exe";
inline constexpr const char* MATCH_FILE = "matchfile.txt";
inline constexpr const char* NOMATCH_FILE = "nomatchfile.txt";
inline constexpr const char* NO_TOOL_REPORT_TEXT = "no kestrup.xml file to upload";

// Runs the tool's argument list (the first word is the tool) in the run
// context's work directory and returns the execution result.
using KestrupToolRunner =
    std::function<execute_engine::ExecutionResult(const std::vector<std::string>& argv,
                                                  const execute_engine::RunContext& context)>;

// How the handler reaches the system. The defaults are the agent's own: the
// word size of this program and the execution engine.
struct WindowsKestrupSystem {
  std::function<int()> executable_bits = [] { return static_cast<int>(sizeof(void*) * 8); };
  KestrupToolRunner run_tool = [](const std::vector<std::string>& argv, const execute_engine::RunContext& context) {
    return execute_engine::execute_action_args(argv, context);
  };
  fs::path work_directory{};  // empty: the current directory (the action child's work directory)
};

// Writes each identity followed by a line feed (UTF-8) and logs the count.
// Entries that are not texts are left out with a warning.
void createMatchNoMatchFile(const fs::path& file, const json& identities);

// $NAME, ${NAME} and %NAME% replaced by the value in the environment of
// started programs, in one pass; names that are not set stay as written.
std::string expand_tool_variables(const std::string& text);

// The words of a text by POSIX shell rules: blanks separate, single and
// double quotes group, a backslash outside quotes escapes the next character
// (inside double quotes only before \ " $ `). Throws std::invalid_argument
// for an unclosed quote or a trailing backslash.
std::vector<std::string> split_shell_words(const std::string& text);

// The tool's command line: the tool, the expanded words of arg1, arg2 and
// arg3 each as one word, the report and log file options, and the match and
// nomatch file options when those lists are not empty. Empty words dropped.
std::vector<std::string> kestrup_command_line(const fs::path& tool, const json& action_config,
                                              const std::string& stamp);

// What the pruning of the update history removed and kept.
struct HistoryPruning {
  int antivirus = 0;
  int older_than_five_years = 0;
  int failed = 0;
  int kept = 0;
  int removed() const { return antivirus + older_than_five_years + failed; }
};

// The report with old entries of its update history removed, written with
// an XML declaration and empty elements as a start and an end tag; `now` is
// the local time as a calendar time without zone. Throws std::runtime_error
// for a report that does not parse.
std::string prune_update_history(const std::string& report, std::chrono::sys_seconds now_local,
                                 HistoryPruning* counts = nullptr);

// The handler of the dispatch table (the agent's own system).
bool process_kestrup(Api& api, json& action_config, const fs::path& agent_root);
// The handler with the system given. Writes ok, returnCode and msg (and
// error_code when no report came) and returns the recorded ok.
bool run_windows_kestrup(Api& api, json& action_config, const fs::path& agent_root,
                         const WindowsKestrupSystem& system);

}  // namespace zavro_agent::actions::kestrup
