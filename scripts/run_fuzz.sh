#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with Clang (ASan + UBSan) and runs
# each one for a fixed time on a copy of its seed corpus, all targets side by
# side. Fails when any target finds a crash, a leak, a time-out or a sanitizer
# report; the input that caused it and the target's log are kept in
# <build>/fuzz-runs/<target>/.
#
#   scripts/run_fuzz.sh [seconds per target, default 30] [target ...]
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (build jobs,
# default nproc), CC/CXX (default clang/clang++).
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-30}
shift || true
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${FUZZ_JOBS:-$(nproc)}
LAUNCHER=()
command -v ccache >/dev/null && LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$BUILD" -G Ninja -DZAVRO_FUZZ=ON -DZAVRO_BUILD_TESTS=OFF \
  -DZAVRO_FAST_LINK=ON -DZAVRO_PRECOMPILED_HEADERS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

symbolizer=$(command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | tail -n1 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

runs=$PWD/$BUILD/fuzz-runs
declare -A pids
for t in "${targets[@]}"; do
  dir=$runs/$t
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  seeds=tests/fuzz/corpus/$t
  [ -d "$seeds" ] || { echo "no seed corpus $seeds" >&2; exit 1; }
  (cd "$dir" && exec "$OLDPWD/$BUILD/tests/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" corpus "$OLDPWD/$seeds") \
    > "$dir/log" 2>&1 &
  pids[$t]=$!
done

failed=()
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    runs_done=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$runs/$t/log" | grep -o '[0-9]*$' || echo '?')
    printf '%-24s ok (%s runs)\n' "$t" "$runs_done"
  else
    printf '%-24s FAILED, see %s\n' "$t" "$runs/$t/"
    failed+=("$t")
  fi
done
for t in "${failed[@]}"; do
  echo "== $t"
  grep -v '^#[0-9]' "$runs/$t/log" | tail -n 60
  ls "$runs/$t" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' || true
done
[ ${#failed[@]} -eq 0 ]
