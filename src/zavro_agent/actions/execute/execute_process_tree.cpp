#include "zavro_agent/actions/execute/execute_process_tree.h"

#include <dirent.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/pidfd.h"

namespace zavro_agent::actions::execute_process_tree {

namespace {

struct StatFields {
  pid_t ppid = 0;
  std::uint64_t start_time = 0;
};

// Fields 4 (ppid) and 22 (start time) of /proc/<pid>/stat. The command name
// (field 2) is in parentheses and may itself hold blanks and parentheses.
std::optional<StatFields> read_stat(pid_t pid) {
  const auto text = utils::fs_utils::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields from 3 on, separated by single blanks.
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::nullopt;
  StatFields out;
  const std::string_view ppid = fields[1], start = fields[19];
  if (std::from_chars(ppid.data(), ppid.data() + ppid.size(), out.ppid).ec != std::errc{} ||
      std::from_chars(start.data(), start.data() + start.size(), out.start_time).ec != std::errc{})
    return std::nullopt;
  return out;
}

// Every process with its parent and start time.
std::map<pid_t, StatFields> process_table() {
  DIR* dir = ::opendir("/proc");
  if (!dir) throw std::runtime_error("unable to list /proc");
  std::map<pid_t, StatFields> table;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} || pid <= 0) continue;
    if (auto stat = read_stat(pid)) table.emplace(pid, *stat);
  }
  ::closedir(dir);
  return table;
}

}  // namespace

std::vector<Member> list_descendants(pid_t root) {
  const std::map<pid_t, StatFields> table = process_table();
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, stat] : table) children.emplace(stat.ppid, pid);

  std::vector<Member> members;
  std::vector<pid_t> parents{root};
  for (size_t next = 0; next < parents.size(); ++next) {
    auto [from, to] = children.equal_range(parents[next]);
    for (auto it = from; it != to; ++it) {
      const pid_t pid = it->second;
      utils::UniqueFd pidfd = utils::pidfd::open(pid);
      if (!pidfd) continue;  // ended meanwhile
      const auto now = read_stat(pid);
      if (!now || now->start_time != table.at(pid).start_time) continue;  // the id went to another process
      members.push_back({pid, std::move(pidfd)});
      parents.push_back(pid);
    }
  }
  return members;
}

}  // namespace zavro_agent::actions::execute_process_tree
