// Time stamps for the benchmarks. In a benchmark build (bench/run.sh's tree)
// each probe appends one line "<name> <pid> <wall-clock nanoseconds>" to the
// file that ZAVRO_BENCH_PROBE_FILE names, when it names one; in every other
// build a probe does nothing at all.
#pragma once

namespace zavro_agent::utils::bench_probe {

void mark(const char* name) noexcept;

}  // namespace zavro_agent::utils::bench_probe
