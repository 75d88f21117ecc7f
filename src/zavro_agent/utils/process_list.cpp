#include "zavro_agent/utils/process_list.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/pidfd.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace zavro_agent::utils::process_list {

namespace {

namespace fs = std::filesystem;

constexpr size_t KERNEL_NAME_LENGTH = 15;  // the kernel keeps at most this much of a name

template <typename T>
bool parse_number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// /proc/<pid>/stat: "pid (name) state ppid ..." where the name may hold
// blanks and parentheses, so the fields start after the last ')'.
std::optional<ProcessStat> read_stat(pid_t pid) {
  auto text = fs_utils::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  const size_t open = text->find('(');
  const size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat fields;
  fields.name = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> words;
  for (std::string w; rest >> w;) words.push_back(w);
  // After the name: state (field 3), ppid (4), ... starttime (22).
  constexpr size_t STATE = 0, PPID = 1, START_TIME = 19;
  if (words.size() <= START_TIME || words[STATE].size() != 1) return std::nullopt;
  fields.state = words[STATE][0];
  if (!parse_number(words[PPID], fields.ppid) || !parse_number(words[START_TIME], fields.start_time))
    return std::nullopt;
  return fields;
}

namespace {

std::vector<std::string> read_cmdline(pid_t pid) {
  std::vector<std::string> args;
  auto text = fs_utils::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!text) return args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string full_name(const std::string& kernel_name, const std::vector<std::string>& cmdline) {
  if (kernel_name.size() < KERNEL_NAME_LENGTH || cmdline.empty()) return kernel_name;
  const std::string base = fs::path(cmdline[0]).filename().string();
  return base.starts_with(kernel_name) ? base : kernel_name;
}

std::optional<ProcessInfo> read_process(pid_t pid) {
  auto stat = read_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.ppid = stat->ppid;
  info.cmdline = read_cmdline(pid);
  info.name = full_name(stat->name, info.cmdline);
  info.start_time = stat->start_time;
  return info;
}

template <typename Visit>
void for_each_pid(Visit visit) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = 0;
    if (parse_number(it->path().filename().string(), pid) && pid > 0 && !visit(pid)) return;
  }
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> processes;
  for_each_pid([&](pid_t pid) {
    if (auto info = read_process(pid)) processes.push_back(std::move(*info));
    return true;
  });
  return processes;
}

std::optional<ProcessInfo> find_process(const std::string& name) {
  std::optional<ProcessInfo> found;
  for_each_pid([&](pid_t pid) {
    auto info = read_process(pid);
    if (info && info->name == name) found = std::move(info);
    return !found;
  });
  return found;
}

KillOutcome kill_process(const ProcessInfo& process, int signal) {
  const UniqueFd held = pidfd::open(process.pid);
  if (!held) {
    if (errno == ESRCH) return KillOutcome::kGone;
    throw std::system_error(errno, std::generic_category(), "pidfd_open " + std::to_string(process.pid));
  }
  // The pidfd holds whatever process has this pid now; it is the listed one
  // only when it started at the listed time.
  auto now = read_stat(process.pid);
  KillOutcome outcome = KillOutcome::kGone;
  int error = 0;
  if (now && now->start_time == process.start_time) {
    const int sent = pidfd::send_signal(held.get(), signal);
    if (sent == 0)
      outcome = KillOutcome::kSignalled;
    else if (sent == EPERM)
      outcome = KillOutcome::kDenied;
    else if (sent != ESRCH)
      error = sent;
  }
  if (error != 0) throw std::system_error(error, std::generic_category(), "kill " + std::to_string(process.pid));
  return outcome;
}

}  // namespace zavro_agent::utils::process_list
