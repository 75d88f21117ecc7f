#include "zavro_agent/actions/execute/execute_engine.h"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "zavro_agent/actions/execute/execute_command_line.h"
#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/actions/execute/execute_output.h"
#include "zavro_agent/actions/execute/execute_program.h"
#include "zavro_agent/actions/execute/execute_window_monitor.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/platform/user_process_start.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::actions::execute_engine {

namespace {

namespace errors = constants::error_codes;
using execute_output::OutputBuffer;
using execute_output::OutputReader;
using execute_program::Program;
using execute_status_update::ExecuteStatusUpdate;
using execute_status_update::OutputSender;

// Longest wait limit honoured (about 68 years), so the deadline cannot overflow.
constexpr double kMaxWaitLimitSeconds = std::numeric_limits<int32_t>::max();

ExecutionResult start_error(const std::string& description) {
  const std::string msg = "Exception in popen: " + description;
  spdlog::error(msg);
  return {false, -2, msg, errors::ACTION_EXECUTE_ERROR};
}

// Room for the arguments and the environment of a new program, as the
// system counts it (strings with their NUL and one pointer each), and the
// longest single argument it takes.
size_t argument_room() {
  const long room = ::sysconf(_SC_ARG_MAX);
  return room > 0 ? static_cast<size_t>(room) : 128 * 1024;
}
size_t longest_argument() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<size_t>(page > 0 ? page : 4096) * 32;
}
size_t environment_room(const std::optional<std::vector<std::string>>& env) {
  const std::vector<std::string> entries = env ? *env : execute_environment::entries();
  size_t bytes = 0;
  for (const std::string& entry : entries) bytes += entry.size() + 1 + sizeof(char*);
  return bytes;
}

// True when no program can be started with this many arguments of this size:
// neither directly (all of them, with the environment, exceed the system's
// room) nor through the shell (the line, at least the arguments' characters,
// is longer than one argument may be). Checked before anything is built
// from the arguments, so a huge command line costs no more than itself.
bool certainly_too_long(size_t count, size_t bytes, size_t env_bytes) {
  const bool direct_fails = bytes + count * sizeof(char*) + env_bytes > argument_room();
  const bool shell_fails = bytes > count && bytes - count >= longest_argument();
  return direct_fails && shell_fails;
}

ExecutionResult too_long(size_t count, size_t bytes) {
  return start_error("Argument list too long: " + std::to_string(count) + " arguments of " + std::to_string(bytes) +
                     " bytes");
}

// The argument as one word of the POSIX shell.
std::string shell_quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

fs::path in_directory(const fs::path& directory, const fs::path& path) {
  return (path.is_absolute() ? path : directory / path).lexically_normal();
}

std::vector<std::string> split_path_variable(const std::string& text) {
  const char separator = utils::platform::is_windows() ? ';' : ':';
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t colon; (colon = text.find(separator, start)) != std::string::npos; start = colon + 1)
    entries.push_back(text.substr(start, colon - start));
  entries.push_back(text.substr(start));
  return entries;
}

json file_entry(const fs::directory_entry& entry) {
  struct stat st {};
  const std::string path = entry.path().string();
  // A link whose target is missing is described by the link itself.
  if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) st = {};
  const auto mtime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return {{"name", entry.path().filename().string()},
          {"is_dir", S_ISDIR(st.st_mode)},
          {"size", static_cast<long long>(st.st_size)},
          {"mtime_iso", utils::time_utils::local_iso(std::chrono::time_point_cast<std::chrono::microseconds>(mtime))}};
}

json files_in(const fs::path& directory) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) spdlog::warn("unable to list {}: {}", directory.string(), ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  json files = json::array();
  for (const auto& entry : entries) files.push_back(file_entry(entry));
  return files;
}

bool job_id_below_zero(const json& job_data) {
  if (!job_data.is_object()) return false;
  const auto it = job_data.find("jobId");
  return it != job_data.end() && it->is_number() && it->get<double>() < 0;
}

