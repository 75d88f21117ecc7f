// What /proc tells about a process: memory, threads, context switches and
// CPU time, and the processes below a given one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zavro_bench {

struct ProcessSample {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string name;            // comm
  long rss_kib = 0;            // VmRSS
  long hwm_kib = 0;            // VmHWM: peak resident size
  long pss_kib = 0;            // Pss of smaps_rollup
  long private_clean_kib = 0;  // of smaps_rollup: file pages no other process maps (own code)
  long private_dirty_kib = 0;  // of smaps_rollup: written pages (heap, stacks, data)
  int threads = 0;
  long long context_switches = 0;  // voluntary + nonvoluntary, every thread
  double cpu_seconds = 0;          // user + system, every thread
};

// Nothing when the process is gone (or unreadable).
std::optional<ProcessSample> sample_process(pid_t pid);

// pid and every process below it, parents first.
std::vector<pid_t> process_tree(pid_t pid);

std::vector<ProcessSample> sample_tree(pid_t pid);

}  // namespace zavro_bench
