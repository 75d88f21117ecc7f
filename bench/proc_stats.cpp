#include "proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace zavro_bench {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The number after "Key:" in a /proc status-like text; 0 when absent.
long long field(const std::string& text, const std::string& key) {
  const std::string wanted = "\n" + key + ":";
  size_t at = ("\n" + text).find(wanted);
  if (at == std::string::npos) return 0;
  return std::strtoll(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// ppid and utime+stime ticks of /proc/<pid>/stat (the name may hold spaces).
bool read_stat(pid_t pid, pid_t& ppid, long long& ticks) {
  auto text = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return false;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text->substr(close + 2));
  std::string state;
  long long value = 0;
  rest >> state >> value;  // field 3 (state), 4 (ppid)
  ppid = static_cast<pid_t>(value);
  for (int f = 5; f <= 13; ++f) rest >> value;
  long long utime = 0, stime = 0;
  rest >> utime >> stime;  // fields 14, 15
  ticks = utime + stime;
  return static_cast<bool>(rest);
}

}  // namespace

std::optional<ProcessSample> sample_process(pid_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  auto status = read_file(dir / "status");
  ProcessSample s;
  long long ticks = 0;
  if (!status || !read_stat(pid, s.ppid, ticks)) return std::nullopt;
  s.pid = pid;
  s.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  if (auto comm = read_file(dir / "comm")) s.name = comm->substr(0, comm->find('\n'));
  s.rss_kib = static_cast<long>(field(*status, "VmRSS"));
  s.hwm_kib = static_cast<long>(field(*status, "VmHWM"));
  s.threads = static_cast<int>(field(*status, "Threads"));
  if (auto rollup = read_file(dir / "smaps_rollup")) {
    s.pss_kib = static_cast<long>(field(*rollup, "Pss"));
    s.private_clean_kib = static_cast<long>(field(*rollup, "Private_Clean"));
    s.private_dirty_kib = static_cast<long>(field(*rollup, "Private_Dirty"));
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir / "task", ec), end; !ec && it != end; it.increment(ec)) {
    if (auto task = read_file(it->path() / "status"))
      s.context_switches += field(*task, "voluntary_ctxt_switches") + field(*task, "nonvoluntary_ctxt_switches");
  }
  return s;
}

std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name)), ppid = 0;
    long long ticks = 0;
    if (read_stat(pid, ppid, ticks)) children.emplace(ppid, pid);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto c = first; c != last; ++c) tree.push_back(c->second);
  }
  return tree;
}

std::vector<ProcessSample> sample_tree(pid_t root) {
  std::vector<ProcessSample> out;
  for (pid_t pid : process_tree(root))
    if (auto s = sample_process(pid)) out.push_back(*s);
  return out;
}

}  // namespace zavro_bench