void write_ttl(const fs::path& work_directory) {
  const fs::path ttl = work_directory / TTL_FILE;
  std::error_code ec;
  if (fs::exists(ttl, ec)) return;
  const auto until = utils::clock().now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                std::chrono::duration<double>(ASYNC_TTL_SECONDS));
  const std::string text = utils::time_utils::local_iso(until);
  try {
    utils::fs_utils::write_file_atomic(ttl, text);
    spdlog::info("set TTL for the current working  directory {} to {}", work_directory.string(), text);
  } catch (const std::exception& e) {
    spdlog::error("unable to write {}: {}", ttl.string(), e.what());
  }
}

// Ends a reader: at the end of its pipe, or stopped after the limit when
// something else (a descendant of the program) still holds the pipe open.
void finish_reader(std::unique_ptr<OutputReader>& reader, const char* name, utils::Seconds limit) {
  if (!reader) return;
  if (!reader->wait_done(limit))
    spdlog::warn("{} did not reach the end of its pipe within {} seconds, stopped", name, limit.count());
  reader.reset();
}

// The job data's maxRuntime as the start-as-user facility takes it: a whole
// number (or a text of digits), 28,800 seconds when absent or unusable.
double user_start_max_runtime(const json& job_data) {
  const json value = job_data.is_object() ? job_data.value("maxRuntime", json(nullptr)) : json(nullptr);
  if (value.is_number()) return std::clamp(std::trunc(value.get<double>()), 0.0, kMaxWaitLimitSeconds);
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::clamp(std::strtod(text.c_str(), nullptr), 0.0, kMaxWaitLimitSeconds);
  }
  if (!value.is_null()) spdlog::warn("maxRuntime {} is not a whole number of seconds", value.dump());
  return platform::USER_START_DEFAULT_MAX_RUNTIME_SECONDS;
}

ExecutionResult start_as_user(const std::string& username, const std::optional<std::string>& options,
                              const std::vector<std::string>& args, const RunContext& context) {
  const auto starter = platform::user_process_starter().find();
  if (!starter) {
    spdlog::error("execute as user {}: starting a program as another user is not available in this program",
                  username);
    return {false, -2, "start as another user is not available", errors::ACTION_NOT_IMPLEMENTED};
  }
  platform::UserProcessStart start;
  start.username = username;
  start.options = options;
  start.args = args;
  start.agent_root_directory = context.agent_root_directory;
  start.work_directory = context.work_directory;
  start.post = context.post;
  start.job_data = context.job_data;
  start.max_runtime_sec = user_start_max_runtime(context.job_data);
  spdlog::info("windows_start_as_user: user {}, {}", username, args);
  try {
    const platform::UserProcessResult r = starter->start_as_user(start);
    return {r.ok, r.return_code, r.msg, r.error_code};
  } catch (const std::exception& e) {
    spdlog::error("windows_start_as_user failed: {}", e.what());
    return {false, -2, std::string("Exception in start as user: ") + e.what(), errors::ACTION_EXECUTE_ERROR};
  }
}

ExecutionResult run_args(std::vector<std::string> args, const RunContext& context,
                         const std::optional<std::string>& options, const std::optional<std::string>& username,
                         const std::optional<std::vector<std::string>>& env, const std::string& shell_command) {
  if (args.empty()) return start_error("no command given");
  size_t arg_bytes = 0;
  for (const std::string& arg : args) arg_bytes += arg.size() + 1;
  if (certainly_too_long(args.size(), arg_bytes, environment_room(env))) return too_long(args.size(), arg_bytes);
  json info = get_exceucte_info_basic(args, context.work_directory);
  spdlog::info("execute_action_args: {} in {}", args, context.work_directory.string());

  const std::optional<std::string> path_variable = execute_environment::get("PATH");
  if (!path_variable) throw std::runtime_error("the environment variable PATH is not set");
  const std::vector<std::string> entries = split_path_variable(*path_variable);
  bool found = search_on_path_orig(args, info, *path_variable, entries, args[0], context.work_directory,
                                   context.agent_root_directory);
  if (!found) {
    spdlog::info("try with .exe suffix");
    found = search_on_path_orig(args, info, *path_variable, entries, args[0] + ".exe", context.work_directory,
                                context.agent_root_directory);
  }
  if (!found) {
    info["messages"].push_back("not found on path " + *path_variable);
    info["messages"].push_back("try to execute via shell (cmd.exe)");
  }

  const Options words = Options::parse(options);
  const bool no_job = job_id_below_zero(context.job_data);
  RunFlags flags;
  flags.async = words.start_async;
  flags.no_stdout = words.no_stdout || no_job || words.start_async;
  flags.no_stderr = words.no_stderr || no_job || words.start_async;
  flags.stdin_pipe = words.enable_stdin && !words.start_async;
  flags.no_kill = words.no_kill || no_job;

  if (username && !username->empty()) {
    if (utils::platform::is_windows()) return start_as_user(*username, options, args, context);
    spdlog::error("execute as user {} not implemented on posix", *username);
    return {false, -2, "not implemented on posix", errors::ACTION_NOT_IMPLEMENTED};
  }
  if (!found) args = {shell_command};
  return execute_action_popen(std::move(args), context, env, flags, found, std::move(info));
}

}  // namespace

