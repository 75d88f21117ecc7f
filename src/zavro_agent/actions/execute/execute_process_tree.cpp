#include "zavro_agent/actions/execute/execute_process_tree.h"

#include <dirent.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "zavro_agent/utils/process_list.h"
#include "zavro_agent/utils/pidfd.h"

namespace zavro_agent::actions::execute_process_tree {

namespace {

using utils::process_list::ProcessStat;
using utils::process_list::read_stat;

// Every process with its parent and start time.
std::map<pid_t, ProcessStat> process_table() {
  DIR* dir = ::opendir("/proc");
  if (!dir) throw std::runtime_error("unable to list /proc");
  std::map<pid_t, ProcessStat> table;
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
  const std::map<pid_t, ProcessStat> table = process_table();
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
