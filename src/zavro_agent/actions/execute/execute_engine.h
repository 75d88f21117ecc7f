// The execution engine: runs one outside program for an action. It finds
// the executable (work directory, agent root, PATH; else the system shell
// runs the whole command line), starts the program in the work directory,
// posts its output and status every 5 seconds while it runs (the server's
// answers can kill its process tree or feed its standard input), waits for
// it within the run's time limit and returns the execution result.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zavro_agent/actions/execute/execute_status_update.h"

namespace zavro_agent::actions::execute_engine {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using execute_status_update::StatusPost;

inline constexpr double DEFAULT_WAIT_LIMIT_SECONDS = 86400;
inline constexpr double READER_JOIN_SECONDS = 10;
inline constexpr double SENDER_JOIN_SECONDS = 20;
inline constexpr double ASYNC_TTL_SECONDS = 4 * 3600;
inline constexpr const char* TTL_FILE = "ttl.txt";
inline constexpr const char* SYSTEM_SHELL = "/bin/sh";
// Stands for the work directory at the start of a command line.
inline constexpr const char* BRISKORN_WORK_MARKER = "%briskorn_work%\\";

// The option words, each on when its name occurs anywhere in the text.
struct Options {
  bool start_async = false;
  bool no_kill = false;
  bool no_stdout = false;
  bool no_stderr = false;
  bool enable_stdin = false;
  static Options parse(const std::optional<std::string>& text);
};

// What a run decided before the start.
struct RunFlags {
  bool async = false;       // new session, nothing captured, no input pipe, no wait
  bool no_stdout = false;   // standard output inherited
  bool no_stderr = false;   // standard error inherited
  bool stdin_pipe = false;  // the server's stdin texts are written to the program
  bool no_kill = false;     // the server's kill is ignored
};

// (ok, returnCode, msg, error_code); nothing stands for none.
struct ExecutionResult {
  bool ok = false;
  std::optional<int> return_code;
  std::optional<std::string> msg;
  std::optional<std::string> error_code;
};

// Where and for whom a run happens.
struct RunContext {
  StatusPost post;                 // the run's status posts; empty: no API client
  json job_data = json::object();  // merged into every status record; jobId and maxRuntime are read
  fs::path work_directory;         // the program runs here; the engine never changes directory
  fs::path agent_root_directory;
  int initial_sequence_number = 0;  // sequenceNumber of the run's first record
};

// Splits the line and runs it like execute_action_args; when the executable
// is not found, the system shell runs the whole line.
ExecutionResult execute_action_cmdline(const std::string& cmdline, const RunContext& context,
                                       const std::optional<std::string>& options = std::nullopt,
                                       const std::optional<std::string>& username = std::nullopt);

// Searches the executable, works out the flags and runs. env, when given, is
// the program's whole environment ("NAME=value"); none means the environment
// of started programs (execute_environment). A user name cannot be served on
// this system: (false, -2, "not implemented on posix", ACTION_NOT_IMPLEMENTED).
// An executable found nowhere is run by the system shell with the arguments
// quoted, so it gets exactly this list.
ExecutionResult execute_action_args(std::vector<std::string> args_splitted, const RunContext& context,
                                    const std::optional<std::string>& options = std::nullopt,
                                    const std::optional<std::string>& username = std::nullopt,
                                    const std::optional<std::vector<std::string>>& env = std::nullopt);

// The run itself, every decision made. found_on_path false: args[0] is the
// command text of the system shell, the other arguments its positional
// parameters. execute_info is the ExecuteInfo of the first status record.
ExecutionResult execute_action_popen(std::vector<std::string> args_splitted, const RunContext& context,
                                     const std::optional<std::vector<std::string>>& env, const RunFlags& flags,
                                     bool found_on_path, json execute_info);

// How a run starts on Windows: the program, and the one command line it
// reads its arguments from. Found on the path: the program with the list
// joined by the C run-time rules. Otherwise the command interpreter (ComSpec,
// else System32\cmd.exe under SystemRoot) with /c and the command text in
// one pair of double quotes; the command text is args[0], followed by any
// further arguments joined by the C run-time rules.
struct WindowsStart {
  std::string application;
  std::string command_line;
};
WindowsStart windows_start(const std::vector<std::string>& args, bool found_on_path);

// Looks for executeable_str (the marker stripped or variables expanded): an
// absolute path as it stands, else joined to the work directory, the agent
// root and each PATH entry in turn; anything that exists there counts. On
// success args[0] (and execute_info's args_splitted[0]) becomes the full
// path. Adds its notes to execute_info's messages.
bool search_on_path_orig(std::vector<std::string>& args, json& execute_info, const std::string& pathvar,
                         const std::vector<std::string>& pathentries, const std::string& executeable_str,
                         const fs::path& work_directory, const fs::path& agent_root_directory);

// A new ExecuteInfo: cwd, args_splitted, messages (empty), files_in_cwd.
json get_exceucte_info_basic(const std::vector<std::string>& args_splitted, const fs::path& work_directory);

// The run's wait limit in seconds: the job data's maxRuntime when set and not
// 0 (whole seconds; a text of digits is accepted), else 86,400.
double wait_limit_seconds(const json& job_data);

}  // namespace zavro_agent::actions::execute_engine