WindowsStart windows_start(const std::vector<std::string>& args, bool found_on_path) {
  if (args.empty()) return {};
  if (found_on_path) return {args.front(), execute_command_line::join_windows_command_line(args)};
  // The interpreter takes the rest of its line after /c, less the first and
  // the last double quote, as the command: the text goes in one pair of
  // quotes and is not quoted again.
  std::string command_text = args.front();
  if (args.size() > 1)
    command_text += " " + execute_command_line::join_windows_command_line({args.begin() + 1, args.end()});
  std::string comspec = execute_environment::get_ignoring_case("ComSpec").value_or("");
  if (comspec.empty())
    comspec = execute_environment::get_ignoring_case("SystemRoot").value_or("") + "\\System32\\cmd.exe";
  return {comspec, execute_command_line::join_windows_command_line({comspec}) + " /c \"" + command_text + "\""};
}

Options Options::parse(const std::optional<std::string>& text) {
  Options o;
  if (!text) return o;
  const auto has = [&](const char* word) { return text->find(word) != std::string::npos; };
  o.start_async = has("START_ASYNC");
  o.no_kill = has("NO_KILL");
  o.no_stdout = has("NO_STDOUT");
  o.no_stderr = has("NO_STDERR");
  o.enable_stdin = has("ENABLE_STDIN");
  return o;
}

double wait_limit_seconds(const json& job_data) {
  const json value = job_data.is_object() ? job_data.value("maxRuntime", json(nullptr)) : json(nullptr);
  double limit = DEFAULT_WAIT_LIMIT_SECONDS;
  if (value.is_number() && value.get<double>() != 0) {
    limit = std::trunc(value.get<double>());
  } else if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      limit = std::strtod(text.c_str(), nullptr);  // a huge number is clamped below
    else
      spdlog::warn("maxRuntime {} is not a whole number of seconds, the limit is {} seconds", value.dump(),
                   DEFAULT_WAIT_LIMIT_SECONDS);
  } else if (!value.is_null() && !(value.is_number() || value.is_string())) {
    spdlog::warn("maxRuntime {} is not a number, the limit is {} seconds", value.dump(), DEFAULT_WAIT_LIMIT_SECONDS);
  }
  return std::clamp(limit, 0.0, kMaxWaitLimitSeconds);
}

json get_exceucte_info_basic(const std::vector<std::string>& args_splitted, const fs::path& work_directory) {
  return {{"cwd", work_directory.string()},
          {"args_splitted", args_splitted},
          {"messages", json::array()},
          {"files_in_cwd", files_in(work_directory)}};
}

bool search_on_path_orig(std::vector<std::string>& args, json& execute_info, const std::string& pathvar,
                         const std::vector<std::string>& pathentries, const std::string& executeable_str,
                         const fs::path& work_directory, const fs::path& agent_root_directory) {
  // execute_info keeps its keys in a vector: no reference into it outlives an insertion.
  const auto note = [&](const std::string& text) { execute_info["messages"].push_back(text); };
  std::string executable = executeable_str;
  const std::string marker = BRISKORN_WORK_MARKER;
  if (executable.find(marker) != std::string::npos) {
    executable.erase(0, marker.size());
  } else {
    std::string expanded = execute_command_line::expand_platform_variables(executable);
    if (expanded != executable) spdlog::info("expanded to {}", expanded);
    executable = std::move(expanded);
  }
  const auto take = [&](const fs::path& path) {
    args[0] = path.string();
    json& listed = execute_info["args_splitted"];
    if (listed.is_array() && !listed.empty())
      listed[0] = args[0];
    else
      listed = args;
  };

  if (fs::path(executable).is_absolute()) {
    execute_info["execute_absolut_path"] = true;
    note(executable);
    note("executable found on absolute path");
    std::error_code ec;
    if (fs::exists(executable, ec)) {
      note("File exists " + executable);
      take(fs::path(executable).lexically_normal());
      return true;
    }
    note("File does not exists " + executable);
    return false;
  }

  std::vector<std::pair<fs::path, std::string>> places = {
      {work_directory, "found executable in current working directory " + work_directory.string()},
      {agent_root_directory, "found executable in agent root directory " + agent_root_directory.string()}};
  for (const std::string& entry : pathentries)
    places.emplace_back(in_directory(work_directory, entry), "found executable in " + entry);
  for (const auto& [directory, message] : places) {
    const fs::path candidate = in_directory(work_directory, directory / executable);
    std::error_code ec;
    const bool exists = fs::exists(candidate, ec);
    if (ec) spdlog::warn("unable to test {}: {}", candidate.string(), ec.message());
    if (exists) {
      note(message);
      take(candidate);
      return true;
    }
  }
  spdlog::debug("{} not found in the work directory, the agent root or PATH {}", executable, pathvar);
  return false;
}

ExecutionResult execute_action_cmdline(const std::string& cmdline, const RunContext& context,
                                       const std::optional<std::string>& options,
                                       const std::optional<std::string>& username) {
  spdlog::info("execute_action_cmdline: {}", cmdline);
  {
    const auto size = execute_command_line::measure_command_line(execute_command_line::replace_sysnative(cmdline));
    if (certainly_too_long(size.count, size.bytes, environment_room(std::nullopt)))
      return too_long(size.count, size.bytes);
  }
  return run_args(execute_command_line::split_command_line(cmdline), context, options, username, std::nullopt,
                  execute_command_line::replace_sysnative(cmdline));
}

ExecutionResult execute_action_args(std::vector<std::string> args_splitted, const RunContext& context,
                                    const std::optional<std::string>& options,
                                    const std::optional<std::string>& username,
                                    const std::optional<std::vector<std::string>>& env) {
  std::string shell_command;
  if (utils::platform::is_windows()) {
    shell_command = execute_command_line::join_windows_command_line(args_splitted);
  } else {
    for (const std::string& arg : args_splitted)
      shell_command += (shell_command.empty() ? "" : " ") + shell_quote(arg);
  }
  return run_args(std::move(args_splitted), context, options, username, env, shell_command);
}

ExecutionResult execute_action_popen(std::vector<std::string> args_splitted, const RunContext& context,
                                     const std::optional<std::vector<std::string>>& env, const RunFlags& flags,
                                     bool found_on_path, json execute_info) {
  if (args_splitted.empty()) return start_error("no command given");
  execute_program::SpawnRequest request;
  if (utils::platform::is_windows()) {
    // A Windows program reads its arguments from the one command line; this
    // host hands them over as the program would read them.
    const WindowsStart start = windows_start(args_splitted, found_on_path);
    spdlog::info("command line: {}", start.command_line);
    request.argv = execute_command_line::split_windows_command_line(start.command_line);
    if (request.argv.empty()) return start_error("no command given");
    request.argv[0] = start.application;
  } else if (found_on_path) {
    request.argv = std::move(args_splitted);
  } else {
    request.argv = {SYSTEM_SHELL, "-c"};
    request.argv.insert(request.argv.end(), std::make_move_iterator(args_splitted.begin()),
                        std::make_move_iterator(args_splitted.end()));
  }
  request.environment = env ? *env : execute_environment::entries();
  request.work_directory = context.work_directory;
  request.capture_stdout = !flags.async && !flags.no_stdout;
  request.capture_stderr = !flags.async && !flags.no_stderr;
  request.stdin_pipe = flags.stdin_pipe && !flags.async;
  request.new_session = flags.async;

  std::vector<json> windows_before = execute_window_monitor::get_hwnds();
  std::shared_ptr<Program> program;
  try {
    program = Program::spawn(request);
  } catch (const std::exception& e) {
    return start_error(e.what());
  }
  spdlog::info("started process {}: {}", program->pid(), request.argv);
  request = {};

  // The readers start before the first post, so a program that writes more
  // than a pipe holds does not wait for that post; what they collect goes
  // out with the output sender's posts, which follow the first record.
  auto wake = std::make_shared<utils::WakeEvent>();
  auto stdout_buffer = std::make_shared<OutputBuffer>(wake);
  auto stderr_buffer = std::make_shared<OutputBuffer>(wake);
  std::unique_ptr<OutputReader> stdout_reader, stderr_reader;
  if (auto fd = program->take_stdout())
    stdout_reader = std::make_unique<OutputReader>("stdout_reader", std::move(fd), stdout_buffer);
  if (auto fd = program->take_stderr())
    stderr_reader = std::make_unique<OutputReader>("stderr_reader", std::move(fd), stderr_buffer);

  auto kill_event = std::make_shared<utils::WakeEvent>();
  auto status =
      std::make_shared<ExecuteStatusUpdate>(context.post, kill_event, flags.no_kill, context.initial_sequence_number);
  status->send(std::nullopt, std::nullopt, std::move(execute_info), context.job_data, program);

  if (flags.async) {
    write_ttl(context.work_directory);
    return {true, 0, "started async", std::nullopt};
  }

  OutputSender sender(stdout_buffer, stderr_buffer, wake, status, context.job_data, program);
  execute_window_monitor::WindowMonitor monitor(status, context.job_data, std::move(windows_before));

  const double limit = wait_limit_seconds(context.job_data);
  ExecutionResult result{true, std::nullopt, std::nullopt, std::nullopt};
  const bool ended = program->wait(utils::Seconds(limit));
  if (ended) {
    result.return_code = program->reap(utils::Seconds(0));
  } else {
    spdlog::warn("Timeout reached after {} seconds, kill the subprocess {}", limit, program->pid());
    program->kill();
    result = {false, std::nullopt, "Timeout reached, killed the subprocess", errors::ACTION_EXECUTE_TIMEOUT};
  }

  if (!kill_event->is_set()) {
    finish_reader(stdout_reader, "stdout_reader", utils::Seconds(READER_JOIN_SECONDS));
    finish_reader(stderr_reader, "stderr_reader", utils::Seconds(READER_JOIN_SECONDS));
    sender.finish();
    monitor.finish();
    if (!sender.join_within(utils::Seconds(SENDER_JOIN_SECONDS))) {
      // Its last post, or a kill order it is still carrying out, is bounded by
      // the post's time-out and the self-kill timer: wait for it to end.
      spdlog::warn("send_stdout did not end within {} seconds, waiting for it", SENDER_JOIN_SECONDS);
      sender.join();
    }
  } else {
    spdlog::info("kill_event set => don't wait for stdout and stderr, set finish_event");
    stdout_reader.reset();
    stderr_reader.reset();
    sender.finish();
    monitor.finish();
    sender.join();
  }
  // A program killed at its limit is still collected.
  if (!ended && !program->reap(utils::Seconds(READER_JOIN_SECONDS)))
    spdlog::error("process {} did not end after its kill", program->pid());

  spdlog::info("execute_action_popen: ok {}, returncode {}, msg {}, error_code {}", result.ok,
               result.return_code ? std::to_string(*result.return_code) : "None", result.msg.value_or("None"),
               result.error_code.value_or("None"));
  return result;
}

}  // namespace zavro_agent::actions::execute_engine
